// writeJSON and the compact, escaped JSON text of every reply. Pure functions
// of their arguments (writeJSON only fills the Reply it is given): safe from
// any thread.
#include "core/json_reply.h"

#include <vector>

#include "core/log.h"

namespace loomcore {
namespace {

constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// The compact dump never puts "<", ">", "&", U+2028 or U+2029 outside a
// string (structural text is ASCII punctuation, digits and literals), so
// rewriting them over the whole text escapes exactly the string contents.
std::string escapeForHTML(std::string text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

template <class J>
std::string dumpCompact(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Rewrites a JSON text compactly while it is being parsed, so that nothing of
// its content changes: members keep their order (duplicates included) and
// fractional or huge numbers keep their literal text.
class Compactor : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string out;
  std::string error;

  bool null() override { return value("null"); }
  bool boolean(bool v) override { return value(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return value(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(std::to_string(v)); }
  bool number_float(number_float_t, const string_t& literal) override { return value(literal); }
  bool string(string_t& v) override { return value(dumpCompact(nlohmann::json(v))); }
  bool binary(binary_t&) override { return false; }  // never produced by the text parser
  bool start_object(std::size_t) override { return open('{'); }
  bool key(string_t& k) override {
    separate();
    out += dumpCompact(nlohmann::json(k));
    out += ':';
    afterKey_ = true;
    return true;
  }
  bool end_object() override { return close('}'); }
  bool start_array(std::size_t) override { return open('['); }
  bool end_array() override { return close(']'); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // A comma goes before every element of a container but its first; a value
  // right after its key gets none.
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (!first_.empty()) {
      if (!first_.back()) out += ',';
      first_.back() = false;
    }
  }
  bool value(std::string_view text) {
    separate();
    out += text;
    return true;
  }
  bool open(char c) {
    separate();
    out += c;
    first_.push_back(true);
    return true;
  }
  bool close(char c) {
    out += c;
    first_.pop_back();
    return true;
  }

  std::vector<bool> first_;
  bool afterKey_ = false;
};

void writeEncoded(Reply& reply, int status, Result<std::string> encoded) {
  reply.headers.set("Content-Type", std::string(kJSONContentType));
  reply.writeHeader(status);
  if (!encoded.ok()) {
    logLine("write response: " + encoded.status().message());
    return;
  }
  std::string& text = encoded.value();
  text += '\n';
  reply.write(text);
}

template <class J>
Result<std::string> tryEncode(const J& value) {
  try {
    return escapeForHTML(dumpCompact(value));
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(e.what());
  }
}

}  // namespace

std::string encodeJSON(const nlohmann::json& value) { return escapeForHTML(dumpCompact(value)); }

std::string encodeJSON(const nlohmann::ordered_json& value) {
  return escapeForHTML(dumpCompact(value));
}

Result<std::string> compactJSONText(std::string_view text) {
  Compactor sax;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(e.what());
  }
  if (!ok) return Status::Error(sax.error.empty() ? "invalid JSON text" : sax.error);
  return escapeForHTML(std::move(sax.out));
}

void writeJSON(Reply& reply, int status, const nlohmann::json& value) {
  writeEncoded(reply, status, tryEncode(value));
}

void writeJSON(Reply& reply, int status, const nlohmann::ordered_json& value) {
  writeEncoded(reply, status, tryEncode(value));
}

void writeJSONText(Reply& reply, int status, std::string_view jsonText) {
  writeEncoded(reply, status, compactJSONText(jsonText));
}

void writeEncodedJSON(Reply& reply, int status, std::string encoded) {
  reply.headers.set("Content-Type", std::string(kJSONContentType));
  reply.writeHeader(status);
  reply.write(std::move(encoded));
}

void writeError(Reply& reply, int status, std::string_view message) {
  writeJSON(reply, status, nlohmann::json{{"error", std::string(message)}});
}

}  // namespace loomcore

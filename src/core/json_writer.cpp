// JsonWriter. Strings of printable ASCII (the bulk of every pinned document:
// names, digests, URLs) are copied as they are, "<", ">" and "&" written as
// their reply escapes; any other string goes through encodeJSON, so the JSON
// escapes and the UTF-8 checks stay the library's alone. Pure: safe
// from any thread on its own writer.
#include "core/json_writer.h"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "core/json_reply.h"

namespace loomcore {
namespace {

// How a byte of a string is written: as itself, as one of the reply escapes
// of "<", ">" and "&", or (anything else: quotes, backslash, control
// characters, every byte of non-ASCII text) by the library.
enum class Kind : unsigned char { kLibrary, kItself, kReplyEscape };

constexpr std::array<Kind, 256> kKinds = [] {
  std::array<Kind, 256> kinds{};
  for (int c = 0x20; c < 0x7f; ++c) kinds[c] = Kind::kItself;
  for (char c : {'"', '\\'}) kinds[static_cast<unsigned char>(c)] = Kind::kLibrary;
  for (char c : {'<', '>', '&'}) kinds[static_cast<unsigned char>(c)] = Kind::kReplyEscape;
  return kinds;
}();

Kind kindOf(char c) { return kKinds[static_cast<unsigned char>(c)]; }

}  // namespace

JsonWriter& JsonWriter::open(char c) {
  separate();
  out_ += c;
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::close(char c) {
  out_ += c;
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  string(name);
  out_ += ':';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  separate();
  const std::size_t start = out_.size();
  out_ += '"';
  const char* const begin = value.data();
  const char* const end = begin + value.size();
  const char* run = begin;  // start of the bytes not yet copied
  for (const char* p = begin; p != end; ++p) {
    const Kind kind = kindOf(*p);
    if (kind == Kind::kItself) continue;
    if (kind == Kind::kLibrary) {
      // Rare in pinned data: the library writes the whole string instead.
      out_.resize(start);
      out_ += encodeJSON(nlohmann::json(std::string(value)));
      needComma_ = true;
      return *this;
    }
    out_.append(run, static_cast<std::size_t>(p - run));
    out_ += *p == '<' ? "\\u003c" : *p == '>' ? "\\u003e" : "\\u0026";
    run = p + 1;
  }
  out_.append(run, static_cast<std::size_t>(end - run));
  out_ += '"';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::stringMap(const std::map<std::string, std::string>& members) {
  beginObject();
  for (const auto& [k, v] : members) key(k).string(v);
  return endObject();
}

JsonWriter& JsonWriter::encoded(std::string_view text) {
  separate();
  out_ += text;
  needComma_ = true;
  return *this;
}

}  // namespace loomcore

// The reading of model-host answers. Pure functions: safe from any thread.
#include "host/host_rules.h"

#include <sstream>

#include <boost/beast/http/status.hpp>

namespace loomcore {
namespace {

using nlohmann::json;

// Length of the white-space character that starts `s` (0 when none): ASCII
// white space and the Unicode space characters, encoded in UTF-8.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto starts = [&](std::string_view p) { return s.starts_with(p); };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") ||
      starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
    return 3;
  }
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;  // U+2000 .. U+200A
  }
  return 0;
}

std::size_t trailingSpace(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool isSuccessStatus(int status) { return status >= 200 && status <= 299; }

std::string statusLineText(int status, std::string_view reason) {
  std::string text = std::to_string(status);
  if (!reason.empty()) return text.append(" ").append(reason);
  std::string_view phrase =
      boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(status));
  if (phrase != "<unknown-status>") text.append(" ").append(phrase);
  return text;
}

Status hostError(int status, std::string_view reason, std::string_view body) {
  return Status::Error("Host " + statusLineText(status, reason) + ": " +
                       std::string(trimSpace(body.substr(0, kHostErrorBodyLimit))));
}

Result<json> decodeHostAnswer(std::string body) {
  if (body.size() > kHostDecodeLimit) body.resize(kHostDecodeLimit);
  std::istringstream in(std::move(body));
  json value;
  try {
    in >> value;
  } catch (const json::exception& e) {
    return Status::Error(std::string("decode host answer: ") + e.what());
  }
  return value;
}

Result<json> jsonAnswer(int status, std::string_view reason, std::string body, bool decode) {
  if (!isSuccessStatus(status)) return hostError(status, reason, body);
  if (!decode) return json(nullptr);
  return decodeHostAnswer(std::move(body));
}

Status deleteAnswer(int status, std::string_view reason, std::string_view body) {
  if (isSuccessStatus(status) || status == 404) return Status::OK();
  body = body.substr(0, kHostDeleteBodyLimit);
  if (status == 400 || status == 502) {
    // The host words "already gone" this way, with its own misspelling too.
    std::string lower = asciiLower(body);
    if (lower.find("service direcory not found") != std::string::npos ||
        lower.find("service directory not found") != std::string::npos) {
      return Status::OK();
    }
  }
  return hostError(status, reason, body);
}

Status checkUserID(std::string_view userID) {
  if (userID.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return Status::Error("invalid user id for the model-host service");
  }
  return Status::OK();
}

}  // namespace loomcore

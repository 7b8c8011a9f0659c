// Reading the members of a JSON request body the way the model-host service
// does: a missing member or one of the wrong type is a 400 with a message
// naming it. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/status.h"

namespace loomcore::sim {

// The body as a JSON object.
inline Result<nlohmann::json> parseObject(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Status::Error("request body is not valid JSON");
  if (!j.is_object()) return Status::Error("request body must be a JSON object");
  return j;
}

inline Result<std::string> needString(const nlohmann::json& obj, std::string_view key,
                                      bool allowEmpty = false) {
  auto it = obj.find(key);
  if (it == obj.end()) return Status::Error("missing member \"" + std::string(key) + "\"");
  if (!it->is_string())
    return Status::Error("member \"" + std::string(key) + "\" must be a string");
  std::string v = it->get<std::string>();
  if (v.empty() && !allowEmpty) {
    return Status::Error("member \"" + std::string(key) + "\" must not be empty");
  }
  return v;
}

inline Result<bool> needBool(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Status::Error("missing member \"" + std::string(key) + "\"");
  if (!it->is_boolean())
    return Status::Error("member \"" + std::string(key) + "\" must be a boolean");
  return it->get<bool>();
}

// A non-negative integer (a JSON number without fraction).
inline Result<std::uint64_t> needSize(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return Status::Error("missing member \"" + std::string(key) + "\"");
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return Status::Error("member \"" + std::string(key) + "\" must be a non-negative integer");
}

inline bool isLowerHex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A bare file name that cannot leave its folder.
inline bool isSafeName(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos &&
         s.find('\n') == std::string_view::npos && s.find('\r') == std::string_view::npos;
}

// A relative folder path below the drive: no empty, "." or ".." segment.
inline bool isSafeRelativePath(std::string_view s) {
  if (s.empty() || s.front() == '/') return false;
  while (!s.empty()) {
    auto slash = s.find('/');
    std::string_view seg = s.substr(0, slash);
    if (!isSafeName(seg)) return false;
    if (slash == std::string_view::npos) break;
    s.remove_prefix(slash + 1);
    if (s.empty()) return false;  // trailing "/"
  }
  return true;
}

}  // namespace loomcore::sim

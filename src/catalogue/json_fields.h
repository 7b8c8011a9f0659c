// Reading the members of the pinned JSON documents into plain records, the
// way a struct decoder fills fields: an absent or null member leaves the
// field as it is, a member of another type throws nlohmann's type_error,
// members nobody reads are ignored. Used only inside the catalogue, by the
// parsers, which turn the exceptions into a Status. Pure: safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace loomcore::jsonfields {

using nlohmann::json;

// The member, or nullptr when it is absent or null.
inline const json* member(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

inline void requireObject(const json& v) {
  if (!v.is_object()) {
    throw json::type_error::create(302, std::string("type must be object, but is ") + v.type_name(), &v);
  }
}

inline void readString(const json& obj, const char* name, std::string& out) {
  if (const json* v = member(obj, name)) out = v->get<std::string>();
}

inline std::int64_t toInt64(const json& v) {
  if (!v.is_number_integer()) {
    // Booleans and fractions would convert silently; neither is a count.
    const std::string want = v.is_number() ? "integer" : "number";
    throw json::type_error::create(302, "type must be " + want + ", but is " + v.type_name(), &v);
  }
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw json::out_of_range::create(406, "number overflow: " + v.dump(), &v);
  }
  return v.get<std::int64_t>();
}

inline void readInt(const json& obj, const char* name, std::int64_t& out) {
  if (const json* v = member(obj, name)) out = toInt64(*v);
}

inline void readStringMap(const json& obj, const char* name, std::map<std::string, std::string>& out) {
  const json* v = member(obj, name);
  if (v == nullptr) return;
  requireObject(*v);
  for (const auto& [key, value] : v->items()) {
    if (value.is_null()) {
      out.emplace(key, std::string());
    } else {
      out[key] = value.get<std::string>();
    }
  }
}

// Parses a whole document; null gives an empty object, anything else that
// is not an object is a type error.
inline json parseObject(std::string_view document) {
  json doc = json::parse(document.begin(), document.end());
  if (doc.is_null()) return json::object();
  requireObject(doc);
  return doc;
}

}  // namespace loomcore::jsonfields

// decodeBody and its field helpers. Pure: safe from any thread.
#include "core/body.h"

#include <sstream>

namespace loomcore {
namespace {

// Only the letters A to Z are folded; other bytes, such as those of UTF-8 letters, must be
// identical.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// nlohmann's texts start with "[json.exception.parse_error.101] "; the
// bracketed id means nothing to a client.
std::string parserText(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    // The 2 covers the bracket and the space after it. A text without that pair is returned whole.
    std::size_t close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

const char* typeName(const nlohmann::json& v) { return v.is_number() ? "number" : v.type_name(); }

Status typeError(const nlohmann::json& v, std::string_view want, const std::string& name) {
  return Status::Error("cannot decode " + std::string(typeName(v)) + " into field \"" + name +
                       "\" of type " + std::string(want));
}

// A declared name matches a member exactly first, else without regard to case.
const BodyField* findField(const std::vector<BodyField>& fields, std::string_view member) {
  // The exact pass runs over the whole list first. With "ID" and "id" both declared, a member "id"
  // finds the second, where a single folded pass would stop at the first.
  for (const auto& f : fields) {
    if (f.name == member) return &f;
  }
  for (const auto& f : fields) {
    if (equalFoldASCII(f.name, member)) return &f;
  }
  return nullptr;
}

}  // namespace

BodyField stringField(std::string name, std::string* out) {
  // `name` is moved into the record, so the setter keeps its own copy for error texts. `out` is
  // held as a plain pointer and must outlive the returned field; the other helpers work the same
  // way.
  std::string n = name;
  return {std::move(name), [out, n](const nlohmann::json& v) -> Status {
            if (v.is_null()) return Status::OK();
            if (!v.is_string()) return typeError(v, "string", n);
            *out = v.get<std::string>();
            return Status::OK();
          }};
}

BodyField intField(std::string name, std::int64_t* out) {
  std::string n = name;
  return {std::move(name), [out, n](const nlohmann::json& v) -> Status {
            if (v.is_null()) return Status::OK();
            // The parser stores non-negative integers as unsigned and negative ones as signed,
            // hence two branches. A value such as 1.0 is a floating-point number and matches
            // neither.
            if (v.is_number_integer() && !v.is_number_unsigned()) {
              *out = v.get<std::int64_t>();
              return Status::OK();
            }
            // The range test comes before the cast: 9223372036854775807 is accepted, while one
            // more falls through to the type error instead of turning negative.
            if (v.is_number_unsigned() &&
                v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
              *out = static_cast<std::int64_t>(v.get<std::uint64_t>());
              return Status::OK();
            }
            return typeError(v, "integer", n);
          }};
}

BodyField boolField(std::string name, bool* out) {
  std::string n = name;
  return {std::move(name), [out, n](const nlohmann::json& v) -> Status {
            if (v.is_null()) return Status::OK();
            if (!v.is_boolean()) return typeError(v, "bool", n);
            *out = v.get<bool>();
            return Status::OK();
          }};
}

BodyField stringListField(std::string name, std::vector<std::string>* out) {
  std::string n = name;
  return {std::move(name), [out, n](const nlohmann::json& v) -> Status {
            if (v.is_null()) return Status::OK();
            if (!v.is_array()) return typeError(v, "list of strings", n);
            // The items are gathered apart and moved over at the end, so a bad item leaves `*out`
            // untouched. A good list replaces the old contents rather than adding to them.
            std::vector<std::string> items;
            for (const auto& item : v) {
              if (item.is_null()) {
                // A null item becomes an empty string and keeps its place, so the positions of the
                // others do not shift.
                items.emplace_back();
                continue;
              }
              if (!item.is_string()) return typeError(item, "string", n);
              items.push_back(item.get<std::string>());
            }
            *out = std::move(items);
            return Status::OK();
          }};
}

BodyField objectField(std::string name, nlohmann::json* out) {
  std::string n = name;
  return {std::move(name), [out, n](const nlohmann::json& v) -> Status {
            if (v.is_null()) return Status::OK();
            if (!v.is_object()) return typeError(v, "object", n);
            *out = v;
            return Status::OK();
          }};
}

// Fields are set one by one as members are read. When a later member fails, the earlier ones have
// already been written, so after an error the caller should not rely on the record.
Status decodeBody(std::string_view body, const std::vector<BodyField>& fields) {
  // A longer body is cut, not refused. It still decodes if its value ends within the limit; a
  // value cut in the middle fails as a parse error.
  if (body.size() > kRequestBodyLimit) body = body.substr(0, kRequestBodyLimit);
  // ordered_json keeps the members in the order sent, so that of two
  // members naming the same field (in different letter case) the later wins.
  nlohmann::ordered_json value;
  std::istringstream in{std::string(body)};
  try {
    // The stream form reads exactly one value and leaves whatever follows.
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(parserText(e));
  }
  // A body of just "null" succeeds and changes no field, as a null member does.
  if (value.is_null()) return Status::OK();
  if (!value.is_object()) {
    return Status::Error("cannot decode " + std::string(value.type_name()) + " into an object");
  }
  for (const auto& [member, v] : value.items()) {
    const BodyField* field = findField(fields, member);
    if (field == nullptr) return Status::Error("unknown field \"" + member + "\"");
    // The setters take the plain json type, so the ordered value is converted first. Where two
    // members name one field and the later is null, the earlier value stays.
    Status s = field->set(nlohmann::json(v));
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace loomcore

// JsonMembers and the three wordings of its errors. Pure: safe from any
// thread.
#include "core/json_members.h"

#include <limits>

namespace loomcore {
namespace {

using nlohmann::json;

}  // namespace

// All three number kinds share one word here, so a data-file error cannot tell a fraction from an
// integer. The default takes the library's remaining kinds, such as binary.
std::string jsonFileTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

namespace {

// The JSON library's text for a value of the wrong type.
std::string documentTypeError(std::string_view want, const json& v) {
  // The exception is built for its text and not thrown: what() puts
  // "[json.exception.type_error.302] " before the message.
  return json::type_error::create(
             302, "type must be " + std::string(want) + ", but is " + v.type_name(), nullptr)
      .what();
}

// Tells whether an integer converts to std::int64_t unchanged. The library holds integers as
// signed or unsigned 64-bit, so only the unsigned kind can be too large: 9223372036854775807
// passes, 9223372036854775808 does not.
bool fitsInt64(const json& v) {
  return !v.is_number_unsigned() ||
         v.get<std::uint64_t>() <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

// Integers and fractions are told apart so that 1.5 for an integer member reads "is a fractional
// number, not an integer".
std::string jsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "an integer";
    case json::value_t::number_float:
      return "a fractional number";
    default:
      return "an unknown value";
  }
}

// Keeps a pointer to `value`, not a copy, so the JSON must outlive the reader. An error set here
// makes find() return nullptr, so every later read leaves its field alone.
JsonMembers::JsonMembers(const json& value, JsonWording wording, std::string_view what)
    : wording_(wording), what_(what) {
  if (value.is_object()) {
    object_ = &value;
    return;
  }
  // Null leaves object_ unset and the status ok, so the reads find nothing and the chain ends
  // without an error.
  if (value.is_null()) return;
  switch (wording_) {
    case JsonWording::kDocument:
      status_ = Status::Error(documentTypeError("object", value));
      break;
    case JsonWording::kHostAnswer:
      status_ =
          Status::Error("host answer: " + what_ + " is " + jsonTypeName(value) + ", not an object");
      break;
    case JsonWording::kDataFile:
      status_ = Status::Error("json: cannot decode " + jsonFileTypeName(value) + " into " +
                              (what_.empty() ? std::string("an object") : what_));
      break;
  }
}

const json* JsonMembers::find(std::string_view name) const {
  // An error also yields nullptr, so the readers built on find() stop by themselves after the
  // first one and cannot replace it.
  if (object_ == nullptr || !status_.ok()) return nullptr;
  auto it = object_->find(name);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Sets the status without looking for an earlier error; its callers get here with an ok status,
// through find() or the check in wrongType(). The document wording leaves the member's name out.
void JsonMembers::fail(std::string_view name, const json& v, std::string_view want) {
  switch (wording_) {
    case JsonWording::kDocument: {
      status_ = Status::Error(documentTypeError(want, v));
      return;
    }
    case JsonWording::kHostAnswer: {
      // Picks the article by the first letter: "integer" has a vowel at index 0 and gets "an",
      // "string" has its first at index 3 and gets "a".
      const bool vowel = want.find_first_of("aeiou") == 0;
      status_ =
          Status::Error("host answer: member \"" + std::string(name) + "\" of " + what_ + " is " +
                        jsonTypeName(v) + ", not " + (vowel ? "an " : "a ") + std::string(want));
      return;
    }
    case JsonWording::kDataFile: {
      status_ = Status::Error("json: cannot decode " + jsonFileTypeName(v) + " into member \"" +
                              std::string(name) + "\" of type " + std::string(want));
      return;
    }
  }
}

JsonMembers& JsonMembers::wrongType(std::string_view name, const json& v, std::string_view want) {
  // The caller may have fetched `v` before another read failed, so the first error has to be kept
  // here.
  if (status_.ok()) fail(name, v, want);
  return *this;
}

JsonMembers& JsonMembers::text(std::string_view name, std::string* out) {
  if (const json* v = find(name)) {
    if (v->is_string()) {
      *out = v->get_ref<const std::string&>();
    } else {
      fail(name, *v, "string");
    }
  }
  return *this;
}

JsonMembers& JsonMembers::integer(std::string_view name, std::int64_t* out) {
  const json* v = find(name);
  if (v == nullptr) return *this;
  if (v->is_number_integer() && fitsInt64(*v)) {
    *out = v->is_number_unsigned() ? static_cast<std::int64_t>(v->get<std::uint64_t>())
                                   : v->get<std::int64_t>();
    return *this;
  }
  switch (wording_) {
    case JsonWording::kDocument:
      // An integer that gets this far failed fitsInt64, so it is reported as an overflow and not
      // as a wrong type.
      if (v->is_number_integer()) {
        status_ = Status::Error(
            json::out_of_range::create(406, "number overflow: " + v->dump(), nullptr).what());
      } else {
        // Booleans and fractions would convert silently; neither is a count.
        fail(name, *v, v->is_number() ? "integer" : "number");
      }
      break;
    case JsonWording::kHostAnswer:
      if (v->is_number_integer()) {
        status_ = Status::Error("host answer: member \"" + std::string(name) + "\" of " + what_ +
                                " is out of the 64-bit range");
      } else {
        fail(name, *v, "integer");
      }
      break;
    case JsonWording::kDataFile:
      // An integer out of range gets the type wording too: "cannot decode number into member "x"
      // of type integer".
      fail(name, *v, "integer");
      break;
  }
  return *this;
}

JsonMembers& JsonMembers::flag(std::string_view name, bool* out) {
  if (const json* v = find(name)) {
    if (v->is_boolean()) {
      *out = v->get<bool>();
    } else {
      fail(name, *v, wording_ == JsonWording::kDataFile ? "bool" : "boolean");
    }
  }
  return *this;
}

JsonMembers& JsonMembers::time(std::string_view name, Timestamp* out) {
  if (const json* v = find(name)) {
    if (!v->is_string()) {
      fail(name, *v, "time");
      return *this;
    }
    auto ts = Timestamp::parse(v->get_ref<const std::string&>());
    if (!ts.ok()) {
      // The parser's status is passed on as it is, so this error is the same under all three
      // wordings.
      status_ = ts.status();
      return *this;
    }
    *out = *ts;
  }
  return *this;
}

JsonMembers& JsonMembers::textMap(std::string_view name, std::map<std::string, std::string>* out) {
  const json* v = find(name);
  if (v == nullptr) return *this;
  if (!v->is_object()) return wrongType(name, *v, "object");
  // Entries go into `out` as they are checked, so those before a bad one are already merged when
  // the error is set.
  for (const auto& [key, value] : v->items()) {
    if (value.is_null()) {
      out->emplace(key, std::string());
    } else if (value.is_string()) {
      (*out)[key] = value.get<std::string>();
    } else {
      // The error carries the name of the map member, not the key of the entry.
      return wrongType(name, value, "string");
    }
  }
  return *this;
}

JsonMembers& JsonMembers::raw(std::string_view name, json* out) {
  if (const json* v = find(name)) *out = *v;
  return *this;
}

}  // namespace loomcore

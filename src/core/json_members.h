// JsonMembers: the one reader of JSON object members into plain values, for
// the pinned documents, the model-host service's answers and the data files.
//
// It reads the way a struct decoder fills fields: a member that is absent or
// null leaves the field as it was, members nobody asks for are ignored, and a
// member of the wrong type is an error. The reader keeps the first error and
// skips every later member, so callers chain the members and look at
// status() once; a caller that wants all-or-nothing reads into a copy.
//
// Each kind of input words its errors as its readers and stored texts have
// always seen them (JsonWording). Pure: safe from any thread.
//
//   thing next = *out;
//   Status s = JsonMembers(v, JsonWording::kHostAnswer, "thing")
//                  .text("name", &next.Name)
//                  .flag("online", &next.Online)
//                  .status();
//   if (s.ok()) *out = std::move(next);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/status.h"
#include "core/timestamp.h"

namespace loomcore {

enum class JsonWording {
  // The pinned documents: the JSON library's own texts
  // ("[json.exception.type_error.302] type must be string, but is number").
  kDocument,
  // Answers of the model-host service: "host answer: member "x" of <what>
  // is an integer, not a string".
  kHostAnswer,
  // The data files: "json: cannot decode number into member "x" of type
  // string".
  kDataFile,
};

// "an object", "a string", ...: the JSON type of `v` as host-answer errors
// name it.
std::string jsonTypeName(const nlohmann::json& v);

// "number", "bool", ...: the JSON type of `v` as data-file errors name it.
std::string jsonFileTypeName(const nlohmann::json& v);

class JsonMembers {
 public:
  // `value` must be an object or null (an object without members); anything
  // else is an error. `what` names the object in host-answer texts.
  JsonMembers(const nlohmann::json& value, JsonWording wording, std::string_view what = {});

  JsonMembers& text(std::string_view name, std::string* out);
  // Whole numbers in the signed 64-bit range; booleans and fractions are
  // refused.
  JsonMembers& integer(std::string_view name, std::int64_t* out);
  JsonMembers& flag(std::string_view name, bool* out);
  // An RFC 3339 date-time text.
  JsonMembers& time(std::string_view name, Timestamp* out);
  // An object of texts; a null entry is an empty text. Entries are merged
  // into `out`.
  JsonMembers& textMap(std::string_view name, std::map<std::string, std::string>* out);
  // The member's JSON value, whatever its type.
  JsonMembers& raw(std::string_view name, nlohmann::json* out);

  // The member when present and not null; nullptr when it is not, or after
  // an error.
  const nlohmann::json* find(std::string_view name) const;
  // Records a member of the wrong type found by the caller (a nested
  // object or list); `want` is the type it should have had ("object",
  // "array").
  JsonMembers& wrongType(std::string_view name, const nlohmann::json& v, std::string_view want);

  const Status& status() const { return status_; }
  bool ok() const { return status_.ok(); }

 private:
  void fail(std::string_view name, const nlohmann::json& v, std::string_view want);

  const nlohmann::json* object_ = nullptr;  // nullptr for null
  JsonWording wording_;
  std::string what_;
  Status status_;
};

}  // namespace loomcore

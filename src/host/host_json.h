// Merging decoded model-host answers into plain result values.
//
// The host's answers are read the forgiving way the callers rely on: members
// the answer lacks (or sends as null) keep the value's previous contents,
// members the value does not declare are ignored, and a member of the wrong
// type is an error that names it. A failed merge leaves the value unchanged.
// Pure functions over their arguments: safe from any thread.
//
// Pattern for other answers (a device, a status answer):
//
//   Status mergeThing(const nlohmann::json& v, thing* out) {
//     thing next = *out;
//     Status s = JsonMerge(v, "thing")
//                    .text("name", &next.Name)
//                    .flag("online", &next.Online)
//                    .status();
//     if (s.ok()) *out = std::move(next);
//     return s;
//   }
//
// and decodeArray(v, "devices", &list, mergeThing) for a list of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/status.h"
#include "host/artifact_job.h"

namespace loomcore {

// Reads the members of one JSON object into fields; keeps the first error.
// `what` names the object in error texts ("artifact job"). A null value is an
// object without members; any other non-object is an error.
class JsonMerge {
 public:
  JsonMerge(const nlohmann::json& value, std::string_view what);

  JsonMerge& text(std::string_view member, std::string* out);
  // Whole numbers in the 64-bit signed range; fractions are refused.
  JsonMerge& integer(std::string_view member, std::int64_t* out);
  JsonMerge& flag(std::string_view member, bool* out);
  // The member's raw JSON value (any type) when present and not null.
  JsonMerge& raw(std::string_view member, nlohmann::json* out);

  const Status& status() const { return status_; }

 private:
  // The member when present and not null, else nullptr.
  const nlohmann::json* member(std::string_view name) const;
  void fail(std::string_view member, const nlohmann::json& v, std::string_view want);

  const nlohmann::json* object_ = nullptr;  // nullptr for null or after an error
  std::string what_;
  Status status_;
};

// "an object", "a string", ...: the JSON type of `v` for error texts.
std::string jsonTypeName(const nlohmann::json& v);

// The artifact job members of a job answer merged into `job`.
Status mergeArtifactJob(const nlohmann::json& value, artifactJob* job);

// A JSON array decoded into a fresh list, each element starting from a
// default T and merged with `mergeElement(const json&, T*) -> Status`. A null
// value gives an empty list; on error `out` is left unchanged.
template <class T, class Merge>
Status decodeArray(const nlohmann::json& value, std::string_view what, std::vector<T>* out,
                   Merge mergeElement) {
  if (value.is_null()) {
    out->clear();
    return Status::OK();
  }
  if (!value.is_array()) {
    return Status::Error("host answer: " + std::string(what) + " is " + jsonTypeName(value) +
                         ", not an array");
  }
  std::vector<T> next;
  next.reserve(value.size());
  for (const nlohmann::json& element : value) {
    T item{};
    if (Status s = mergeElement(element, &item); !s.ok()) return s;
    next.push_back(std::move(item));
  }
  *out = std::move(next);
  return Status::OK();
}

}  // namespace loomcore

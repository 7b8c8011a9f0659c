// Host answers into plain values: the artifact job and artifact status
// merges and the decoding of lists. Members are read with JsonMembers in its host-answer wording:
// members the answer lacks (or sends as null) keep the value's previous contents, members the value
// does not declare are ignored, and a member of the wrong type is an error that names it. A failed
// merge leaves the value unchanged. Pure functions over their arguments: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_members.h"
#include "core/status.h"
#include "host/artifact_job.h"

namespace loomcore {

// The artifact job members of a job answer merged into `job`. A job id that
// checkJobID refuses fails the merge with its error.
Status mergeArtifactJob(const nlohmann::json& value, artifactJob* job);

// The device's answer about its model files.
struct artifactStatus {
  bool Ready = false;
  std::string Root;                  // the namespace's folder on the device
  std::vector<std::string> Missing;  // relative to Root, e.g. "target/<name>"
};

// Merges a status answer into `st`: members it lacks keep their values.
Status mergeArtifactStatus(const nlohmann::json& value, artifactStatus* st);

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

// JsonMerge and the artifact job merge.
#include "host/host_json.h"

#include <limits>

namespace loomcore {

using nlohmann::json;

std::string jsonTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a fractional number";
    default: return "an unknown value";
  }
}

JsonMerge::JsonMerge(const json& value, std::string_view what) : what_(what) {
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    status_ = Status::Error("host answer: " + what_ + " is " + jsonTypeName(value) +
                            ", not an object");
  }
}

const json* JsonMerge::member(std::string_view name) const {
  if (object_ == nullptr || !status_.ok()) return nullptr;
  auto it = object_->find(name);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonMerge::fail(std::string_view member, const json& v, std::string_view want) {
  status_ = Status::Error("host answer: member \"" + std::string(member) + "\" of " + what_ +
                          " is " + jsonTypeName(v) + ", not " + std::string(want));
}

JsonMerge& JsonMerge::text(std::string_view name, std::string* out) {
  if (const json* v = member(name)) {
    if (v->is_string()) {
      *out = v->get_ref<const std::string&>();
    } else {
      fail(name, *v, "a string");
    }
  }
  return *this;
}

JsonMerge& JsonMerge::integer(std::string_view name, std::int64_t* out) {
  if (const json* v = member(name)) {
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      *out = v->get<std::int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      *out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    } else if (v->is_number_unsigned()) {
      status_ = Status::Error("host answer: member \"" + std::string(name) + "\" of " + what_ +
                              " is out of the 64-bit range");
    } else {
      fail(name, *v, "an integer");
    }
  }
  return *this;
}

JsonMerge& JsonMerge::flag(std::string_view name, bool* out) {
  if (const json* v = member(name)) {
    if (v->is_boolean()) {
      *out = v->get<bool>();
    } else {
      fail(name, *v, "a boolean");
    }
  }
  return *this;
}

JsonMerge& JsonMerge::raw(std::string_view name, json* out) {
  if (const json* v = member(name)) *out = *v;
  return *this;
}

Status mergeArtifactJob(const json& value, artifactJob* job) {
  artifactJob next = *job;
  Status s = JsonMerge(value, "artifact job")
                 .text("jobId", &next.JobID)
                 .text("status", &next.Status)
                 .text("message", &next.Message)
                 .text("error", &next.Error)
                 .text("phase", &next.Phase)
                 .integer("progress", &next.Progress)
                 .flag("loaded", &next.Loaded)
                 .flag("reused", &next.Reused)
                 .integer("currentBytes", &next.CurrentBytes)
                 .integer("totalBytes", &next.TotalBytes)
                 .integer("speedBytesPerSecond", &next.SpeedBytesPerSecond)
                 .integer("etaSeconds", &next.ETASeconds)
                 .text("currentFile", &next.CurrentFile)
                 .integer("completedFiles", &next.CompletedFiles)
                 .integer("totalFiles", &next.TotalFiles)
                 .flag("estimated", &next.Estimated)
                 .status();
  if (s.ok()) *job = std::move(next);
  return s;
}

}  // namespace loomcore

// The artifact job and artifact status merges; a job id that would address
// another resource is refused there, so no caller ever builds a path from
// one.
#include "host/host_json.h"

#include "host/host_rules.h"

namespace loomcore {

using nlohmann::json;

// Merges model-host answers into values the caller already holds. Both merges copy the caller's
// value, let JsonMembers write into the copy and move it back after the last check, so an error on
// the way leaves the caller's value whole. The job merge also runs checkJobID before that move;
// the status merge hands its list to decodeArray.
Status mergeArtifactJob(const json& value, artifactJob* job) {
  artifactJob next = *job;
  Status s = JsonMembers(value, JsonWording::kHostAnswer, "artifact job")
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
  if (!s.ok()) return s;
  // The id is checked after merging, so an answer without jobId has the job's earlier id checked
  // again.
  if (Status id = checkJobID(next.JobID); !id.ok()) return id;
  *job = std::move(next);
  return Status::OK();
}

Status mergeArtifactStatus(const json& value, artifactStatus* st) {
  artifactStatus next = *st;
  JsonMembers members(value, JsonWording::kHostAnswer, "artifact status");
  members.flag("ready", &next.Ready).text("root", &next.Root);
  // Stops before the list is decoded, so a wrong ready or root is the error reported even if
  // missing is wrong too.
  if (!members.ok()) return members.status();
  if (const json* missing = members.find("missing")) {
    // decodeArray builds the list afresh, so a list in the answer replaces the old entries and is
    // not added to them.
    Status s = decodeArray(*missing, "missing", &next.Missing, [](const json& v, std::string* out) {
      if (!v.is_string()) {
        return Status::Error("host answer: entry of missing is " + jsonTypeName(v) +
                             ", not a string");
      }
      *out = v.get<std::string>();
      return Status::OK();
    });
    if (!s.ok()) return s;
  }
  *st = std::move(next);
  return Status::OK();
}

}  // namespace loomcore

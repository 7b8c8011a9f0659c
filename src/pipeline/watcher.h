// ModelWatcher: keeps the word of a ready record true after its run. For
// every "succeeded" record it looks, at a steady pace, whether the device is
// in the user's device list, online, at the address of the record's
// `apiUrl`, and whether the model API lists the served model within a short
// limit. Two misses in a row make the record inaccessible, with a message
// that says the model cannot be reached; an answer makes it accessible
// again. When the device's address changed and the model answers there,
// `apiUrl` (and with it the agent configuration) follows it. The status is
// never changed, so the actions' rules stay as they are.
//
// The watcher starts its loop on the environment's task runner when built
// and stops it (and waits for every check it started) when destroyed. Each
// record is checked on a task of its own, so one slow device never holds up
// another's check, and a record whose check is still out is not checked
// again meanwhile; the checks of a round are spread over its period. No lock is held across a
// request: record changes go through the store under the premise of the copy that was checked (its
// attempt, "succeeded", no claim on the device). Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/thread_annotations.h"
#include "core/timestamp.h"
#include "pipeline/pipeline_env.h"
#include "pipeline/texts.h"  // kModelUnreachable
#include "records/record.h"

namespace loomcore {

// Misses in a row before a record is marked inaccessible: one lost packet
// is not a fault.
inline constexpr int kWatchMissesToFail = 2;

class ModelWatcher {
 public:
  explicit ModelWatcher(PipelineEnv& env);
  ~ModelWatcher();
  ModelWatcher(const ModelWatcher&) = delete;
  ModelWatcher& operator=(const ModelWatcher&) = delete;

 private:
  // One round: a check of every ready record that has none out.
  void round() EXCLUDES(mu_);
  // One record's check, on a task of its own.
  void check(const deploymentRecord& record) EXCLUDES(mu_);
  // What the check found, written into the record.
  void answered(const deploymentRecord& record, const std::string& apiURL) EXCLUDES(mu_);
  void missed(const deploymentRecord& record, const std::string& why) EXCLUDES(mu_);
  void checkEnded(const std::string& id) EXCLUDES(mu_);

  PipelineEnv& env_;
  const ContextPtr ctx_;  // ends every check at once when the watcher goes

  Mutex mu_;
  CondVar cv_;
  bool loopEnded_ GUARDED_BY(mu_) = false;
  std::set<std::string> out_ GUARDED_BY(mu_);  // records whose check is out
  // Record id -> the attempt looked at and its misses in a row.
  std::map<std::string, std::pair<Timestamp, int>> misses_ GUARDED_BY(mu_);
};

}  // namespace loomcore

// The deployment runner: queueing a record of a user on a device, the
// background run that takes it through every stage to "succeeded", "failed"
// or "canceled", and the one outcome handler of a failed run.
//
// Each run is a task of the environment's task runner. Runs take `deployMu`
// in turn, so one deployment runs at a time in the whole process; the others
// wait as "queued". Lock order: `deployMu`, then the store's own lock, which
// its operations take and release inside; it is never held across a host
// request or a wait.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "core/timestamp.h"
#include "host/host_device.h"
#include "pipeline/pipeline_env.h"
#include "pipeline/texts.h"  // kDeviceBusy and the run's other texts
#include "records/record.h"

namespace loomcore {

// What a run needs besides the record id.
struct RunRequest {
  std::string recordID;
  std::string userID;
  std::string hub;  // "modelscope" or "huggingface"
  hostDevice device;
  std::vector<std::string> confirmedIDs;  // other services to stop, in order
  // The attempt the run is for: the record's startedAt when the run was
  // started. A run finding the record in another attempt does nothing, and
  // every write of a run goes to its own attempt only, so that a cancelled
  // run still unwinding cannot touch the attempt a retry has begun since.
  Timestamp attempt;
};

// Creates (or reuses the latest finished) record of `userID` on the device as
// "queued", saves the store and starts its run. Errors: kDeviceBusy, the id
// source's error, or the save error (no run is started then).
Result<deploymentRecord> queueRecord(PipelineEnv& env, std::string_view userID,
                                     std::string_view hub, std::int64_t contextLength,
                                     const hostDevice& device,
                                     const std::vector<std::string>& confirmedIDs);

// Cancels the host job noted in the record (StartedJob: one a run of it
// started and never saw end), as its owner, within the cancel limit and
// whatever the client does; the answer is not waited on beyond that and not
// reported: nothing is sent twice. Does nothing when no job is noted.
void cancelNotedJob(PipelineEnv& env, const deploymentRecord& record);

// Starts runRecord for `request` through the environment's task runner.
Status startRun(PipelineEnv& env, RunRequest request);

// The run itself, on the calling thread; reports only through the record.
void runRecord(PipelineEnv& env, const RunRequest& request);

// The failure outcome of the record's attempt `attempt` (its startedAt):
// "canceled" when `err` holds a context cancellation, else "failed" with the
// redacted text. A record already "canceled", or in another attempt, is left
// as it is.
void finishRecord(PipelineEnv& env, std::string_view recordID, const Timestamp& attempt,
                  const Status& err);

}  // namespace loomcore

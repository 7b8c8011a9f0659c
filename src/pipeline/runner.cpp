// The deployment runner: queueRecord, the background run and its outcome
// handler. Runs are tasks of the environment's task runner and take
// `deployMu` in turn; record changes go through the store's operations, each
// naming the attempt it is for, so nothing holds the store's lock across a
// host request or a wait.
#include "pipeline/runner.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/package.h"
#include "core/redact.h"
#include "host/conflicts.h"
#include "host/device_state.h"
#include "host/host_paths.h"
#include "pipeline/bands.h"
#include "pipeline/progress.h"
#include "pipeline/compose.h"
#include "pipeline/prepare.h"
#include "pipeline/readiness.h"
#include "pipeline/texts.h"
#include "records/store.h"

namespace loomcore {
namespace {

constexpr std::string_view kModelVersion = "0.2.2";

// Ends the run's bookkeeping on every way out: the run context is cancelled,
// the record leaves `active`, and the store forgets the run if it is still
// the current one.
class RunScope {
 public:
  RunScope(RecordStore& store, std::string id, const Timestamp& attempt, ContextPtr ctx)
      : store_(store), id_(std::move(id)), ctx_(std::move(ctx)) {
    store_.beginRun(id_, attempt, [c = ctx_] { c->cancel(); });
  }
  ~RunScope() {
    ctx_->cancel();
    store_.endRun(id_);
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  RecordStore& store_;
  std::string id_;
  ContextPtr ctx_;
};

// Stops the confirmed services after checking that the device still runs
// exactly those; the error is the one the run ends with.
Status stopConfirmed(PipelineEnv& env, const ContextPtr& ctx, const RunRequest& req) {
  auto found = conflictingProcessIDs(*env.client, ctx, req.userID, req.device.SerialNumber,
                                     env.profile.ServiceID);
  if (!found.ok()) return found.status();
  if (!equalIDs(*found, req.confirmedIDs)) return Status::Error(std::string(kServicesChanged));
  progress(*env.store, stages::kChecking, 60, kStoppingMessage);
  Status stopped = env.client
                       ->postHost(ctx, hostpath::processStop(req.device.SerialNumber),
                                  nlohmann::json{{"packageIds", req.confirmedIDs}}, req.userID,
                                  /*wantResult=*/false)
                       .status();
  if (outcomeUnknown(stopped) && ctx->err().ok()) {
    // The answer is lost: the device tells whether the services stopped.
    auto left = conflictingProcessIDs(*env.client, ctx, req.userID, req.device.SerialNumber,
                                      env.profile.ServiceID);
    if (left.ok() && std::none_of(left->begin(), left->end(), [&](const std::string& id) {
          return std::find(req.confirmedIDs.begin(), req.confirmedIDs.end(), id) !=
                 req.confirmedIDs.end();
        })) {
      return Status::OK();
    }
  }
  return stopped;
}

// A host job that an earlier run of the record started and never saw end
// (its run was killed, or cancelled before a cancel could reach the job) is
// cancelled before this run starts another: two downloads of the same files
// must not run side by side. Sent once, whatever the answer.
void cancelLeftoverJob(PipelineEnv& env, const RunRequest& req, const deploymentRecord& record) {
  if (!record.Job.held()) return;
  cancelNotedJob(env, record);
  env.store->change(req.recordID, RecordPremise::any(), [&](deploymentRecord& r) {
    if (r.Job.id == record.Job.id) r.Job = StartedJob{};
  });
}

// Steps 5 to 11 of a run: everything between taking the record and success.
// Returns the API base address, or the error the run ends with.
Result<std::string> deploy(PipelineEnv& env, const ContextPtr& ctx, const RunRequest& req,
                           std::int64_t contextLength) {
  RecordStore& store = *env.store;
  progress(store, stages::kChecking, 20, kCheckingMessage);
  if (!req.confirmedIDs.empty()) {
    if (Status s = stopConfirmed(env, ctx, req); !s.ok()) return s;
  }
  auto modelDir = preparePublicArtifacts(env, ctx, req.device.SerialNumber, req.userID, req.hub);
  if (!modelDir.ok()) return modelDir.status();
  if (Status s = ctx->err(); !s.ok()) return s;

  auto compose = renderCompose(env.docs.compose, env.profile.Image, *modelDir,
                               cacheRoot(env.profile, env.distribution), contextLength);
  if (!compose.ok()) return compose.status();
  progress(store, stages::kStarting, 0, kStartingMessage);
  if (Status s = deployServiceWithProgress(env, ctx, req.device.SerialNumber, req.userID, *compose);
      !s.ok()) {
    return s;
  }

  const std::string base = modelAPIBase(req.device.IP, env.profile.APIPort);
  progress(store, stages::kProbing, 0, kProbingMessage);
  ContextPtr probe = Context::WithTimeout(ctx, env.timings.probeLimit);
  Status ready = waitModelReady(probe, base, env.profile.ServedName, env.timings);
  probe->cancel();
  if (!ready.ok()) return ready;
  return base;
}

}  // namespace

void cancelNotedJob(PipelineEnv& env, const deploymentRecord& record) {
  if (!record.Job.held()) return;
  ContextPtr ctx = Context::WithTimeout(Context::Background(), env.timings.cancelRequestLimit);
  env.client
      ->postHost(ctx, hostpath::jobCancel(record.Job.pollPath, record.Job.id),
                 nlohmann::json::object(), record.UserID, /*wantResult=*/false)
      .status()
      .ignore();
}

Result<deploymentRecord> queueRecord(PipelineEnv& env, std::string_view userID,
                                     std::string_view hub, std::int64_t contextLength,
                                     const hostDevice& device,
                                     const std::vector<std::string>& confirmedIDs) {
  RecordStore& store = *env.store;
  const Timestamp now = nowUTC(store);
  QueueOutcome queued = store.queue(userID, device.SerialNumber, [&](deploymentRecord& r) {
    r.ModelName = package::kModelDisplayName;
    r.ModelVersion = kModelVersion;
    r.ModelID = env.profile.ServedName;
    r.APIKey = env.apiKey;
    r.SerialNumber = device.SerialNumber;
    r.DeviceName = device.Name.empty() ? device.SerialNumber : device.Name;
    r.DeviceModel = device.Model;
    r.Mode = package::kModeLoomcore;
    r.Concurrency = r.MaxNumSeqs = r.MaxConcurrency = package::kConcurrency;
    r.ContextLength = contextLength;
    r.ModelProvider = std::string(hub);
    r.Parameters = nlohmann::json{{"concurrency", package::kConcurrency},
                                  {"contextLength", contextLength},
                                  {"modelProvider", hub}};
    beginAttempt(r, kStatusQueued, kQueuedMessage, now);
  });
  switch (queued.kind) {
    case QueueOutcome::Kind::kBusy:
      return Status::Error(std::string(kDeviceBusy));
    case QueueOutcome::Kind::kClaimed:
      return Status::Error(std::string(kDeviceOperationPending));
    case QueueOutcome::Kind::kFailed:
      return queued.error;
    case QueueOutcome::Kind::kQueued:
      break;
  }
  const deploymentRecord& copy = queued.record;
  logRecordEvent(copy, "queued");
  Status started = startRun(env, RunRequest{copy.ID, copy.UserID, std::string(hub), device,
                                            confirmedIDs, copy.StartedAt});
  if (!started.ok()) {
    // A record left "queued" without a run would wait forever and block the
    // device; it fails now instead, and the caller hears why.
    finishRecord(env, copy.ID, copy.StartedAt, started);
    return started;
  }
  return copy;
}

Status startRun(PipelineEnv& env, RunRequest request) {
  std::string name = "run " + request.recordID;
  return env.tasks->start(std::move(name),
                          [&env, request = std::move(request)] { runRecord(env, request); });
}

// Whether the record waits for a run of this attempt.
bool waitsForRun(const deploymentRecord& r, const Timestamp& attempt) {
  return r.StartedAt == attempt && (r.Status == kStatusQueued || r.Status == kStatusStarting);
}

void runRecord(PipelineEnv& env, const RunRequest& req) {
  MutexLock run(env.deployMu);
  RecordStore& store = *env.store;
  const std::optional<deploymentRecord> record = getRecord(store, req.recordID, req.userID);
  // Cancelled while it waited, deleted, or begun again with a run of its own.
  if (!record || !waitsForRun(*record, req.attempt)) return;

  ContextPtr ctx = Context::WithTimeout(Context::Background(), env.timings.runDeadline);
  RunScope scope(store, req.recordID, req.attempt, ctx);
  const Timestamp began = nowUTC(store);
  // A cancel between the lookup and here has the last word.
  const ChangeOutcome begun = store.change(
      req.recordID, RecordPremise::forAttempt(req.attempt, {kStatusQueued, kStatusStarting}),
      [&](deploymentRecord& r) {
        if (r.Status != kStatusStarting) r.Status = kStatusDeploying;
        r.Stage = "checking";
        r.Message = kCheckingMessage;
        addRecordLog(r, kCheckingMessage, began);
      });
  if (!begun.applied()) return;
  cancelLeftoverJob(env, req, *begun.record);

  Result<std::string> base = deploy(env, ctx, req, record->ContextLength);
  if (!base.ok()) {
    finishRecord(env, req.recordID, req.attempt, base.status());
    return;
  }
  const Timestamp now = nowUTC(store);
  // A cancel that got there first keeps its word.
  const ChangeOutcome ready = store.change(
      req.recordID, RecordPremise::forAttempt(req.attempt, {kStatusDeploying, kStatusStarting}),
      [&](deploymentRecord& r) {
        r.Status = kStatusSucceeded;
        r.Stage = "ready";
        r.Message = kReadyMessage;
        r.Progress = r.PhaseProgress = 100;
        static_cast<TransferFigures&>(r) = TransferFigures{};
        r.APIURL = *base + "/v1";
        r.Accessible = true;
        r.Error.clear();
        r.PiAgentConfigPath = package::kPiAgentConfigPath;
        r.PiAgentConfigReady = true;
        r.FinishedAt = now;
        addRecordLog(r, kReadyMessage, now);
      });
  if (ready.applied())
    logRecordEvent(*ready.record, "succeeded, model API " + ready.record->APIURL);
}

void finishRecord(PipelineEnv& env, std::string_view recordID, const Timestamp& attempt,
                  const Status& err) {
  RecordStore& store = *env.store;
  const Timestamp now = nowUTC(store);
  const bool canceled = err.isCanceled();
  const std::string text = canceled ? std::string() : publicError(err);
  // A cancel action got there first, or a retry has begun a new attempt
  // since: neither is this run's to end.
  const ChangeOutcome ended = store.change(
      recordID, RecordPremise::forAttempt(attempt, kActiveStatuses), [&](deploymentRecord& r) {
        if (canceled) {
          r.Status = kStatusCanceled;
          r.Stage = "canceled";
          r.Message = kCanceledMessage;
        } else {
          r.Status = kStatusFailed;
          r.Stage = "failed";
          r.Message = kFailedMessage;
          r.Error = text;
          addRecordLog(r, text, now);
        }
        r.FinishedAt = now;
        addRecordLog(r, r.Message, now);
      });
  if (ended.applied()) {
    logRecordEvent(*ended.record, canceled ? std::string("canceled") : "failed: " + text);
  }
}

}  // namespace loomcore

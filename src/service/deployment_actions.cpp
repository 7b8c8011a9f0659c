// The actions on one deployment record: rename, delete, cancel, retry,
// start, stop and the coding-agent configuration. Each works on the copy the
// lookup took and changes the stored record through the store under the
// premise it decided on; host requests are made without the store's lock.
// Safe from any thread.
#include "service/deployment_actions.h"

#include <functional>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/body.h"
#include "core/json_reply.h"
#include "core/redact.h"
#include "core/text.h"
#include "host/device_state.h"
#include "host/host_paths.h"
#include "pipeline/agent_config.h"
#include "pipeline/runner.h"
#include "records/record_json.h"
#include "records/store.h"
#include "service/deployment_request.h"
#include "service/requirements.h"

namespace loomcore {
namespace {

constexpr std::size_t kMaxDeviceName = 80;  // code points

// Code points of UTF-8 text: the decoder has refused invalid UTF-8 already,
// so every byte that does not continue a sequence begins one.
std::size_t codePoints(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

void writeRecord(Reply& reply, int status, const deploymentRecord& record) {
  writeJSON(reply, status, recordJSON(record));
}

// The answer of a change: the record as it now stands, or 404 when it was
// deleted between the lookup and the change.
void writeOutcome(Reply& reply, int status, const ChangeOutcome& outcome) {
  if (!outcome.record) {
    writeError(reply, 404, texts::kNoRecord);
    return;
  }
  writeRecord(reply, status, *outcome.record);
}

// The stop of this package's model process on the record's device.
Status stopModelProcess(PipelineEnv& srv, const ContextPtr& ctx, const deploymentRecord& record) {
  const nlohmann::json body{{"packageIds", {srv.profile.ServiceID}}};
  return srv.client
      ->postHost(ctx, hostpath::processStop(record.SerialNumber), body, record.UserID,
                 /*wantResult=*/false)
      .status();
}

// The stages in which the model service is being started on the device.
bool inStartStages(std::string_view stage) {
  return stage == "starting" || stage == "loading_weights" || stage == "health_check";
}

// A context for a host request of an action that must not depend on the
// client: one that goes away must not leave a download running, nor a claim
// unresolved.
ContextPtr actionContext(PipelineEnv& srv) {
  return Context::WithTimeout(Context::Background(), srv.timings.cancelRequestLimit);
}

// The change of a cancel decided in the store: made before any host request,
// so that a run that reaches success meanwhile has lost, or the cancel has.
void markCanceled(deploymentRecord& r, Timestamp at) {
  r.Status = kStatusCanceled;
  r.Stage = "canceled";
  r.Message = kCanceledMessage;
  r.Error.clear();
  r.FinishedAt = at;
  addRecordLog(r, kCanceledMessage, at);
}

// What a cancel (or the delete of an active record) does on the device once
// the store has taken its decision and its claim: the run of the cancelled
// attempt is ended and awaited, so that it and the cancel's requests never
// act on the device at once; then the job it followed is cancelled and, in
// the service's start stages, the model process stopped.
void undoCanceledRun(PipelineEnv& srv, const deploymentRecord& record,
                     std::string_view stageBefore) {
  RecordStore& store = *srv.store;
  const RunHandle run = store.runOf(record.ID, record.StartedAt);
  if (run.cancel) {
    run.cancel();
    store.waitRunEnded(record.ID, record.StartedAt, srv.timings.cancelRequestLimit);
  }
  const std::optional<deploymentRecord> now = store.find(record.ID);
  if (!now) return;
  cancelNotedJob(srv, *now);
  if (inStartStages(stageBefore)) {
    ContextPtr ctx = actionContext(srv);
    stopModelProcess(srv, ctx, record).ignore();
  }
}

// An action's change refused because another action's request is on its
// way on the device.
void refuseClaimed(Reply& reply) { writeError(reply, 409, kDeviceOperationPending); }

// An action's change that could not be saved was taken back: the answer is
// the save's error, so the user is not told what a restart would undo.
void refuseUnsaved(Reply& reply, const ChangeOutcome& outcome) {
  writeError(reply, 500, publicError(outcome.saveError));
}

// The answer of a settled action: its error when its change could not be
// saved, else the record as it now stands.
void writeSettled(Reply& reply, const ChangeOutcome& outcome) {
  if (outcome.saveFailed()) {
    refuseUnsaved(reply, outcome);
    return;
  }
  writeOutcome(reply, 200, outcome);
}

// What retry and start differ in.
struct RestartKind {
  std::string_view status;      // the record's status while the new run waits or goes
  std::string_view message;     // the record's message and log entry
  std::string_view badRequest;  // the 400 text of an undecodable body
  // The statuses a new attempt may begin from, and the answer for any other,
  // given the record as it stands.
  std::vector<std::string_view> from;
  void (*refuse)(Reply& reply, const deploymentRecord& record);
  std::string_view logged;  // the operator's log line of the new attempt
};

void refuseRetry(Reply& reply, const deploymentRecord&) {
  writeError(reply, 409, texts::kRetryNotAllowed);
}

void refuseStart(Reply& reply, const deploymentRecord& record) {
  // A model that runs, or is being started, needs no start.
  if (record.Status == kStatusSucceeded || record.Status == kStatusStarting) {
    writeRecord(reply, 200, record);
    return;
  }
  writeError(reply, 409, texts::kStartNotAllowed);
}

const RestartKind kRetry{kStatusQueued,    texts::kRetryMessage,
                         texts::kBadRetry, {kStatusFailed, kStatusCanceled},
                         refuseRetry,      "retried"};
const RestartKind kStart{kStatusStarting,  texts::kStartMessage, texts::kBadStart,
                         {kStatusStopped}, refuseStart,          "started"};
// A "succeeded" record whose model service does not run on the device (it
// was stopped or removed behind the service's back, or a stop's answer was
// lost) starts like a stopped one.
const RestartKind kStartGone{kStatusStarting,  texts::kStartMessage,
                             texts::kBadStart, {kStatusSucceeded},
                             refuseStart,      "started (its model service was not running)"};

bool mayRestart(const RestartKind& kind, const deploymentRecord& record) {
  return std::find(kind.from.begin(), kind.from.end(), record.Status) != kind.from.end();
}

// Retry and start: the status rule, the optional confirmation body, the
// preflight, the new attempt and its run.
void restartRecord(PipelineEnv& srv, const Request& req, const deploymentRecord& record,
                   Reply& reply, const RestartKind& kind) {
  if (record.Claim.held()) {
    refuseClaimed(reply);
    return;
  }
  if (!mayRestart(kind, record)) {
    kind.refuse(reply, record);
    return;
  }
  deploymentRequest body;
  if (req.contentLength.value_or(0) > 0 && !decodeDeploymentRequest(req.body, &body).ok()) {
    writeError(reply, 400, kind.badRequest);
    return;
  }
  auto checked = preflight(*srv.client, req.ctx, record.UserID, record.SerialNumber, body,
                           srv.profile.ServiceID);
  if (!checked.ok()) {
    writeError(reply, 502, publicError(checked.status()));
    return;
  }
  if (checked->blocked) {
    writeJSON(reply, 409, checked->blockedAnswer);
    return;
  }

  RecordStore& store = *srv.store;
  const Timestamp now = nowUTC(store);
  // Decided on the copy's attempt: a retry, start or new deployment that got
  // there during the preflight has begun its own, which this one leaves be.
  // No attempt begins while a stop, delete or cancel is on its way to the
  // device: it would undo the new run.
  const ChangeOutcome updated = store.changeSaved(
      record.ID, RecordPremise{record.StartedAt, kind.from}.unclaimed(),
      [&](deploymentRecord& r) { beginAttempt(r, kind.status, kind.message, now); });
  if (!updated.applied()) {
    if (updated.saveFailed()) {
      refuseUnsaved(reply, updated);
    } else if (!updated.record) {
      writeError(reply, 404, texts::kNoRecord);
    } else if (updated.claimed()) {
      refuseClaimed(reply);
    } else {
      kind.refuse(reply, *updated.record);
    }
    return;
  }
  const deploymentRecord& begun = *updated.record;
  logRecordEvent(begun, kind.logged);
  Status started =
      startRun(srv, RunRequest{record.ID, record.UserID, record.ModelProvider, checked->device,
                               checked->confirmedIDs, begun.StartedAt});
  if (!started.ok()) {
    // Without a run the record would wait forever and keep the device busy;
    // it fails now, and the client hears why.
    finishRecord(srv, record.ID, begun.StartedAt, started);
    writeError(reply, 500, publicError(started));
    return;
  }
  writeRecord(reply, 202, begun);
}

void markStopped(deploymentRecord& r, Timestamp now) {
  r.Status = kStatusStopped;
  r.Stage = "stopped";
  r.Message = texts::kStoppedMessage;
  r.Accessible = false;
  r.FinishedAt = now;
  addRecordLog(r, texts::kStoppedMessage, now);
}

// Stop's status rule, on the record as it stands.
void refuseStop(Reply& reply, const deploymentRecord& record) {
  if (record.Status == kStatusStopped) {
    writeRecord(reply, 200, record);
    return;
  }
  writeError(reply, 409, texts::kStopNotAllowed);
}

}  // namespace

void patchRecord(PipelineEnv& srv, const Request& req, const deploymentRecord& record,
                 Reply& reply) {
  std::string name;
  if (!decodeBody(req, {stringField("deviceName", &name)}).ok()) {
    writeError(reply, 400, texts::kBadRename);
    return;
  }
  const std::string trimmed(trimSpace(name));
  if (trimmed.empty() || codePoints(trimmed) > kMaxDeviceName) {
    writeError(reply, 400, texts::kDeviceNameLength);
    return;
  }
  // A name holds whatever the record does meanwhile.
  const ChangeOutcome renamed = srv.store->changeSaved(
      record.ID, RecordPremise::any(), [&](deploymentRecord& r) { r.DeviceName = trimmed; });
  if (renamed.applied()) logRecordEvent(*renamed.record, "renamed to \"" + trimmed + "\"");
  writeSettled(reply, renamed);
}

void cancelRecord(PipelineEnv& srv, const Request&, const deploymentRecord& record, Reply& reply) {
  if (!isActiveStatus(record.Status)) {
    writeRecord(reply, 200, record);
    return;
  }
  RecordStore& store = *srv.store;
  const Timestamp at = nowUTC(store);
  // The cancel wins or loses in the store first: only the attempt the user
  // looked at, only while it is still active. A run that reached success, or
  // a retry that began since, is left alone and nothing is sent.
  std::string stageBefore;
  const ChangeOutcome decided =
      store.claim(record.ID, RecordPremise::attemptOf(record, kActiveStatuses), "cancel",
                  [&](deploymentRecord& r) {
                    stageBefore = r.Stage;
                    markCanceled(r, at);
                  });
  if (decided.saveFailed()) {
    refuseUnsaved(reply, decided);
    return;
  }
  if (!decided.applied()) {
    writeOutcome(reply, 200, decided);
    return;
  }
  logRecordEvent(*decided.record, "canceled in stage " + stageBefore);
  undoCanceledRun(srv, record, stageBefore);
  writeSettled(
      reply, store.settle(record.ID, "cancel", [](deploymentRecord& r) { r.Job = StartedJob{}; }));
}

void deleteRecord(PipelineEnv& srv, const Request& req, const deploymentRecord& record,
                  Reply& reply) {
  RecordStore& store = *srv.store;
  const Timestamp at = nowUTC(store);
  // The attempt the user asked to delete; one begun since (a new deployment
  // of the device reusing the record) stays with its run. An active record
  // is cancelled in the same step.
  std::string stageBefore;
  bool wasActive = false;
  const ChangeOutcome claimed =
      store.claim(record.ID, RecordPremise::attemptOf(record), "delete", [&](deploymentRecord& r) {
        stageBefore = r.Stage;
        wasActive = isActiveStatus(r.Status);
        if (wasActive) markCanceled(r, at);
      });
  if (!claimed.applied()) {
    if (claimed.saveFailed()) {
      refuseUnsaved(reply, claimed);
    } else if (claimed.claimed()) {
      refuseClaimed(reply);
    } else if (claimed.found()) {
      writeError(reply, 409, texts::kRecordChanged);
    } else {
      writeError(reply, 404, texts::kNoRecord);
    }
    return;
  }
  if (wasActive) {
    undoCanceledRun(srv, record, stageBefore);
  } else {
    cancelNotedJob(srv, *claimed.record);
  }
  const std::string servicePath = hostpath::service(record.SerialNumber, srv.profile.ServiceID);
  Status removed = srv.client->deleteHost(req.ctx, servicePath, record.UserID);
  if (outcomeUnknown(removed)) {
    // The answer is lost; the device tells whether the service is gone.
    ContextPtr ctx = actionContext(srv);
    auto stage =
        serviceStage(*srv.client, ctx, record.UserID, record.SerialNumber, srv.profile.ServiceID);
    if (stage.ok() && *stage == "absent") removed = Status::OK();
  }
  if (!removed.ok()) {
    store.settle(record.ID, "delete", [](deploymentRecord& r) { r.Job = StartedJob{}; });
    logRecordEvent(record, "delete failed: " + publicError(removed));
    writeError(reply, 502, std::string(texts::kDeleteFailed) + publicError(removed));
    return;
  }
  const ChangeOutcome gone = store.remove(record.ID, RecordPremise::attemptOf(record));
  if (!gone.applied()) {
    if (gone.saveFailed()) {
      // The service is gone from the device; the record stays, as the file
      // holds it, and a repeated delete removes it.
      refuseUnsaved(reply, gone);
    } else if (gone.found()) {
      writeError(reply, 409, texts::kRecordChanged);
    } else {
      writeError(reply, 404, texts::kNoRecord);
    }
    return;
  }
  logRecordEvent(record, "deleted");
  reply.writeHeader(204);
}

void retryRecord(PipelineEnv& srv, const Request& req, const deploymentRecord& record,
                 Reply& reply) {
  restartRecord(srv, req, record, reply, kRetry);
}

void startRecord(PipelineEnv& srv, const Request& req, const deploymentRecord& record,
                 Reply& reply) {
  if (record.Claim.held()) {
    refuseClaimed(reply);
    return;
  }
  if (record.Status == kStatusSucceeded) {
    auto runs = serviceRuns(*srv.client, req.ctx, record.UserID, record.SerialNumber,
                            srv.profile.ServiceID);
    // A read that fails leaves the answer as for a running model.
    if (runs.ok() && !*runs) {
      restartRecord(srv, req, record, reply, kStartGone);
      return;
    }
  }
  restartRecord(srv, req, record, reply, kStart);
}

void stopRecord(PipelineEnv& srv, const Request& req, const deploymentRecord& record,
                Reply& reply) {
  if (record.Status != kStatusSucceeded) {
    refuseStop(reply, record);
    return;
  }
  RecordStore& store = *srv.store;
  // Claimed before it is sent: a new deployment, retry or start of the
  // device waits for the stop instead of being stopped by it.
  const ChangeOutcome claimed =
      store.claim(record.ID, RecordPremise::attemptOf(record, {kStatusSucceeded}), "stop", {});
  if (!claimed.applied()) {
    if (claimed.saveFailed()) {
      refuseUnsaved(reply, claimed);
    } else if (claimed.claimed()) {
      refuseClaimed(reply);
    } else if (claimed.record) {
      refuseStop(reply, *claimed.record);
    } else {
      writeError(reply, 404, texts::kNoRecord);
    }
    return;
  }
  Status s = stopModelProcess(srv, req.ctx, record);
  if (outcomeUnknown(s)) {
    // The answer is lost; the device tells whether the model still runs.
    ContextPtr ctx = actionContext(srv);
    auto runs =
        serviceRuns(*srv.client, ctx, record.UserID, record.SerialNumber, srv.profile.ServiceID);
    if (runs.ok() && !*runs) s = Status::OK();
  }
  if (!s.ok()) {
    store.settle(record.ID, "stop", {});
    logRecordEvent(record, "stop failed: " + publicError(s));
    writeError(reply, 502, std::string(texts::kStopFailed) + publicError(s));
    return;
  }
  const Timestamp now = nowUTC(store);
  const ChangeOutcome stopped =
      store.settle(record.ID, "stop", [&](deploymentRecord& r) { markStopped(r, now); });
  if (stopped.applied()) logRecordEvent(*stopped.record, "stopped");
  writeSettled(reply, stopped);
}

void resolveInterruptedActions(PipelineEnv& srv) {
  RecordStore& store = *srv.store;
  // Only the claimed records are copied: a store of thousands costs
  // start-up nothing here.
  for (const deploymentRecord& r : store.claimedRecords()) {
    ContextPtr ctx = actionContext(srv);
    const std::string& action = r.Claim.action;
    if (action == "stop") {
      auto runs = serviceRuns(*srv.client, ctx, r.UserID, r.SerialNumber, srv.profile.ServiceID);
      const bool stopped = runs.ok() && !*runs;
      const Timestamp now = nowUTC(store);
      store.settle(r.ID, action, [&](deploymentRecord& x) {
        if (stopped && x.Status == kStatusSucceeded) markStopped(x, now);
      });
      logRecordEvent(
          r, std::string("stop cut off by a restart: ") +
                 (stopped ? "the model is stopped" : "the model still runs or could not be read"));
    } else if (action == "delete") {
      auto stage = serviceStage(*srv.client, ctx, r.UserID, r.SerialNumber, srv.profile.ServiceID);
      const bool gone = stage.ok() && *stage == "absent";
      if (gone) {
        store.remove(r.ID, RecordPremise::any());
      } else {
        store.settle(r.ID, action, {});
      }
      logRecordEvent(r,
                     std::string("delete cut off by a restart: ") +
                         (gone ? "the service is gone, and so is the record" : "the record stays"));
    } else {
      // A cancel marked the record before it sent anything; what it sent
      // changes nothing the record says.
      store.settle(r.ID, action, {});
    }
  }
}

void configForRecord(Reply& reply, const deploymentRecord& record) {
  if (record.Status != kStatusSucceeded && record.Status != kStatusStopped) {
    writeError(reply, 409, texts::kNotDeployedYet);
    return;
  }
  writeJSON(reply, 200, piAgentConfig(record));
}

}  // namespace loomcore

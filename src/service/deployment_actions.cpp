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
#include "host/deployment_request.h"
#include "host/host_paths.h"
#include "host/requirements.h"
#include "pipeline/agent_config.h"
#include "pipeline/runner.h"
#include "records/record_json.h"
#include "records/store.h"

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
Status stopModelProcess(server& srv, const ContextPtr& ctx, const deploymentRecord& record) {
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

// What retry and start differ in.
struct restartKind {
  std::string_view status;      // the record's status while the new run waits or goes
  std::string_view message;     // the record's message and log entry
  std::string_view badRequest;  // the 400 text of an undecodable body
  // The statuses a new attempt may begin from, and the answer for any other,
  // given the record as it stands.
  std::vector<std::string_view> from;
  void (*refuse)(Reply& reply, const deploymentRecord& record);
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

const restartKind kRetry{kStatusQueued,
                         texts::kRetryMessage,
                         texts::kBadRetry,
                         {kStatusFailed, kStatusCanceled},
                         refuseRetry};
const restartKind kStart{
    kStatusStarting, texts::kStartMessage, texts::kBadStart, {kStatusStopped}, refuseStart};

bool mayRestart(const restartKind& kind, const deploymentRecord& record) {
  return std::find(kind.from.begin(), kind.from.end(), record.Status) != kind.from.end();
}

// Retry and start: the status rule, the optional confirmation body, the
// preflight, the new attempt and its run.
void restartRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply,
                   const restartKind& kind) {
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
  const ChangeOutcome updated =
      store.change(record.ID, RecordPremise{record.StartedAt, kind.from}, [&](deploymentRecord& r) {
        r.Status = kind.status;
        r.Stage = "checking";
        r.Message = kind.message;
        r.Progress = r.PhaseProgress = 0;
        r.Error.clear();
        // A new attempt: the old run, if it is still unwinding from a cancel,
        // leaves this one alone.
        r.StartedAt = nextAttemptStart(r.StartedAt, now);
        r.FinishedAt = Timestamp{};
        addRecordLog(r, kind.message, now);
      });
  if (!updated.applied()) {
    if (!updated.record) {
      writeError(reply, 404, texts::kNoRecord);
    } else {
      kind.refuse(reply, *updated.record);
    }
    return;
  }
  const deploymentRecord& begun = *updated.record;
  Status started =
      startRun(srv, runRequest{record.ID, record.UserID, record.ModelProvider, checked->device,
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

// Stop's status rule, on the record as it stands.
void refuseStop(Reply& reply, const deploymentRecord& record) {
  if (record.Status == kStatusStopped) {
    writeRecord(reply, 200, record);
    return;
  }
  writeError(reply, 409, texts::kStopNotAllowed);
}

}  // namespace

void patchRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply) {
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
  writeOutcome(reply, 200,
               srv.store->change(record.ID, RecordPremise::any(),
                                 [&](deploymentRecord& r) { r.DeviceName = trimmed; }));
}

void cancelRecord(server& srv, const Request&, const deploymentRecord& record, Reply& reply) {
  if (!isActiveStatus(record.Status)) {
    writeRecord(reply, 200, record);
    return;
  }
  RecordStore& store = *srv.store;
  // Only the run of the attempt the user looked at is cancelled, and only
  // its job: a retry that began since is not this cancel's to end.
  const runHandle run = store.runOf(record.ID, record.StartedAt);
  if (run.cancel) run.cancel();

  // The host requests of a cancel do not depend on the client: one that
  // goes away must not leave a download running on the device. Each has its
  // own limit, so a hung job cancel still lets the process stop through.
  if (run.job && !run.job->JobID.empty() && !run.jobPath.empty()) {
    ContextPtr ctx = Context::WithTimeout(Context::Background(), srv.timings.cancelRequestLimit);
    srv.client
        ->postHost(ctx, hostpath::jobCancel(run.jobPath, run.job->JobID), nlohmann::json::object(),
                   record.UserID, /*wantResult=*/false)
        .status()
        .ignore();
  }
  // The model process is stopped only while the record is still in this
  // attempt: once a new one has begun, the process on the device is its.
  const std::optional<deploymentRecord> now = store.find(record.ID);
  if (now && now->StartedAt == record.StartedAt &&
      (inStartStages(record.Stage) || inStartStages(now->Stage))) {
    ContextPtr ctx = Context::WithTimeout(Context::Background(), srv.timings.cancelRequestLimit);
    stopModelProcess(srv, ctx, record).ignore();
  }

  const Timestamp at = nowUTC(store);
  // A run that ended in between keeps its outcome; a later attempt is left
  // alone. Either way the answer is the record as it stands.
  writeOutcome(reply, 200,
               store.change(record.ID, RecordPremise::attemptOf(record, kActiveStatuses),
                            [&](deploymentRecord& r) {
                              r.Status = kStatusCanceled;
                              r.Stage = "canceled";
                              r.Message = kCanceledMessage;
                              r.Error.clear();
                              r.FinishedAt = at;
                              addRecordLog(r, kCanceledMessage, at);
                            }));
}

void deleteRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply) {
  if (isActiveStatus(record.Status)) {
    Reply discarded = ioDiscardResponseWriter();
    cancelRecord(srv, req, record, discarded);
  }
  Status removed = srv.client->deleteHost(
      req.ctx, hostpath::service(record.SerialNumber, srv.profile.ServiceID), record.UserID);
  if (!removed.ok()) {
    writeError(reply, 502, std::string(texts::kDeleteFailed) + publicError(removed));
    return;
  }
  // The attempt the user asked to delete; one begun since (a new deployment
  // of the device reusing the record) stays with its run.
  Status saved;
  const ChangeOutcome gone = srv.store->remove(record.ID, RecordPremise::attemptOf(record), &saved);
  if (!gone.applied()) {
    if (gone.found()) {
      writeError(reply, 409, texts::kRecordChanged);
    } else {
      writeError(reply, 404, texts::kNoRecord);
    }
    return;
  }
  if (!saved.ok()) {
    writeError(reply, 500, saved.message());
    return;
  }
  reply.writeHeader(204);
}

void retryRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply) {
  restartRecord(srv, req, record, reply, kRetry);
}

void startRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply) {
  restartRecord(srv, req, record, reply, kStart);
}

void stopRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply) {
  if (record.Status != kStatusSucceeded) {
    refuseStop(reply, record);
    return;
  }
  if (Status s = stopModelProcess(srv, req.ctx, record); !s.ok()) {
    writeError(reply, 502, std::string(texts::kStopFailed) + publicError(s));
    return;
  }
  const Timestamp now = nowUTC(*srv.store);
  // A new deployment that reused the record during the stop has been told
  // 202; it is not swallowed by a "stopped" written over it.
  const ChangeOutcome stopped = srv.store->change(
      record.ID, RecordPremise::attemptOf(record, {kStatusSucceeded}), [&](deploymentRecord& r) {
        r.Status = kStatusStopped;
        r.Stage = "stopped";
        r.Message = texts::kStoppedMessage;
        r.Accessible = false;
        r.FinishedAt = now;
        addRecordLog(r, texts::kStoppedMessage, now);
      });
  if (stopped.found() && !stopped.applied()) {
    refuseStop(reply, *stopped.record);
    return;
  }
  writeOutcome(reply, 200, stopped);
}

void configForRecord(Reply& reply, const deploymentRecord& record) {
  if (record.Status != kStatusSucceeded && record.Status != kStatusStopped) {
    writeError(reply, 409, texts::kNotDeployedYet);
    return;
  }
  writeJSON(reply, 200, piAgentConfig(record));
}

}  // namespace loomcore

// The actions on one deployment record: rename, delete, cancel, retry,
// start, stop and the coding-agent configuration. Each works on the copy the
// lookup took and changes the stored record through updateRecord; host
// requests are made without the store's lock. Safe from any thread.
#include "service/deployment_actions.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

void writeRecord(Reply& reply, int status, const std::optional<deploymentRecord>& record) {
  if (!record) {
    // Deleted between the lookup and the change.
    writeError(reply, 404, kNoRecord);
    return;
  }
  writeJSON(reply, status, recordJSON(*record));
}

// The stop of this package's model process on the record's device.
Status stopModelProcess(server& srv, const ContextPtr& ctx, const deploymentRecord& record) {
  const nlohmann::json body{{"packageIds", {srv.profile.ServiceID}}};
  return srv.client->postHost(ctx, hostpath::processStop(record.SerialNumber), body, record.UserID,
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
};

constexpr restartKind kRetry{kStatusQueued, "重试部署，复用已下载文件", "重试请求格式无效"};
constexpr restartKind kStart{kStatusStarting, "检查已缓存的模型和运行镜像", "启动请求格式无效"};

// The common part of retry and start, after the status test: the optional
// confirmation body, the preflight, the new attempt and its run.
void restartRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply,
                   const restartKind& kind) {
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
  auto updated = updateRecord(store, record.ID, [&](deploymentRecord& r) {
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
  if (!updated) {
    writeError(reply, 404, kNoRecord);  // deleted since the lookup
    return;
  }
  Status started = startRun(srv, runRequest{record.ID, record.UserID, record.ModelProvider,
                                            checked->device, checked->confirmedIDs, updated->StartedAt});
  if (!started.ok()) {
    // Without a run the record would wait forever and keep the device busy;
    // it fails now, and the client hears why.
    finishRecord(srv, record.ID, updated->StartedAt, started);
    writeError(reply, 500, publicError(started));
    return;
  }
  writeRecord(reply, 202, updated);
}

}  // namespace

void patchRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply) {
  std::string name;
  if (!decodeBody(req, {stringField("deviceName", &name)}).ok()) {
    writeError(reply, 400, "记录修改请求无效");
    return;
  }
  const std::string trimmed(trimSpace(name));
  if (trimmed.empty() || codePoints(trimmed) > kMaxDeviceName) {
    writeError(reply, 400, "设备名称长度必须为 1 到 80 字");
    return;
  }
  writeRecord(reply, 200,
              updateRecord(*srv.store, record.ID, [&](deploymentRecord& r) { r.DeviceName = trimmed; }));
}

void cancelRecord(server& srv, const Request&, const deploymentRecord& record, Reply& reply) {
  if (!isActiveStatus(record.Status)) {
    writeRecord(reply, 200, record);
    return;
  }
  RecordStore& store = *srv.store;
  std::function<void()> cancelRun;
  std::optional<artifactJob> job;
  std::string jobPath;
  {
    std::lock_guard lock(store.mu);
    if (auto it = store.active.find(record.ID); it != store.active.end()) cancelRun = it->second;
    if (store.currentID == record.ID) {
      job = store.currentJob;
      jobPath = store.currentJobPath;
    }
  }
  if (cancelRun) cancelRun();

  // The host requests of a cancel do not depend on the client: one that
  // goes away must not leave a download running on the device. Each has its
  // own limit, so a hung job cancel still lets the process stop through.
  if (job && !job->JobID.empty() && !jobPath.empty()) {
    ContextPtr ctx = Context::WithTimeout(Context::Background(), srv.timings.cancelRequestLimit);
    srv.client
        ->postHost(ctx, hostpath::jobCancel(jobPath, job->JobID), nlohmann::json::object(), record.UserID,
                   /*wantResult=*/false)
        .status()
        .ignore();
  }
  if (inStartStages(record.Stage)) {
    ContextPtr ctx = Context::WithTimeout(Context::Background(), srv.timings.cancelRequestLimit);
    stopModelProcess(srv, ctx, record).ignore();
  }

  const Timestamp now = nowUTC(store);
  writeRecord(reply, 200, updateRecord(store, record.ID, [&](deploymentRecord& r) {
                // A run that ended in between keeps its outcome.
                if (!isActiveStatus(r.Status)) return;
                r.Status = kStatusCanceled;
                r.Stage = "canceled";
                r.Message = kCanceledMessage;
                r.Error.clear();
                r.FinishedAt = now;
                addRecordLog(r, kCanceledMessage, now);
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
    writeError(reply, 502, "删除模型服务失败: " + publicError(removed));
    return;
  }
  RecordStore& store = *srv.store;
  Status saved;
  {
    std::lock_guard lock(store.mu);
    store.records.erase(record.ID);
    store.active.erase(record.ID);
    saved = saveRecordsLocked(store);
  }
  if (!saved.ok()) {
    writeError(reply, 500, saved.message());
    return;
  }
  reply.writeHeader(204);
}

void retryRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply) {
  if (record.Status != kStatusFailed && record.Status != kStatusCanceled) {
    writeError(reply, 409, "只有失败或已取消的部署可以重试");
    return;
  }
  restartRecord(srv, req, record, reply, kRetry);
}

void startRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply) {
  if (record.Status == kStatusSucceeded || record.Status == kStatusStarting) {
    writeRecord(reply, 200, record);
    return;
  }
  if (record.Status != kStatusStopped) {
    writeError(reply, 409, "只有已停止的模型可以启动");
    return;
  }
  restartRecord(srv, req, record, reply, kStart);
}

void stopRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply) {
  if (record.Status == kStatusStopped) {
    writeRecord(reply, 200, record);
    return;
  }
  if (record.Status != kStatusSucceeded) {
    writeError(reply, 409, "只有已部署的模型可以停止");
    return;
  }
  if (Status s = stopModelProcess(srv, req.ctx, record); !s.ok()) {
    writeError(reply, 502, "停止模型失败: " + publicError(s));
    return;
  }
  const Timestamp now = nowUTC(*srv.store);
  constexpr std::string_view kStopped = "模型已停止，文件和部署记录已保留";
  writeRecord(reply, 200, updateRecord(*srv.store, record.ID, [&](deploymentRecord& r) {
                r.Status = kStatusStopped;
                r.Stage = "stopped";
                r.Message = kStopped;
                r.Accessible = false;
                r.FinishedAt = now;
                addRecordLog(r, kStopped, now);
              }));
}

void configForRecord(Reply& reply, const deploymentRecord& record) {
  if (record.Status != kStatusSucceeded && record.Status != kStatusStopped) {
    writeError(reply, 409, "模型尚未完成部署");
    return;
  }
  writeJSON(reply, 200, piAgentConfig(record));
}

}  // namespace loomcore

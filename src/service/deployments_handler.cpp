// /api/v1/deployments: the user's records (GET) and a deployment request for
// one to eight devices (POST), which passes every check before anything is
// queued. Host requests are made without the store's lock; the lock is held
// only to copy records and for the busy check. Safe from any thread.
#include <algorithm>
#include <mutex>
#include <set>

#include "core/identity.h"
#include "core/json_reply.h"
#include "core/redact.h"
#include "host/conflicts.h"
#include "host/deployment_request.h"
#include "host/devices.h"
#include "host/requirements.h"
#include "pipeline/runner.h"
#include "records/record_json.h"
#include "server/legacy_import.h"
#include "service/handlers.h"

namespace loomcore {
namespace {

constexpr std::size_t kMaxDevices = 8;

void listRecords(server& srv, const std::string& user, Reply& reply) {
  std::vector<deploymentRecord> mine;
  {
    std::lock_guard lock(srv.store->mu);
    for (const auto& [id, r] : srv.store->records) {
      if (r.UserID == user) mine.push_back(r);
    }
  }
  std::sort(mine.begin(), mine.end(),
            [](const deploymentRecord& a, const deploymentRecord& b) { return b.StartedAt < a.StartedAt; });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const deploymentRecord& r : mine) list.push_back(recordJSON(r));
  writeJSON(reply, 200, list);
}

// A device that passed its checks, with the other services found on it.
struct checkedDevice {
  hostDevice device;
  std::vector<std::string> ids;
};

void postDeployment(server& srv, const Request& req, const std::string& user, Reply& reply) {
  deploymentRequest body;
  if (!decodeDeploymentRequest(req.body, &body).ok()) {
    writeError(reply, 400, "部署请求格式无效");
    return;
  }
  auto choice = deploymentSettings(body);
  if (!choice.ok()) {
    writeError(reply, 400, choice.status().message());
    return;
  }
  std::vector<std::string> serials = body.SerialNumbers;
  if (serials.empty() && !body.SerialNumber.empty()) serials.push_back(body.SerialNumber);
  if (serials.empty() || serials.size() > kMaxDevices) {
    writeError(reply, 400, "请选择 1 到 8 台算力舱");
    return;
  }
  std::set<std::string> seen;
  for (const std::string& s : serials) {
    if (s.empty() || !seen.insert(s).second) {
      writeError(reply, 400, "算力舱列表含有空值或重复项");
      return;
    }
  }

  std::vector<checkedDevice> devices;
  std::set<std::string> allIDs;
  for (const std::string& serial : serials) {
    auto device = selectedDevice(*srv.client, req.ctx, user, serial);
    if (!device.ok()) {
      writeError(reply, 502, device.status().message());
      return;
    }
    auto ids = conflictingProcessIDs(*srv.client, req.ctx, user, device->SerialNumber, srv.profile.ServiceID);
    if (!ids.ok()) {
      writeError(reply, 502, "检查现有模型服务失败: " + publicError(ids.status()));
      return;
    }
    allIDs.insert(ids->begin(), ids->end());
    devices.push_back(checkedDevice{*device, std::move(ids).value()});
  }

  const std::vector<std::string> all(allIDs.begin(), allIDs.end());
  if (!all.empty() &&
      !(body.StopExisting && body.StopProtected && equalIDs(body.ProtectedProcessIDs, all))) {
    writeJSON(reply, 409, confirmStopAnswer(all, "所选算力舱已有其他模型服务；停止它们可能中断正在处理的请求"));
    return;
  }

  {
    std::lock_guard lock(srv.store->mu);
    for (const checkedDevice& d : devices) {
      for (const auto& [id, r] : srv.store->records) {
        if (r.UserID == user && r.SerialNumber == d.device.SerialNumber && isActiveStatus(r.Status)) {
          writeError(reply, 409, "所选算力舱已有正在进行的部署");
          return;
        }
      }
    }
  }

  nlohmann::ordered_json queued = nlohmann::ordered_json::array();
  for (const checkedDevice& d : devices) {
    auto record = queueRecord(srv, user, choice->hub, choice->contextLength, d.device, d.ids);
    if (!record.ok()) {
      writeError(reply, 409, record.status().message());
      return;
    }
    queued.push_back(recordJSON(*record));
  }
  nlohmann::ordered_json answer;
  answer["records"] = std::move(queued);
  writeJSON(reply, 202, answer);
}

}  // namespace

Handler handleDeployments(server& srv) {
  return [&srv](const Request& req, Reply& reply) {
    const std::string user = authenticatedUser(req);
    if (user.empty()) {
      writeError(reply, 401, kNeedUser);
      return;
    }
    migrateLegacyRecord(srv, req.ctx, user);
    if (req.method == "GET") {
      listRecords(srv, user, reply);
    } else if (req.method == "POST") {
      postDeployment(srv, req, user, reply);
    } else {
      reply.writeHeader(405);
    }
  };
}

}  // namespace loomcore

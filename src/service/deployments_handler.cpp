// /api/v1/deployments: the user's records (GET) and a deployment request for
// one to eight devices (POST), which passes every check before anything is
// queued. Host requests are made without the store's lock; records are read
// as copies and queued through the store. Safe from any thread.
#include <algorithm>
#include <set>

#include "core/identity.h"
#include "core/json_reply.h"
#include "core/package.h"
#include "core/redact.h"
#include "host/conflicts.h"
#include "host/devices.h"
#include "pipeline/legacy_import.h"
#include "pipeline/runner.h"
#include "records/record_json.h"
#include "service/deployment_request.h"
#include "service/handlers.h"
#include "service/requirements.h"
#include "service/texts.h"

namespace loomcore {
namespace {

// Latest first. The records' texts are the store's, kept from their last
// change: the page polls the list every second, and only the running
// record changes between two polls.
void listRecords(PipelineEnv& srv, const std::string& user, Reply& reply) {
  auto mine = srv.store->apiTextsOf(user);
  std::stable_sort(mine.begin(), mine.end(),
                   [](const auto& a, const auto& b) { return b.first < a.first; });
  std::size_t size = 3;
  for (const auto& [at, text] : mine) size += text->size() + 1;
  std::string body;
  body.reserve(size);
  body += '[';
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (i > 0) body += ',';
    body += *mine[i].second;
  }
  body += "]\n";
  writeEncodedJSON(reply, 200, std::move(body));
}

// A device that passed its checks, with the other services found on it.
struct CheckedDevice {
  hostDevice device;
  std::vector<std::string> ids;
};

// The serial numbers of the request, in its order: `serialNumbers`, or the
// one `serialNumber` when that list is empty. Empty after writing a 400.
std::vector<std::string> requestedSerials(const deploymentRequest& body, Reply& reply) {
  std::vector<std::string> serials = body.SerialNumbers;
  if (serials.empty() && !body.SerialNumber.empty()) serials.push_back(body.SerialNumber);
  if (serials.empty() || serials.size() > package::kMaxDevices) {
    writeError(reply, 400, texts::kDeviceCount);
    return {};
  }
  std::set<std::string> seen;
  for (const std::string& s : serials) {
    if (s.empty() || !seen.insert(s).second) {
      writeError(reply, 400, texts::kDeviceListInvalid);
      return {};
    }
  }
  return serials;
}

// Selects every device and finds the other services on each; false after
// writing a 502.
bool checkDevices(PipelineEnv& srv, const Request& req, const std::string& user,
                  const std::vector<std::string>& serials, std::vector<CheckedDevice>* devices,
                  Reply& reply) {
  for (const std::string& serial : serials) {
    auto device = selectedDevice(*srv.client, req.ctx, user, serial);
    if (!device.ok()) {
      // Redacted as every error of the deployment resources is; the device
      // list itself passes the host's text on.
      writeError(reply, 502, publicError(device.status()));
      return false;
    }
    auto ids = conflictingProcessIDs(*srv.client, req.ctx, user, device->SerialNumber,
                                     srv.profile.ServiceID);
    if (!ids.ok()) {
      writeError(reply, 502,
                 std::string(texts::kCheckServicesFailed) + ": " + publicError(ids.status()));
      return false;
    }
    devices->push_back(CheckedDevice{*device, std::move(ids).value()});
  }
  return true;
}

void postDeployment(PipelineEnv& srv, const Request& req, const std::string& user, Reply& reply) {
  deploymentRequest body;
  if (!decodeDeploymentRequest(req.body, &body).ok()) {
    writeError(reply, 400, texts::kBadDeploymentRequest);
    return;
  }
  auto choice = deploymentSettings(body);
  if (!choice.ok()) {
    writeError(reply, 400, choice.status().message());
    return;
  }
  const std::vector<std::string> serials = requestedSerials(body, reply);
  if (serials.empty()) return;
  std::vector<CheckedDevice> devices;
  if (!checkDevices(srv, req, user, serials, &devices, reply)) return;

  std::set<std::string> allIDs;
  for (const CheckedDevice& d : devices) allIDs.insert(d.ids.begin(), d.ids.end());
  const std::vector<std::string> all(allIDs.begin(), allIDs.end());
  if (!all.empty() &&
      !(body.StopExisting && body.StopProtected && equalIDs(body.ProtectedProcessIDs, all))) {
    writeJSON(reply, 409, confirmStopAnswer(all, texts::kOtherServicesOnSelected));
    return;
  }
  std::vector<std::string> selected;
  for (const CheckedDevice& d : devices) selected.push_back(d.device.SerialNumber);
  if (srv.store->anyActiveOn(user, selected)) {
    writeError(reply, 409, texts::kSelectedDeviceBusy);
    return;
  }
  if (srv.store->anyClaimedOn(user, selected)) {
    writeError(reply, 409, kDeviceOperationPending);
    return;
  }

  nlohmann::ordered_json queued = nlohmann::ordered_json::array();
  for (const CheckedDevice& d : devices) {
    auto record = queueRecord(srv, user, choice->hub, choice->contextLength, d.device, d.ids);
    if (!record.ok()) {
      writeError(reply, 409, publicError(record.status()));
      return;
    }
    queued.push_back(recordJSON(*record));
  }
  nlohmann::ordered_json answer;
  answer["records"] = std::move(queued);
  writeJSON(reply, 202, answer);
}

}  // namespace

Lane deploymentsLane(PipelineEnv& srv, const Request& req) {
  if (req.method == "POST") return Lane::kHost;
  if (req.method == "GET" && !srv.store->legacyImportPending()) return Lane::kInline;
  return Lane::kStore;
}

Handler handleDeployments(PipelineEnv& srv) {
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

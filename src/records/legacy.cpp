// The legacy status file and the import of a finished legacy deployment.
// The status is read and written only under `server::mu`; the import makes
// its host calls without it and checks again before adding the record.
#include "records/legacy.h"

#include <mutex>

#include "core/log.h"
#include "core/server.h"
#include "host/devices.h"
#include "host/host_json.h"
#include "records/record_json.h"
#include "records/store.h"

namespace loomcore {
namespace {

constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
constexpr std::int64_t kImportedConcurrency = 4;
constexpr std::int64_t kImportedContextLength = 312000;

bool hasRecordOnDevice(const server& srv, std::string_view serial, const std::string* userID) {
  for (const auto& [id, r] : srv.records) {
    if (r.SerialNumber == serial && (userID == nullptr || r.UserID == *userID)) return true;
  }
  return false;
}

// True when the process status answer lists the model service: a service id
// equal to `serviceID`, or `serviceID` followed by "-" and more.
Result<bool> serviceRuns(const nlohmann::json& answer, std::string_view serviceID) {
  nlohmann::json services;
  if (Status s = JsonMerge(answer, "process status").raw("services", &services).status(); !s.ok()) {
    return s;
  }
  if (services.is_null()) return false;
  if (!services.is_object()) {
    return Status::Error("host answer: services is " + jsonTypeName(services) + ", not an object");
  }
  for (const auto& [name, value] : services.items()) {
    if (name == serviceID) return true;
    if (name.size() > serviceID.size() && name.compare(0, serviceID.size(), serviceID) == 0 &&
        name[serviceID.size()] == '-') {
      return true;
    }
  }
  return false;
}

std::string importedProvider(const std::string& provider) {
  if (provider == "huggingface" || provider == "modelscope") return provider;
  return "modelscope";
}

}  // namespace

std::string statusPath(const server& srv) {
  if (srv.dataDir.empty() || srv.dataDir.back() == '/') return srv.dataDir + "deployment.json";
  return srv.dataDir + "/deployment.json";
}

nlohmann::ordered_json statusJSON(const deployStatus& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["state"] = status.State;
  j["message"] = status.Message;
  if (!status.Error.empty()) j["error"] = status.Error;
  if (!status.APIURL.empty()) j["apiUrl"] = status.APIURL;
  if (!status.SerialNumber.empty()) j["serialNumber"] = status.SerialNumber;
  if (!status.ModelProvider.empty()) j["modelProvider"] = status.ModelProvider;
  j["startedAt"] = status.StartedAt.format();
  j["finishedAt"] = status.FinishedAt.format();
  return j;
}

Status decodeStatus(const nlohmann::json& value, deployStatus* status) {
  if (value.is_null()) return Status::OK();
  if (!value.is_object()) return Status::Error("json: cannot decode into the deployment status");
  deployStatus next = *status;
  const std::pair<const char*, std::string*> strings[] = {
      {"state", &next.State},          {"message", &next.Message},
      {"error", &next.Error},          {"apiUrl", &next.APIURL},
      {"serialNumber", &next.SerialNumber}, {"modelProvider", &next.ModelProvider},
  };
  for (const auto& [name, out] : strings) {
    if (Status s = readStringMember(value, name, out); !s.ok()) return s;
  }
  if (Status s = readTimeMember(value, "startedAt", &next.StartedAt); !s.ok()) return s;
  if (Status s = readTimeMember(value, "finishedAt", &next.FinishedAt); !s.ok()) return s;
  *status = std::move(next);
  return Status::OK();
}

void loadStatus(server& srv) {
  auto text = srv.fs->readFile(statusPath(srv), nullptr);
  if (!text.ok()) return;
  auto parsed = parseJSONText(*text);
  std::lock_guard lock(srv.mu);
  deployStatus next = srv.status;
  Status s = parsed.ok() ? decodeStatus(*parsed, &next) : parsed.status();
  if (!s.ok()) {
    // The start-up values stay whole rather than half replaced.
    logLine("read status: " + s.message());
    return;
  }
  if (next.State == kLegacyStateDeploying) {
    next.State = kLegacyStateInterrupted;
    next.Message = kLegacyInterruptedMessage;
  }
  srv.status = std::move(next);
}

void saveStatusLocked(server& srv) {
  if (Status s = srv.fs->makeDirs(srv.dataDir, kDirMode); !s.ok()) {
    logLine("create status dir: " + s.message());
    return;
  }
  std::string text;
  try {
    text = statusJSON(srv.status).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return;
  }
  text += '\n';
  srv.fs->writeFileAtomic(statusPath(srv), text, kFileMode).ignore();
}

void migrateLegacyRecord(server& srv, const ContextPtr& ctx, std::string_view userID) {
  const std::string user(userID);
  deployStatus legacy;
  {
    std::lock_guard lock(srv.mu);
    legacy = srv.status;
    if (legacy.State != kLegacyStateSucceeded || legacy.SerialNumber.empty() ||
        legacy.APIURL.empty()) {
      return;
    }
    if (hasRecordOnDevice(srv, legacy.SerialNumber, &user)) return;
  }

  auto device = selectedDevice(srv, ctx, user, legacy.SerialNumber);
  if (!device.ok()) return;
  auto answer = srv.client->getHost(ctx, hostpath::processStatus(device->SerialNumber), user);
  if (!answer.ok()) return;
  auto runs = serviceRuns(*answer, srv.profile.ServiceID);
  if (!runs.ok()) return;
  auto id = newRecordID(srv);
  if (!id.ok()) return;

  const bool running = *runs;
  const std::string provider = importedProvider(legacy.ModelProvider);
  const Timestamp now = nowUTC(srv);
  deploymentRecord r;
  r.ID = *id;
  r.ModelName = kModelDisplayName;
  r.ModelVersion = kLegacyModelVersion;
  r.ModelID = srv.profile.ServedName;
  r.APIKey = srv.apiKey;
  r.SerialNumber = device->SerialNumber;
  r.DeviceName = device->Name;
  r.DeviceModel = device->Model;
  r.Mode = kModeLoomcore;
  r.Concurrency = r.MaxNumSeqs = r.MaxConcurrency = kImportedConcurrency;
  r.ContextLength = kImportedContextLength;
  r.ModelProvider = provider;
  r.Parameters = nlohmann::json{{"concurrency", kImportedConcurrency},
                                {"contextLength", kImportedContextLength},
                                {"modelProvider", provider}};
  r.Status = running ? kStatusSucceeded : kStatusStopped;
  r.Stage = running ? "ready" : "stopped";
  r.Message = running ? kLegacyImportedMessage : kLegacyImportedStoppedMessage;
  r.StartedAt = legacy.StartedAt.isZero() ? now : legacy.StartedAt;
  r.FinishedAt = legacy.FinishedAt;
  r.Progress = 100;
  r.PhaseProgress = 100;
  r.APIURL = legacy.APIURL;
  r.Accessible = running;
  r.PiAgentConfigPath = kPiAgentConfigPath;
  r.PiAgentConfigReady = true;
  r.UserID = user;
  addRecordLog(r, r.Message, now);

  std::lock_guard lock(srv.mu);
  // Another import, or a new deployment, may have taken the device meanwhile.
  if (hasRecordOnDevice(srv, r.SerialNumber, nullptr)) return;
  srv.records.emplace(r.ID, std::move(r));
  srv.status.State = kLegacyStateMigrated;
  saveStatusLocked(srv);
  saveRecordsLocked(srv).ignore();
}

}  // namespace loomcore

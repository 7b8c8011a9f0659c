// The import of a finished legacy deployment as an ordinary record. Host
// calls are made without the store's lock; the store checks the device again
// as it adds the record, so a device never gets two imported records however
// many requests import at once.
#include "pipeline/legacy_import.h"

#include "core/package.h"
#include "host/device_state.h"
#include "host/devices.h"
#include "records/legacy.h"
#include "records/store.h"

namespace loomcore {
namespace {

constexpr std::int64_t kImportedConcurrency = 4;
constexpr std::int64_t kImportedContextLength = 312000;

std::string importedProvider(const std::string& provider) {
  if (provider == "huggingface" || provider == "modelscope") return provider;
  return "modelscope";
}

}  // namespace

void migrateLegacyRecord(PipelineEnv& env, const ContextPtr& ctx, std::string_view userID) {
  RecordStore& store = *env.store;
  // Once the import is done (or there is none), every list stops here.
  if (!store.legacyImportPending()) return;
  const std::string user(userID);
  const deployStatus legacy = store.legacyStatus();
  if (legacy.State != kLegacyStateSucceeded || legacy.SerialNumber.empty() ||
      legacy.APIURL.empty()) {
    return;
  }
  for (const deploymentRecord& r : store.listOf(user)) {
    if (r.SerialNumber == legacy.SerialNumber) return;
  }

  auto device = selectedDevice(*env.client, ctx, user, legacy.SerialNumber);
  if (!device.ok()) return;
  auto runs = serviceRuns(*env.client, ctx, user, device->SerialNumber, env.profile.ServiceID);
  if (!runs.ok()) return;
  auto id = newRecordID(store);
  if (!id.ok()) return;

  const bool running = *runs;
  const std::string provider = importedProvider(legacy.ModelProvider);
  const Timestamp now = nowUTC(store);
  deploymentRecord r;
  r.ID = *id;
  r.ModelName = package::kModelDisplayName;
  r.ModelVersion = kLegacyModelVersion;
  r.ModelID = env.profile.ServedName;
  r.APIKey = env.apiKey;
  r.SerialNumber = device->SerialNumber;
  r.DeviceName = device->Name;
  r.DeviceModel = device->Model;
  r.Mode = package::kModeLoomcore;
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
  r.PiAgentConfigPath = package::kPiAgentConfigPath;
  r.PiAgentConfigReady = true;
  r.UserID = user;
  addRecordLog(r, r.Message, now);

  // Another import, or a new deployment, may have taken the device meanwhile;
  // the store checks again as it adds the record.
  store.importLegacy(std::move(r));
}

}  // namespace loomcore

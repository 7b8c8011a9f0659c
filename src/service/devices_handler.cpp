// GET /api/v1/devices: the user's devices as the model-host service lists
// them, with modelReady from the user's records. The host is asked without
// the store's lock; the user's records are searched in copies.
#include <string>
#include <vector>

#include "core/identity.h"
#include "core/json_reply.h"
#include "host/devices.h"
#include "pipeline/legacy_import.h"
#include "records/store.h"
#include "service/handlers.h"

namespace loomcore {
namespace {

// Sets modelReady on each device for which the user has a record in status
// "succeeded" or "stopped" (never clears it).
void markModelReady(RecordStore& store, std::string_view userID, std::vector<hostDevice>& devices) {
  const std::vector<deploymentRecord> mine = store.listOf(userID);
  for (hostDevice& d : devices) {
    for (const deploymentRecord& r : mine) {
      if (r.SerialNumber == d.SerialNumber &&
          (r.Status == kStatusSucceeded || r.Status == kStatusStopped)) {
        d.ModelReady = true;
        break;
      }
    }
  }
}

}  // namespace

Handler handleDevices(PipelineEnv& srv) {
  return [&srv](const Request& req, Reply& reply) {
    const std::string user = authenticatedUser(req);
    if (user.empty()) {
      writeError(reply, 401, kDevicesNeedUser);
      return;
    }
    auto devices = fetchDevices(*srv.client, req.ctx, user);
    if (!devices.ok()) {
      writeError(reply, 502, devices.status().message());
      return;
    }
    migrateLegacyRecord(srv, req.ctx, user);
    markModelReady(*srv.store, user, *devices);
    writeJSON(reply, 200, devicesJSON(*devices));
  };
}

}  // namespace loomcore

// What the store page asks of one device before a deployment: whether it can
// take the model now (`requirements`), and the confirmation rule for
// restarting a record on it (`preflight`). Both ask the model-host service
// through the HostService and keep no state: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/status.h"
#include "host/host_device.h"
#include "host/host_service.h"
#include "service/deployment_request.h"

namespace loomcore {

// The requirements answer of one device; never fails: device and service
// failures are reported in "resourceError", unredacted.
nlohmann::ordered_json requirements(HostService& host, const ContextPtr& ctx,
                                    std::string_view userID, std::string_view serial,
                                    std::int64_t contextLength, std::string_view ownServiceID);

// The 409 answer that asks the user to confirm stopping `ids`, with one
// reason text.
nlohmann::ordered_json confirmStopAnswer(const std::vector<std::string>& ids,
                                         std::string_view reason);

// The outcome of preflight: proceed (device and the confirmed list, empty
// when nothing conflicts) or blocked (the answer to send with 409).
struct PreflightOutcome {
  bool blocked = false;
  nlohmann::ordered_json blockedAnswer;
  hostDevice device;
  std::vector<std::string> confirmedIDs;
};

// Device selection, then the other services and the confirmation of `req`.
// Errors: the selection's, or "检查现有模型服务失败: <cause>" with the cause
// attached.
Result<PreflightOutcome> preflight(HostService& host, const ContextPtr& ctx,
                                   std::string_view userID, std::string_view serial,
                                   const deploymentRequest& req, std::string_view ownServiceID);

}  // namespace loomcore

// requirements and preflight over the model-host service. No state: safe
// from any thread.
#include "service/requirements.h"

#include "core/package.h"
#include "host/conflicts.h"
#include "host/devices.h"
#include "host/host_paths.h"
#include "service/texts.h"

namespace loomcore {

// Fills one answer step by step and returns early, so a key that is absent means its step was not
// reached or found nothing. contextLength is only echoed; it is not compared with the resources
// here.
nlohmann::ordered_json requirements(HostService& host, const ContextPtr& ctx,
                                    std::string_view userID, std::string_view serial,
                                    std::int64_t contextLength, std::string_view ownServiceID) {
  nlohmann::ordered_json answer;
  answer["online"] = false;
  answer["maxConcurrency"] = package::kConcurrency;
  answer["contextLength"] = contextLength;
  answer["safeReserveBytes"] = kSafeReserveBytes;

  auto device = selectedDevice(host, ctx, userID, serial);
  if (!device.ok()) {
    answer["resourceError"] = device.status().message();
    return answer;
  }
  answer["online"] = true;

  auto resources = host.getHost(ctx, hostpath::deviceResources(device->SerialNumber), userID);
  // A reply that is not an object becomes an error here, so it takes the same branch as a failed
  // read and "resources", when present, is an object.
  if (resources.ok() && !resources->is_object()) {
    resources = Status::Error("host answer: resources is not an object");
  }
  if (resources.ok()) {
    answer["resources"] = nlohmann::ordered_json(*resources);
  } else {
    // No return here: the conflict check still runs without resource figures. If that check fails
    // too, its text replaces this one.
    answer["resourceError"] =
        std::string(texts::kResourcesUnreadable) + resources.status().message();
  }

  auto ids = conflictingProcessIDs(host, ctx, userID, device->SerialNumber, ownServiceID);
  if (!ids.ok()) {
    answer["resourceError"] = std::string(texts::kServicesUncheckable) + ids.status().message();
    return answer;
  }
  // With no conflict, "blocked" and "requiresStop" are left out rather than set to false.
  if (ids->empty()) return answer;
  answer["requiresStop"] = true;
  answer["blocked"] = true;
  answer["requiresConfirmation"] = true;
  // The braces make a JSON array of one string, not a plain string.
  answer["reasons"] = {std::string(texts::kOtherServicesReason)};
  answer["blockReasons"] = {std::string(texts::kOtherServicesReason)};
  answer["protectedProcessIds"] = *ids;
  return answer;
}

nlohmann::ordered_json confirmStopAnswer(const std::vector<std::string>& ids,
                                         std::string_view reason) {
  nlohmann::ordered_json answer;
  answer["error"] = std::string(texts::kConfirmStopError);
  answer["blocked"] = true;
  answer["requiresStop"] = true;
  answer["requiresConfirmation"] = true;
  answer["protectedProcessIds"] = ids;
  answer["blockReasons"] = {std::string(reason)};
  return answer;
}

Result<PreflightOutcome> preflight(HostService& host, const ContextPtr& ctx,
                                   std::string_view userID, std::string_view serial,
                                   const deploymentRequest& req, std::string_view ownServiceID) {
  auto device = selectedDevice(host, ctx, userID, serial);
  if (!device.ok()) return device.status();
  auto ids = conflictingProcessIDs(host, ctx, userID, device->SerialNumber, ownServiceID);
  // A service list that cannot be read ends in an error, never in "no conflicts".
  if (!ids.ok()) return Status::Wrap(texts::kCheckServicesFailed, ids.status());

  PreflightOutcome out;
  // Consent covers only the list the user saw: if ["a"] was confirmed and ["a", "b"] now
  // conflicts, the request is blocked again with the new list. With no conflict the flags are not
  // looked at.
  if (ids->empty() ||
      (req.StopExisting && req.StopProtected && equalIDs(*ids, req.ProtectedProcessIDs))) {
    out.device = *device;
    out.confirmedIDs = *ids;
    return out;
  }
  // device and confirmedIDs stay default here, so read blocked first.
  out.blocked = true;
  out.blockedAnswer = confirmStopAnswer(*ids, texts::kOtherServicesReason);
  return out;
}

}  // namespace loomcore

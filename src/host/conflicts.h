// The other model services on a device: reading them from the device's
// process status, and comparing the list the user confirmed with the list
// found. Host calls are made through the HostService; pure otherwise and safe
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/status.h"
#include "host/host_service.h"

namespace loomcore {

// The conflicting package ids of a process status answer: the member names
// of "services", then the "pkgId" of each "ollamaPs" entry, trimmed; without
// the empty ones, `ownServiceID` and ids starting with it and "-", ids
// holding CR, LF or NUL, and ids naming infrastructure ("traefik", "caddy",
// "postgres", "agent", "serviceforward", "service-forward", "network",
// "monitor", in any case). Distinct, in ascending byte order.
Result<std::vector<std::string>> conflictingIDsOf(const nlohmann::json& processStatus,
                                                  std::string_view ownServiceID);

// The conflicting ids on the device, asked of the model-host service; its
// error is returned unchanged.
Result<std::vector<std::string>> conflictingProcessIDs(HostService& host, const ContextPtr& ctx,
                                                       std::string_view userID,
                                                       std::string_view serial,
                                                       std::string_view ownServiceID);

// True when both lists hold the same strings the same number of times, in
// any order; exact comparison.
bool equalIDs(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace loomcore

// Reading what a device runs, for the requests whose outcome the service did
// not hear: a state-changing request that ended without the host's answer
// (cut, timed out, transport error) may or may not have been carried out, so
// the device is read before the record is written. Nothing state-changing
// is ever sent here. Host calls go through the HostService; pure otherwise
// and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/status.h"
#include "host/host_service.h"

namespace loomcore {

// Whether a failed host request may have been carried out all the same: it
// ended without an answer of the host (a non-2xx answer keeps its HTTP
// status, Status::httpStatus, and means the host refused it).
bool outcomeUnknown(const Status& s);

// Whether a process status answer lists the service among "services": a
// service id equal to `serviceID`, or `serviceID` followed by "-" and more.
Result<bool> processStatusLists(const nlohmann::json& answer, std::string_view serviceID);

// Whether the device runs the service `serviceID`: its process status lists
// it (processStatusLists).
Result<bool> serviceRuns(HostService& host, const ContextPtr& ctx, std::string_view userID,
                         std::string_view serial, std::string_view serviceID);

// The service's start as services/progress reports it: "running",
// "starting" (also its inner stages), "failed", "stopped", or "absent" when
// the host answers 404 (no such service on the device).
Result<std::string> serviceStage(HostService& host, const ContextPtr& ctx, std::string_view userID,
                                 std::string_view serial, std::string_view serviceID);

}  // namespace loomcore

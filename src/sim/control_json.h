// The JSON of the simulator's control API: faults read from and written as
// the objects the control calls take and answer, holds, logged requests and
// devices written as JSON. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/status.h"
#include "sim/vocabulary.h"

namespace loomcore::sim {

// {"endpoint": "artifacts/upload", "kind": "status", "status": 500, ...}:
// the endpoint (by endpointName) and the fault; members that do not belong
// to the kind, unknown members and values out of range are refused with a
// message naming them. "replace" is read by the caller.
Result<ActiveFault> faultFromJSON(const nlohmann::json& j);
// The same shape back, with the fault's count and startingAt as they stand.
nlohmann::json faultToJSON(const ActiveFault& f);

nlohmann::json holdToJSON(const HoldInfo& h);

// The body as JSON when it is JSON, else as text; uploads as their file
// name, byte count and text fields.
nlohmann::json requestToJSON(const ReceivedRequest& r);

nlohmann::json deviceToJSON(const Device& d);

// RFC 3339 in UTC, with milliseconds.
std::string formatTime(std::chrono::system_clock::time_point t);

}  // namespace loomcore::sim

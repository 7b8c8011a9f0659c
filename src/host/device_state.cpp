// Reads of a device's services after a request whose answer was lost.
#include "host/device_state.h"

#include <nlohmann/json.hpp>

#include "core/json_members.h"
#include "core/text.h"
#include "host/host_paths.h"

namespace loomcore {

// Only the missing HTTP status counts: a 404 or 500 gives false, a timeout without one gives true.
bool outcomeUnknown(const Status& s) { return !s.ok() && s.httpStatus() == 0; }

Result<bool> processStatusLists(const nlohmann::json& answer, std::string_view serviceID) {
  nlohmann::json services;
  if (Status s = JsonMembers(answer, JsonWording::kHostAnswer, "process status")
                     .raw("services", &services)
                     .status();
      !s.ok()) {
    return s;
  }
  // A null here means nothing is listed, while any other non-object is an error, so a malformed
  // answer is not taken for a stopped service.
  if (services.is_null()) return false;
  if (!services.is_object()) {
    return Status::Error("host answer: services is " + jsonTypeName(services) + ", not an object");
  }
  for (const auto& [name, value] : services.items()) {
    if (name == serviceID) return true;
    // The strict size test keeps the index of the "-" in range. With "llama", the name "llama-2"
    // matches but "llama2" does not.
    if (name.size() > serviceID.size() && name.compare(0, serviceID.size(), serviceID) == 0 &&
        name[serviceID.size()] == '-') {
      return true;
    }
  }
  return false;
}

Result<bool> serviceRuns(HostService& host, const ContextPtr& ctx, std::string_view userID,
                         std::string_view serial, std::string_view serviceID) {
  Result<nlohmann::json> answer = host.getHost(ctx, hostpath::processStatus(serial), userID);
  if (!answer.ok()) return answer.status();
  return processStatusLists(*answer, serviceID);
}

Result<std::string> serviceStage(HostService& host, const ContextPtr& ctx, std::string_view userID,
                                 std::string_view serial, std::string_view serviceID) {
  Result<nlohmann::json> answer =
      host.getHost(ctx, hostpath::servicesProgress(serial, serviceID), userID);
  if (!answer.ok()) {
    // Other failures stay errors, so an unreachable host is not reported as an absent service.
    if (answer.status().isNotFound()) return std::string("absent");
    return answer.status();
  }
  // On an answer that is not an object, find yields end(), which leads to the error below.
  const auto stage = answer->find("stage");
  const auto status = answer->find("status");
  const std::string st =
      status != answer->end() && status->is_string() ? asciiLower(status->get<std::string>()) : "";
  const std::string sg =
      stage != answer->end() && stage->is_string() ? asciiLower(stage->get<std::string>()) : "";
  // The word order sets precedence across both fields: "running" in either one wins over "failed"
  // in the other.
  for (const std::string_view word : {"running", "failed", "stopped"}) {
    if (st == word || sg == word) return std::string(word);
  }
  if (st.empty() && sg.empty()) return Status::Error("service progress: no stage or status");
  // Unrecognised text in either field, such as "pulling", counts as still starting.
  return std::string("starting");
}

}  // namespace loomcore

// /api/v1/deployments/{id}[/{action}]: one deployment record of the calling
// user and the actions on it. The methods and actions are tables, like the
// route table; the actions themselves are in deployment_actions.cpp. Safe
// from any thread: the lookup takes a copy under the store's lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity.h"
#include "core/json_reply.h"
#include "records/record_json.h"
#include "records/store.h"
#include "service/deployment_actions.h"
#include "service/handlers.h"

namespace loomcore {
namespace {

constexpr std::string_view kItemPrefix = "/api/v1/deployments/";

void showRecord(PipelineEnv&, const Request&, const deploymentRecord& record, Reply& reply) {
  writeJSON(reply, 200, recordJSON(record));
}

void showAgentConfig(PipelineEnv&, const Request&, const deploymentRecord& record, Reply& reply) {
  configForRecord(reply, record);
}

// The record itself, by method, with the lane each runs in: those that only
// read or change the store never queue behind requests that wait on the
// host.
struct ItemMethod {
  std::string_view method;
  RecordAction act;
  Lane lane;
};
constexpr ItemMethod kItemMethods[] = {
    {"GET", &showRecord, Lane::kInline},
    {"PATCH", &patchRecord, Lane::kStore},
    {"DELETE", &deleteRecord, Lane::kHost},
};

// The actions below a record, by name and method. A cancel decides in the
// store; its host requests have limits of their own.
struct ActionRoute {
  std::string_view name;
  std::string_view method;
  RecordAction act;
  Lane lane;
};
constexpr ActionRoute kActions[] = {
    {"pi-agent-config", "GET", &showAgentConfig, Lane::kStore},
    {"retry", "POST", &retryRecord, Lane::kHost},
    {"start", "POST", &startRecord, Lane::kHost},
    {"cancel", "POST", &cancelRecord, Lane::kStore},
    {"stop", "POST", &stopRecord, Lane::kHost},
};

// The parts after the prefix, without the slashes at both ends: the record
// id and, optionally, the action. Empty when there is nothing after it.
std::vector<std::string_view> pathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.starts_with(kItemPrefix)) return parts;
  path.remove_prefix(kItemPrefix.size());
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return parts;
  for (;;) {
    const std::size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

void dispatch(PipelineEnv& srv, const Request& req, const deploymentRecord& record,
              std::string_view action, Reply& reply) {
  if (action.empty()) {
    for (const ItemMethod& m : kItemMethods) {
      if (m.method == req.method) return m.act(srv, req, record, reply);
    }
    reply.writeHeader(405);
    return;
  }
  for (const ActionRoute& a : kActions) {
    if (a.name == action && a.method == req.method) return a.act(srv, req, record, reply);
  }
  if (req.method != "POST") {
    reply.writeHeader(405);
    return;
  }
  writeError(reply, 404, texts::kNoAction);
}

}  // namespace

Lane deploymentLane(PipelineEnv&, const Request& req) {
  const std::vector<std::string_view> parts = pathParts(req.path);
  if (parts.size() == 1) {
    for (const ItemMethod& m : kItemMethods) {
      if (m.method == req.method) return m.lane;
    }
  } else if (parts.size() == 2) {
    for (const ActionRoute& a : kActions) {
      if (a.name == parts[1] && a.method == req.method) return a.lane;
    }
  }
  return Lane::kStore;  // a refusal: 404 or 405 from the store's lookup at most
}

Handler handleDeployment(PipelineEnv& srv) {
  return [&srv](const Request& req, Reply& reply) {
    const std::string user = authenticatedUser(req);
    if (user.empty()) {
      writeError(reply, 401, kNeedUser);
      return;
    }
    const std::vector<std::string_view> parts = pathParts(req.path);
    if (parts.empty() || parts.size() > 2 || parts[0].empty()) {
      writeError(reply, 404, texts::kNoRecord);
      return;
    }
    // Another user's record is as absent as one that never was.
    const std::optional<deploymentRecord> record = getRecord(*srv.store, parts[0], user);
    if (!record) {
      writeError(reply, 404, texts::kNoRecord);
      return;
    }
    dispatch(srv, req, *record, parts.size() == 2 ? parts[1] : std::string_view(), reply);
  };
}

}  // namespace loomcore

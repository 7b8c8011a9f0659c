// The legacy single-deployment status (deployment.json of the earlier
// version of this service): loading it at start-up, saving it, and importing
// a finished legacy deployment as an ordinary record the first time its user
// asks for devices or deployments.
//
// The status lives in `server::status` under `server::mu`. loadStatus runs
// once at start-up, alone. migrateLegacyRecord may run from many requests at
// once: it makes its host calls without `mu` and checks again under `mu`
// before it adds the record, so a device never gets two imported records.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/status.h"
#include "records/legacy_status.h"

namespace loomcore {

struct server;

inline constexpr std::string_view kLegacyStateNotDeployed = "not_deployed";
inline constexpr std::string_view kLegacyStateDeploying = "deploying";
inline constexpr std::string_view kLegacyStateInterrupted = "interrupted";
inline constexpr std::string_view kLegacyStateSucceeded = "succeeded";
inline constexpr std::string_view kLegacyStateMigrated = "migrated";
inline constexpr std::string_view kLegacyInterruptedMessage = "控制服务重启；请核对模型 API 状态";
inline constexpr std::string_view kLegacyImportedMessage = "已导入旧版部署记录";
inline constexpr std::string_view kLegacyImportedStoppedMessage =
    "已导入旧版部署记录；模型服务当前未运行";
inline constexpr std::string_view kLegacyModelVersion = "0.1.7";

// dataDir joined with "deployment.json".
std::string statusPath(const server& srv);

// The file form of the status: members in order, the optional ones left out
// when empty, both times always written.
nlohmann::ordered_json statusJSON(const deployStatus& status);
// Members present in `value` replace those of `status`; missing ones stay.
// On error `status` is unchanged.
Status decodeStatus(const nlohmann::json& value, deployStatus* status);

// Fills `server::status` from deployment.json. A missing or unreadable file
// keeps the start-up values silently; an undecodable one is logged
// ("read status: ...") and also keeps them. A deployment that was running is
// marked interrupted (in memory only). Never fails.
void loadStatus(server& srv);

// Writes the status to deployment.json; the caller holds `mu`. Failures are
// logged ("create status dir: ...") or dropped.
void saveStatusLocked(server& srv);

// Turns a finished legacy deployment into a record of `userID` when its
// device is this user's, usable, and has no record yet. Every failure ends the
// import silently; a later request tries again.
void migrateLegacyRecord(server& srv, const ContextPtr& ctx, std::string_view userID);

}  // namespace loomcore

// The legacy single-deployment status (deployment.json of the earlier
// version of this service): its file form, loading it at start-up and saving
// it. The import of a finished legacy deployment as a record lives with the
// server, which can ask the model-host service.
//
// The status lives in the record store, under its lock; the store writes
// the file (with the form given here) when an import marks it migrated.
// loadStatus runs once at start-up, alone.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/status.h"
#include "records/legacy_status.h"
#include "records/store.h"
#include "records/texts.h"  // the import and interruption messages

namespace loomcore {

inline constexpr std::string_view kLegacyStateNotDeployed = "not_deployed";
inline constexpr std::string_view kLegacyStateDeploying = "deploying";
inline constexpr std::string_view kLegacyStateInterrupted = "interrupted";
inline constexpr std::string_view kLegacyStateSucceeded = "succeeded";
inline constexpr std::string_view kLegacyStateMigrated = "migrated";
inline constexpr std::string_view kLegacyModelVersion = "0.1.7";

// dataDir joined with "deployment.json".
std::string statusPath(const RecordStore& store);

// The file form of the status: members in order, the optional ones left out
// when empty, both times always written.
nlohmann::ordered_json statusJSON(const deployStatus& status);
// Members present in `value` replace those of `status`; missing ones stay.
// On error `status` is unchanged.
Status decodeStatus(const nlohmann::json& value, deployStatus* status);

// Fills the store's legacy status from deployment.json. A missing or unreadable file
// keeps the start-up values silently; an undecodable one is logged
// ("read status: ...") and also keeps them. A deployment that was running is
// marked interrupted (in memory only). Never fails.
void loadStatus(RecordStore& store);

}  // namespace loomcore

// migrateLegacyRecord: turns the finished deployment of the earlier version
// of this service (the legacy status) into an ordinary record the first time
// its user asks for devices or deployments.
//
// May run from many requests at once: it asks the model-host service without
// holding the store's lock, and the store checks the device again as it adds
// the record, so a device never gets two imported records.
#pragma once

#include <string_view>

#include "core/context.h"
#include "pipeline/pipeline_env.h"

namespace loomcore {

// Imports the legacy deployment as a record of `userID` when its device is
// this user's, usable, and has no record yet. Every failure ends the import
// silently; a later request tries again.
void migrateLegacyRecord(PipelineEnv& env, const ContextPtr& ctx, std::string_view userID);

}  // namespace loomcore

// The coding agent "pi"'s provider entry for a finished deployment: the
// path where the agent keeps its model providers and the provider that
// points it at the record's model API. A pure function of the record; it
// writes no file. Safe from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "records/record.h"

namespace loomcore {

// The provider id under which every deployment appears to the agent.
inline constexpr std::string_view kPiProviderID = "pellix-3-8-brisknova-loomcore";

// {"config": {"providers": {kPiProviderID: provider}}, "path": ...} from the
// record's apiUrl, apiKey, modelId and contextLength; members of every object
// in alphabetical order. Whether the record may have one is the caller's
// decision.
nlohmann::ordered_json piAgentConfig(const deploymentRecord& record);

}  // namespace loomcore

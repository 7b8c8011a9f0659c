// serviceRoutes: the service's route table over the service's one `PipelineEnv`, built once
// at start-up and then only read.
#pragma once

#include <vector>

#include "core/router.h"
#include "pipeline/pipeline_env.h"

namespace loomcore {

std::vector<Route> serviceRoutes(PipelineEnv& srv);

}  // namespace loomcore

// serviceRoutes: the service's route table over the service's one `pipelineEnv`, built once
// at start-up and then only read.
#pragma once

#include <vector>

#include "core/router.h"
#include "pipeline/pipeline_env.h"

namespace loomcore {

std::vector<Route> serviceRoutes(pipelineEnv& srv);

}  // namespace loomcore

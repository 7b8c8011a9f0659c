// serviceRoutes: the service's route table over the one `server`, built once
// at start-up and then only read.
#pragma once

#include <vector>

#include "core/router.h"
#include "server/server.h"

namespace loomcore {

std::vector<Route> serviceRoutes(server& srv);

}  // namespace loomcore

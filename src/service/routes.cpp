// The route table as data: each pattern with the factory of its handler. The
// handlers are made once, here, over the one server, which outlives them.
#include "service/routes.h"

#include <string_view>

#include "service/handlers.h"

namespace loomcore {
namespace {

struct ServiceRoute {
  std::string_view pattern;  // a trailing "/" makes it a prefix pattern
  HandlerFactory make;
};

constexpr ServiceRoute kRoutes[] = {
    {"/api/v1/health", &handleHealth},
    {"/api/v1/profile", &handleProfile},
    {"/api/v1/model-manifest", &handleModelManifest},
    {"/api/v1/distribution", &handleDistribution},
    {"/api/v1/descriptor", &handleDescriptor},
    {"/api/v1/devices", &handleDevices},
    {"/api/v1/deployments/requirements", &handleRequirements},
    {"/api/v1/deployments", &handleDeployments},
    {"/api/v1/deployments/", &handleDeployment},
    {"/", &handleIndex},
};

}  // namespace

std::vector<Route> serviceRoutes(server& srv) {
  std::vector<Route> routes;
  routes.reserve(std::size(kRoutes));
  for (const ServiceRoute& r : kRoutes)
    routes.push_back(Route{std::string(r.pattern), r.make(srv)});
  return routes;
}

}  // namespace loomcore

// The route table as data: each pattern with the factory of its handler. The
// handlers are made once, here, over the one server, which outlives them.
#include "service/routes.h"

#include <string_view>

#include "service/handlers.h"

namespace loomcore {
namespace {

// Whether a handler may wait: those that answer from start-up data never
// wait and are answered on the I/O threads; those that may wait run on a
// worker pool, the store's for a request that only touches the records, the
// host's for one that may wait on the model-host service (`lane`; none:
// always the host's).
enum class Waits { kNever, kMay };

struct ServiceRoute {
  std::string_view pattern;  // a trailing "/" makes it a prefix pattern
  HandlerFactory make;
  Waits waits;
  Lane (*lane)(PipelineEnv&, const Request&) = nullptr;
};

constexpr ServiceRoute kRoutes[] = {
    {"/api/v1/health", &handleHealth, Waits::kNever},
    {"/api/v1/profile", &handleProfile, Waits::kNever},
    {"/api/v1/model-manifest", &handleModelManifest, Waits::kNever},
    {"/api/v1/distribution", &handleDistribution, Waits::kNever},
    {"/api/v1/descriptor", &handleDescriptor, Waits::kNever},
    {"/api/v1/devices", &handleDevices, Waits::kMay},
    {"/api/v1/deployments/requirements", &handleRequirements, Waits::kMay},
    {"/api/v1/deployments", &handleDeployments, Waits::kMay, &deploymentsLane},
    {"/api/v1/deployments/", &handleDeployment, Waits::kMay, &deploymentLane},
    {"/", &handleIndex, Waits::kNever},
};

}  // namespace

std::vector<Route> serviceRoutes(PipelineEnv& srv) {
  std::vector<Route> routes;
  routes.reserve(std::size(kRoutes));
  for (const ServiceRoute& r : kRoutes) {
    std::function<Lane(const Request&)> lane;
    if (r.lane != nullptr) {
      lane = [&srv, of = r.lane](const Request& req) { return of(srv, req); };
    }
    routes.push_back(Route{std::string(r.pattern), r.make(srv), r.waits == Waits::kNever, lane});
  }
  return routes;
}

}  // namespace loomcore

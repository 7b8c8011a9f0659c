// serviceRoutes: the service's route table over the one `server`. Built once
// at start-up; the handlers hold a reference to the server, which outlives
// them, and only read its start-up fields or lock `mu` themselves.
#include "catalogue/descriptor.h"
#include "core/resources.h"
#include "core/router.h"
#include "core/server.h"
#include "host/devices.h"

namespace loomcore {

std::vector<Route> serviceRoutes(server& srv) {
  return {
      {"/api/v1/health", healthHandler(srv.profile.Package)},
      {"/api/v1/profile", pinnedDocumentHandler(srv.docs.profile)},
      {"/api/v1/model-manifest", pinnedDocumentHandler(srv.docs.modelManifest)},
      {"/api/v1/distribution", pinnedDocumentHandler(srv.docs.distribution)},
      {"/api/v1/descriptor", [&srv](const Request& req, Reply& reply) { handleDescriptor(srv, req, reply); }},
      {"/api/v1/devices", handleDevices(srv)},
      {"/", indexHandler(srv.docs.landingPage)},
  };
}

}  // namespace loomcore

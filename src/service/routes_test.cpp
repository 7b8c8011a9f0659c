// Tests of the service's route table: which handler each path reaches.
#include <memory>

#include <gtest/gtest.h>

#include "core/router.h"
#include "core/test_request.h"
#include "server/server.h"
#include "service/routes.h"
#include "service/startup.h"

namespace loomcore {
namespace {

// The factories read srv.docs and srv.profile while the table is being built, so both are filled
// before the Router is made.
TEST(ServiceRoutes, PathsReachTheirHandlers) {
  auto srv = std::make_unique<server>();
  srv->docs = builtinDocuments();
  ASSERT_TRUE(checkPinnedDocuments(srv->docs, &srv->profile, &srv->distribution).ok());
  Router router(serviceRoutes(*srv));
  // Each pair is a request path and the pattern expected to win. An exact pattern beats a prefix:
  // "/api/v1/deployments/requirements" has its own route, but with a slash added it falls to
  // "/api/v1/deployments/".
  const std::pair<const char*, const char*> cases[] = {
      {"/api/v1/health", "/api/v1/health"},
      {"/api/v1/profile", "/api/v1/profile"},
      {"/api/v1/model-manifest", "/api/v1/model-manifest"},
      {"/api/v1/distribution", "/api/v1/distribution"},
      {"/api/v1/descriptor", "/api/v1/descriptor"},
      {"/api/v1/descriptor/", "/"},
      {"/api/v1/deployments", "/api/v1/deployments"},
      {"/api/v1/deployments/requirements", "/api/v1/deployments/requirements"},
      {"/api/v1/deployments/", "/api/v1/deployments/"},
      {"/api/v1/deployments/abc/retry", "/api/v1/deployments/"},
      {"/api/v1/deployments/requirements/", "/api/v1/deployments/"},
      {"/", "/"},
      {"/anything", "/"},
  };
  for (const auto& [path, pattern] : cases) EXPECT_EQ(router.match(path), pattern) << path;

  // The descriptor is answered from start-up data, so it can be served here although this server
  // has no host client or record store.
  Reply reply;
  router.route(testing::makeRequest("GET", "/api/v1/descriptor"), reply);
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.starts_with("{\"artifacts\":")) << reply.body.substr(0, 80);
}

}  // namespace
}  // namespace loomcore

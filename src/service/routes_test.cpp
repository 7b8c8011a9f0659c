// Tests of the service's route table: which handler each path reaches.
#include <memory>

#include <gtest/gtest.h>

#include "core/router.h"
#include "core/test_request.h"
#include "pipeline/pipeline_env.h"
#include "records/legacy.h"
#include "records/test_store.h"
#include "service/routes.h"
#include "service/startup.h"

namespace loomcore {
namespace {

TEST(ServiceRoutes, PathsReachTheirHandlers) {
  auto srv = std::make_unique<PipelineEnv>();
  srv->docs = builtinDocuments();
  // Fills srv's profile and distribution as well as checking the documents, so both records are in
  // place before the table is built over srv.
  ASSERT_TRUE(checkPinnedDocuments(srv->docs, &srv->profile, &srv->distribution).ok());
  Router router(serviceRoutes(*srv));
  // Each pair is a requested path and the pattern expected to win. A pattern ending in a slash
  // also takes what lies under it, and the longer match wins: /api/v1/deployments/requirements/
  // has no pattern of its own, so /api/v1/deployments/ gets it, while /api/v1/descriptor/ falls
  // through to / because the descriptor pattern has no trailing slash.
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

  Reply reply;
  // Runs the handler directly, with no listener, lane or cross-origin wrapper in between.
  router.route(testing::makeRequest("GET", "/api/v1/descriptor"), reply);
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.starts_with("{\"artifacts\":")) << reply.body.substr(0, 80);
}

// Which requests take which lane: those that only read or change the
// records never queue behind those that may wait on the host.
TEST(ServiceRoutes, EachRequestTakesItsLane) {
  auto srv = std::make_unique<PipelineEnv>();
  srv->docs = builtinDocuments();
  ASSERT_TRUE(checkPinnedDocuments(srv->docs, &srv->profile, &srv->distribution).ok());
  testing::TestStore records;
  // The lane of the deployment list depends on the store's legacy status, as the next test shows,
  // so the lanes are asked over a store with no legacy import pending.
  srv->store = std::move(records.store);
  Router router(serviceRoutes(*srv));
  // The method counts as well as the path: for one record GET is inline, PATCH takes the store
  // lane and DELETE the host lane. An unknown action name gets the store lane, so it does not
  // queue with requests that wait on the host.
  const struct {
    const char* method;
    const char* path;
    Lane lane;
  } cases[] = {
      {"GET", "/api/v1/health", Lane::kInline},
      {"GET", "/api/v1/descriptor", Lane::kInline},
      {"GET", "/api/v1/devices", Lane::kHost},
      {"GET", "/api/v1/deployments/requirements", Lane::kHost},
      {"GET", "/api/v1/deployments", Lane::kInline},
      {"POST", "/api/v1/deployments", Lane::kHost},
      {"GET", "/api/v1/deployments/abc", Lane::kInline},
      {"PATCH", "/api/v1/deployments/abc", Lane::kStore},
      {"DELETE", "/api/v1/deployments/abc", Lane::kHost},
      {"POST", "/api/v1/deployments/abc/cancel", Lane::kStore},
      {"GET", "/api/v1/deployments/abc/pi-agent-config", Lane::kStore},
      {"POST", "/api/v1/deployments/abc/retry", Lane::kHost},
      {"POST", "/api/v1/deployments/abc/start", Lane::kHost},
      {"POST", "/api/v1/deployments/abc/stop", Lane::kHost},
      {"POST", "/api/v1/deployments/abc/unknown", Lane::kStore},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router.lane(testing::makeRequest(c.method, c.path)), c.lane)
        << c.method << " " << c.path;
  }
}

// While a legacy record waits to be imported the list may ask the host for
// it, so it waits on a worker, never on an I/O thread.
TEST(ServiceRoutes, TheListWaitsOnAWorkerWhileALegacyImportIsPending) {
  auto srv = std::make_unique<PipelineEnv>();
  testing::TestStore records;
  srv->store = std::move(records.store);
  // A legacy status in the succeeded state counts as waiting for import. Without this edit the
  // same GET is expected on Lane::kInline, as in the table above.
  testing::editLegacyStatus(*srv->store, [](deployStatus& s) { s.State = std::string(kLegacyStateSucceeded);
  });
  Router router(serviceRoutes(*srv));
  EXPECT_EQ(router.lane(testing::makeRequest("GET", "/api/v1/deployments")), Lane::kStore);
}

}  // namespace
}  // namespace loomcore

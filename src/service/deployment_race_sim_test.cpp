// Races between the actions on a record and the runs they start, over HTTP
// against the simulated model-host service, with the runs let loose: one
// action is held at a host request (the simulator's request holds, as a slow
// host would hold it) while a second request goes through, as a real client
// would send it. Every row ends by checking what the record says against
// what the device runs (the simulator's services and the model API), and
// that no state-changing request reached the host twice. Also the queueing
// whose save fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <ostream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_server.h"
#include "core/package.h"
#include "core/router.h"
#include "core/test_eventually.h"
#include "pipeline/runner.h"
#include "pipeline/test_sim_device.h"
#include "service/handlers.h"
#include "service/routes.h"
#include "service/test_sim_server.h"
#include "sim/simulator.h"
#include "sim/test_http.h"

namespace loomcore {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::Endpoint;

constexpr const char* kUser = "alice";
constexpr const char* kSerial = "T5K-1";
constexpr auto kLimit = 20s;

// What the record is before the race.
enum class Before {
  kSucceeded,
  kFailed,
  kStopped,
  kLoadingImage,    // its run held in the image load job
  kLoadingWeights,  // its run held while the service loads its weights
};

struct Row {
  const char* name;
  Before before;
  Endpoint held;       // where the first action waits
  const char* first;   // "cancel", "stop", "delete"
  const char* second;  // "retry", "post", "start", "stop", "delete", "rename"
  int secondCode;
  int firstCode;
  const char* finalStatus;  // nullptr: the record is gone
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The host requests that change a device's state: none may arrive twice.
bool changesState(Endpoint e) {
  switch (e) {
    case Endpoint::kProcessStop:
    case Endpoint::kPrepareStart:
    case Endpoint::kPrepareCancel:
    case Endpoint::kUpload:
    case Endpoint::kImageLoadStart:
    case Endpoint::kImageLoadCancel:
    case Endpoint::kCacheRestore:
    case Endpoint::kServicesDeploy:
    case Endpoint::kServicesDelete:
      return true;
    default:
      return false;
  }
}

class DeploymentRace : public testing::SimServerTest<::testing::TestWithParam<Row>> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SimServerTest::SetUp());
    device_ = sim_.addDevice(kUser, sim::makeDevice(kSerial, "Thor A"));
    HttpServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    router_ = std::make_shared<const Router>(serviceRoutes(*s_->srv));
    http_ = std::make_unique<HttpServer>(
        o, [r = router_](const Request& req, Reply& reply) { r->route(req, reply); });
    ASSERT_TRUE(http_->start().ok());
    base_ = "http://127.0.0.1:" + std::to_string(http_->port());
  }
  void TearDown() override {
    // A held host request keeps a handler thread that the stop joins.
    sim_.releaseAll();
    if (http_) http_->stop();
    SimServerTest::TearDown();
  }

  // One action of the item resource, the collection POST for the device, or
  // a rename, over HTTP; answers the status code.
  int act(const std::string& action) {
    const std::string item = base_ + "/api/v1/deployments/" + id_;
    sim::testing::HttpReply r;
    if (action == "post") {
      r = sim::testing::httpCall("POST", base_ + "/api/v1/deployments", kUser,
                                 json{{"serialNumbers", {kSerial}}}.dump(), 60000);
    } else if (action == "delete") {
      r = sim::testing::httpCall("DELETE", item, kUser, "", 60000);
    } else if (action == "rename") {
      r = sim::testing::httpCall("PATCH", item, kUser, R"({"deviceName":"书房 Thor"})", 60000);
    } else {
      r = sim::testing::httpCall("POST", item + "/" + action, kUser, "", 60000);
    }
    if (r.status == 202 && action == "post") {
      id_ = json::parse(r.body)["records"][0]["id"];
    }
    return static_cast<int>(r.status);
  }
  static bool eventually(const std::function<bool()>& done) {
    return loomcore::testing::eventually(done, kLimit);
  }
  std::optional<deploymentRecord> record() { return s_->srv->store->find(id_); }
  bool modelRuns() {
    auto s = sim_.service(kUser, kSerial, std::string(package::kServiceID));
    return s && s->running;
  }
  // The model API of the device answers its model list.
  bool modelAnswers() {
    auto r =
        sim::testing::httpCall("GET", "http://" + device_.ip + ":8888/v1/models", "", "", 5000);
    return r.status == 200;
  }

  // Brings the record into `before`; for the held kinds the run stays held
  // (hold id in *runHold).
  void prepare(Before before, sim::HoldID* runHold) {
    if (before == Before::kFailed) {
      sim_.setFault(Endpoint::kServicesDeploy, sim::Fault::Status(500, "compose up failed", 1));
    }
    if (before == Before::kLoadingImage) *runHold = sim_.holdJob(kUser, "loading", kSerial);
    if (before == Before::kLoadingWeights) {
      *runHold = sim_.holdService(kUser, kSerial, "loading-weights");
    }
    ASSERT_EQ(act("post"), 202);
    if (before == Before::kLoadingImage) {
      ASSERT_TRUE(sim_.waitHeld(*runHold, kLimit));
      ASSERT_TRUE(eventually([&] { return record()->Job.held(); }))
          << "the run never noted the image load";
      return;
    }
    if (before == Before::kLoadingWeights) {
      ASSERT_TRUE(sim_.waitHeld(*runHold, kLimit));
      ASSERT_TRUE(eventually([&] { return record()->Stage == "loading_weights"; }))
          << "the run never saw the weights load: " << record()->Stage;
      return;
    }
    s_->tasks->waitIdle();
    sim_.clearFaults();
    ASSERT_EQ(record()->Status, before == Before::kFailed ? "failed" : "succeeded");
    if (before == Before::kStopped) {
      ASSERT_EQ(act("stop"), 200);
    }
  }

  sim::Device device_;
  std::shared_ptr<const Router> router_;
  std::unique_ptr<HttpServer> http_;
  std::string base_;
  std::string id_;
};

TEST_P(DeploymentRace, TheRecordAgreesWithTheDevice) {
  const Row& row = GetParam();
  sim::HoldID runHold = 0;
  ASSERT_NO_FATAL_FAILURE(prepare(row.before, &runHold));
  sim_.clearRequests();

  const sim::HoldID held = sim_.holdRequests(row.held, kUser);
  ASSERT_NE(held, 0u);
  std::future<int> first = std::async(std::launch::async, [&] { return act(row.first); });
  ASSERT_TRUE(sim_.waitHeld(held, kLimit)) << "the first action never reached its host request";
  // A run held at the host goes on; a cancelled one has ended by now.
  if (runHold != 0) sim_.release(runHold);

  EXPECT_EQ(act(row.second), row.secondCode);
  sim_.release(held);
  ASSERT_EQ(first.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(first.get(), row.firstCode);
  s_->tasks->waitIdle();

  // The user's one record on the device, whichever id it has now, says
  // what the device runs.
  const std::vector<deploymentRecord> mine = s_->srv->store->listOf(kUser);
  const bool succeeded = !mine.empty() && mine[0].Status == "succeeded";
  if (row.finalStatus == nullptr) {
    EXPECT_TRUE(mine.empty());
  } else {
    ASSERT_EQ(mine.size(), 1u);
    const deploymentRecord& r = mine[0];
    EXPECT_EQ(r.Status, row.finalStatus) << r.Message << " " << r.Error;
    EXPECT_EQ(r.Accessible, succeeded);
    EXPECT_FALSE(r.Claim.held());
  }
  EXPECT_EQ(modelRuns(), succeeded);
  EXPECT_EQ(modelAnswers(), succeeded);
  const RunState run = s_->srv->store->snapshot();
  EXPECT_TRUE(run.activeIDs.empty());
  EXPECT_TRUE(run.currentID.empty());

  std::multiset<std::string> sent;
  for (const sim::ReceivedRequest& q : sim_.requests()) {
    if (!changesState(q.endpoint)) continue;
    const std::string key = q.method + " " + q.path + " " + q.body + q.uploadFileName;
    EXPECT_EQ(sent.count(key), 0u) << "sent twice: " << key;
    sent.insert(key);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, DeploymentRace,
    ::testing::Values(
        // A slow stop holds the device: nothing new begins there until it
        // has answered, and the record then says what the device runs.
        Row{"StopHeldThenNewDeployment", Before::kSucceeded, Endpoint::kProcessStop, "stop", "post",
            409, 200, "stopped"},
        Row{"StopHeldThenStart", Before::kSucceeded, Endpoint::kProcessStop, "stop", "start", 409,
            200, "stopped"},
        Row{"StopHeldThenRetry", Before::kSucceeded, Endpoint::kProcessStop, "stop", "retry", 409,
            200, "stopped"},
        Row{"StopHeldThenDelete", Before::kSucceeded, Endpoint::kProcessStop, "stop", "delete", 409,
            200, "stopped"},
        Row{"StopHeldThenRename", Before::kSucceeded, Endpoint::kProcessStop, "stop", "rename", 200,
            200, "stopped"},
        // The same for a slow service delete.
        Row{"DeleteHeldThenNewDeployment", Before::kFailed, Endpoint::kServicesDelete, "delete",
            "post", 409, 204, nullptr},
        Row{"DeleteHeldThenRetry", Before::kFailed, Endpoint::kServicesDelete, "delete", "retry",
            409, 204, nullptr},
        Row{"DeleteHeldThenStart", Before::kStopped, Endpoint::kServicesDelete, "delete", "start",
            409, 204, nullptr},
        Row{"DeleteHeldThenStop", Before::kSucceeded, Endpoint::kServicesDelete, "delete", "stop",
            409, 204, nullptr},
        Row{"DeleteHeldThenRename", Before::kFailed, Endpoint::kServicesDelete, "delete", "rename",
            200, 204, nullptr},
        // A cancel in a start stage whose process stop is slow.
        Row{"CancelInStartHeldAtStopThenRetry", Before::kLoadingWeights, Endpoint::kProcessStop,
            "cancel", "retry", 409, 200, "canceled"},
        Row{"CancelInStartHeldAtStopThenNewDeployment", Before::kLoadingWeights,
            Endpoint::kProcessStop, "cancel", "post", 409, 200, "canceled"},
        Row{"CancelInStartHeldAtStopThenDelete", Before::kLoadingWeights, Endpoint::kProcessStop,
            "cancel", "delete", 409, 200, "canceled"},
        // A cancel during a job whose job cancel is slow.
        Row{"CancelInJobHeldAtJobCancelThenRetry", Before::kLoadingImage,
            Endpoint::kImageLoadCancel, "cancel", "retry", 409, 200, "canceled"},
        Row{"CancelInJobHeldAtJobCancelThenNewDeployment", Before::kLoadingImage,
            Endpoint::kImageLoadCancel, "cancel", "post", 409, 200, "canceled"},
        Row{"CancelInJobHeldAtJobCancelThenRename", Before::kLoadingImage,
            Endpoint::kImageLoadCancel, "cancel", "rename", 200, 200, "canceled"},
        // Retry, start and a new deployment held in their preflight (the
        // other services of the device) while the record is deleted: the
        // restart finds nothing to begin, the new deployment a fresh record.
        Row{"RetryHeldThenDelete", Before::kFailed, Endpoint::kProcessStatus, "retry", "delete",
            204, 404, nullptr},
        Row{"RetryHeldThenRename", Before::kFailed, Endpoint::kProcessStatus, "retry", "rename",
            200, 202, "succeeded"},
        Row{"StartHeldThenDelete", Before::kStopped, Endpoint::kProcessStatus, "start", "delete",
            204, 404, nullptr},
        Row{"NewDeploymentHeldThenDelete", Before::kFailed, Endpoint::kProcessStatus, "post",
            "delete", 204, 202, "succeeded"}),
    [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

// A queueing whose save fails leaves no record "queued" without a run: the
// POST answers 409 with the redacted error, a new record is gone, a reused
// one is back as the file holds it, and the device takes the next request.
TEST(DeploymentQueueing, AFailedSaveQueuesNothing) {
  ::unsetenv("TIDEWELL_USER_ID");
  sim::Simulator sim;
  const sim::Device device = sim.addDevice(kUser, sim::makeDevice(kSerial, "Thor A"));
  ASSERT_TRUE(sim.start().ok());
  auto s = std::make_unique<testing::SimServer>(sim);
  const Handler collection = handleDeployments(*s->srv);
  auto post = [&] {
    Request req;
    req.method = "POST";
    req.target = req.path = "/api/v1/deployments";
    req.headers.add("X-TW-User-ID", kUser);
    req.body = json{{"serialNumbers", {kSerial}}}.dump();
    req.contentLength = req.body.size();
    Reply reply;
    collection(req, reply);
    return reply;
  };
  const Status full =
      Status::Error("write /tdwapp/var/loomcore/deployments.json.tmp: no space left on device");

  // A new record.
  s->parts.fs->failWrites(full);
  Reply refused = post();
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json::parse(refused.body).at("error"),
            "write [应用数据]/loomcore/deployments.json.tmp: no space left on device");
  EXPECT_TRUE(s->srv->store->all().empty());

  // A reused record: it goes back to what it was.
  s->parts.fs->failWrites(Status::OK());
  ASSERT_EQ(post().status, 202);
  s->tasks->waitIdle();
  const deploymentRecord done = s->srv->store->all().at(0);
  ASSERT_EQ(done.Status, "succeeded");
  s->parts.fs->failWrites(full);
  EXPECT_EQ(post().status, 409);
  const deploymentRecord after = *s->srv->store->find(done.ID);
  EXPECT_EQ(after.Status, "succeeded");
  EXPECT_EQ(after.StartedAt, done.StartedAt);
  EXPECT_EQ(after.Logs.size(), done.Logs.size());

  // Nothing blocks the device afterwards.
  s->parts.fs->failWrites(Status::OK());
  EXPECT_EQ(post().status, 202);
  s->tasks->waitIdle();
  EXPECT_EQ(s->srv->store->find(done.ID)->Status, "succeeded");
  s.reset();
}

}  // namespace
}  // namespace loomcore

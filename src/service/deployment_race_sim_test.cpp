// Races between the actions on a record and the runs they start, against
// the simulated model-host service: one action is held at its host request
// (the simulator's request holds) while another action goes through, and the
// record must end up telling the truth about the device: the attempt that
// runs, its final status, and whether the model service runs there. Also the
// queueing whose save fails. Whole runs go through a real task runner.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/package.h"
#include "core/test_eventually.h"
#include "pipeline/runner.h"
#include "pipeline/test_sim_device.h"
#include "service/handlers.h"
#include "service/test_sim_server.h"
#include "sim/simulator.h"

namespace loomcore {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::Endpoint;

constexpr const char* kUser = "alice";
constexpr const char* kSerial = "T5K-1";
constexpr auto kLimit = 20s;

// What the record is before the race.
enum class Before { kSucceeded, kFailed, kStopped, kLoadingImage };

struct Row {
  const char* name;
  Before before;
  Endpoint held;       // where the first action waits
  const char* first;   // "cancel", "stop", "delete"
  const char* second;  // "retry", "post", "delete", "rename"
  int secondCode;
  // Runs wait for deployMu until the first action has answered, so that
  // the first action's change meets a new attempt that has not begun yet.
  bool gateRuns;
  int firstCode;
  const char* finalStatus;  // nullptr: the record is gone
  bool modelRuns;           // the model service runs on the device at the end
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class DeploymentRace : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    ::unsetenv("TIDEWELL_USER_ID");
    device_ = sim_.addDevice(kUser, sim::makeDevice(kSerial, "Thor A"));
    ASSERT_TRUE(sim_.start().ok());
    s_ = std::make_unique<testing::SimServer>(sim_);
    item_ = handleDeployment(*s_->srv);
    collection_ = handleDeployments(*s_->srv);
  }
  void TearDown() override {
    sim_.releaseAll();
    s_.reset();  // every run ends before the simulator goes
  }

  Reply call(const Handler& h, const std::string& method, const std::string& path,
             const std::string& body = {}) {
    Request req;
    req.method = method;
    req.target = req.path = path;
    req.headers.add("X-TW-User-ID", kUser);
    req.body = body;
    if (!body.empty()) req.contentLength = body.size();
    Reply reply;
    h(req, reply);
    return reply;
  }
  // One action of the item resource, the collection POST for the device, or
  // a rename; answers the status code.
  int act(const std::string& action) {
    const std::string item = "/api/v1/deployments/" + id_;
    if (action == "post") {
      return call(collection_, "POST", "/api/v1/deployments",
                  json{{"serialNumbers", {kSerial}}}.dump())
          .status;
    }
    if (action == "delete") return call(item_, "DELETE", item).status;
    if (action == "rename")
      return call(item_, "PATCH", item, R"({"deviceName":"书房 Thor"})").status;
    return call(item_, "POST", item + "/" + action).status;
  }
  // Polls `done` until it holds or the limit passes; tells which.
  static bool eventually(const std::function<bool()>& done) {
    return loomcore::testing::eventually(done, kLimit);
  }
  std::optional<deploymentRecord> record() { return s_->srv->store->find(id_); }
  bool modelRuns() {
    auto s = sim_.service(kUser, kSerial, std::string(package::kServiceID));
    return s && s->running;
  }

  // Brings the record into `before`; for kLoadingImage the run stays held in
  // its image load (hold id in *jobHold).
  void prepare(Before before, sim::HoldID* jobHold) {
    if (before == Before::kFailed) {
      sim_.setFault(Endpoint::kServicesDeploy, sim::Fault::Status(500, "compose up failed", 1));
    }
    if (before == Before::kLoadingImage) *jobHold = sim_.holdJob(kUser, "loading", kSerial);
    auto queued =
        queueRecord(*s_->srv, kUser, "modelscope", 262144, testing::selectedDeviceOf(device_), {});
    ASSERT_TRUE(queued.ok()) << queued.status().message();
    id_ = queued->ID;
    if (before == Before::kLoadingImage) {
      ASSERT_TRUE(sim_.waitHeld(*jobHold, kLimit));
      // The host holds the job before the run has its answer; a cancel can
      // reach the job once the run follows it.
      ASSERT_TRUE(eventually([&] { return !s_->srv->store->snapshot().currentJob.JobID.empty(); }))
          << "the run never followed the image load";
      return;
    }
    s_->tasks->waitIdle();
    sim_.clearFaults();
    ASSERT_EQ(record()->Status, before == Before::kFailed ? "failed" : "succeeded");
    if (before == Before::kStopped) {
      ASSERT_EQ(act("stop"), 200);
    }
  }

  sim::Simulator sim_;  // outlives the runs
  sim::Device device_;
  std::unique_ptr<testing::SimServer> s_;
  Handler item_;
  Handler collection_;
  std::string id_;
};

TEST_P(DeploymentRace, TheRecordTellsTheTruthAboutTheDevice) {
  const Row& row = GetParam();
  sim::HoldID jobHold = 0;
  ASSERT_NO_FATAL_FAILURE(prepare(row.before, &jobHold));

  const sim::HoldID held = sim_.holdRequests(row.held, kUser);
  ASSERT_NE(held, 0u);
  std::future<int> first = std::async(std::launch::async, [&] { return act(row.first); });
  ASSERT_TRUE(sim_.waitHeld(held, kLimit)) << "the first action never reached its host request";
  if (row.before == Before::kLoadingImage) {
    // The cancelled run ends while its job cancel is still on its way.
    s_->tasks->waitIdle();
    ASSERT_EQ(record()->Status, "canceled");
    sim_.release(jobHold);
  }

  std::unique_lock<std::mutex> gate(s_->srv->deployMu, std::defer_lock);
  if (row.gateRuns) gate.lock();
  EXPECT_EQ(act(row.second), row.secondCode);
  sim_.release(held);
  ASSERT_EQ(first.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(first.get(), row.firstCode);
  if (gate.owns_lock()) gate.unlock();
  s_->tasks->waitIdle();

  // The user's one record on the device, whichever id it has now.
  const std::vector<deploymentRecord> mine = s_->srv->store->listOf(kUser);
  if (row.finalStatus == nullptr) {
    EXPECT_TRUE(mine.empty());
  } else {
    ASSERT_EQ(mine.size(), 1u);
    const deploymentRecord& r = mine[0];
    EXPECT_EQ(r.Status, row.finalStatus) << r.Message << " " << r.Error;
    EXPECT_EQ(r.Accessible, row.finalStatus == std::string("succeeded"));
  }
  EXPECT_EQ(modelRuns(), row.modelRuns);
  const runState run = s_->srv->store->snapshot();
  EXPECT_TRUE(run.activeIDs.empty());
  EXPECT_TRUE(run.currentID.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, DeploymentRace,
    ::testing::Values(
        // A slow job cancel does not mark the attempt a retry or a new
        // deployment began meanwhile: that run deploys and the record says so.
        Row{"CancelHeldAtJobCancelThenRetry", Before::kLoadingImage, Endpoint::kImageLoadCancel,
            "cancel", "retry", 202, false, 200, "succeeded", true},
        Row{"CancelHeldAtJobCancelThenNewDeployment", Before::kLoadingImage,
            Endpoint::kImageLoadCancel, "cancel", "post", 202, false, 200, "succeeded", true},
        // A slow stop does not swallow a new deployment that was told 202.
        Row{"StopHeldThenNewDeployment", Before::kSucceeded, Endpoint::kProcessStop, "stop", "post",
            202, true, 409, "succeeded", true},
        Row{"StopHeldThenRename", Before::kSucceeded, Endpoint::kProcessStop, "stop", "rename", 200,
            false, 200, "stopped", false},
        Row{"StopHeldThenDelete", Before::kSucceeded, Endpoint::kProcessStop, "stop", "delete", 204,
            false, 404, nullptr, false},
        // A slow service delete does not remove the attempt a new deployment
        // began meanwhile.
        Row{"DeleteHeldThenNewDeployment", Before::kFailed, Endpoint::kServicesDelete, "delete",
            "post", 202, true, 409, "succeeded", true},
        Row{"DeleteHeldThenRename", Before::kFailed, Endpoint::kServicesDelete, "delete", "rename",
            200, false, 204, nullptr, false},
        // Retry, start and a new deployment held in their preflight (the
        // other services of the device) while the record is deleted: the
        // restart finds nothing to begin, the new deployment a fresh record.
        Row{"RetryHeldThenDelete", Before::kFailed, Endpoint::kProcessStatus, "retry", "delete",
            204, false, 404, nullptr, false},
        Row{"RetryHeldThenRename", Before::kFailed, Endpoint::kProcessStatus, "retry", "rename",
            200, false, 202, "succeeded", true},
        Row{"StartHeldThenDelete", Before::kStopped, Endpoint::kProcessStatus, "start", "delete",
            204, false, 404, nullptr, false},
        Row{"NewDeploymentHeldThenDelete", Before::kFailed, Endpoint::kProcessStatus, "post",
            "delete", 204, false, 202, "succeeded", true}),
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

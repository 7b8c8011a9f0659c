// Retry and start through the item resource against the simulated
// model-host service and device: the new run checks what the earlier one
// left on the device and fetches only what is missing, so the simulator's
// request log shows no second upload of a verified file and no second image
// load. Whole runs go through a real task runner.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "core/package.h"
#include "core/test_log.h"
#include "core/test_request.h"
#include "pipeline/runner.h"
#include "service/handlers.h"
#include "service/test_sim_server.h"
#include "pipeline/test_sim_device.h"
#include "sim/simulator.h"
#include "sim/test_http.h"

namespace loomcore {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::Endpoint;

constexpr const char* kUser = "alice";
constexpr const char* kSerial = "T5K-1";

class Restart : public testing::SimServerTest<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SimServerTest::SetUp());
    device_ = sim_.addDevice(kUser, sim::makeDevice(kSerial, "Thor A"));
    handler_ = handleDeployment(*s_->srv);
  }

  int post(const std::string& id, const std::string& action) {
    const std::string path = "/api/v1/deployments/" + id + "/" + action;
    return testing::serve(handler_, testing::makeRequest("POST", path, {}, kUser)).status;
  }
  deploymentRecord record(const std::string& id) {
    return getRecord(*s_->srv->store, id, kUser).value();
  }
  hostDevice device() const { return testing::selectedDeviceOf(device_); }

  sim::Device device_;
  Handler handler_;
};

TEST_F(Restart, RetryAndStartReuseWhatIsOnTheDevice) {
  // The first run uploads the files and loads the images, then fails to
  // start the service.
  sim_.setFault(Endpoint::kServicesDeploy, sim::Fault::Status(500, "compose up failed", 1));
  auto queued = queueRecord(*s_->srv, kUser, "modelscope", 262144, device(), {});
  ASSERT_TRUE(queued.ok()) << queued.status().message();
  const std::string id = queued->ID;
  s_->tasks->waitIdle();
  ASSERT_EQ(record(id).Status, "failed");
  ASSERT_FALSE(sim_.requests(Endpoint::kUpload).empty());
  ASSERT_FALSE(sim_.requests(Endpoint::kImageLoadStart).empty());

  struct Step {
    const char* action;
    int code;
    const char* status;     // after the step's run
    std::size_t downloads;  // download jobs the step asks for
  } steps[] = {
      {"retry", 202, "succeeded", 1}, {"stop", 200, "stopped", 0}, {"start", 202, "succeeded", 1}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.action);
    sim_.clearRequests();
    ASSERT_EQ(post(id, s.action), s.code);
    s_->tasks->waitIdle();
    const deploymentRecord r = record(id);
    EXPECT_EQ(r.Status, s.status) << r.Error;
    EXPECT_TRUE(sim_.requests(Endpoint::kUpload).empty());
    EXPECT_TRUE(sim_.requests(Endpoint::kImageLoadStart).empty());
    // A run asks the download job for the warm cache only.
    const auto downloads = sim_.requests(Endpoint::kPrepareStart);
    ASSERT_EQ(downloads.size(), s.downloads);
    for (const auto& q : downloads) {
      const auto artifacts = nlohmann::json::parse(q.body).at("artifacts");
      EXPECT_TRUE(artifacts.contains("runtime-cache")) << q.body;
      EXPECT_FALSE(artifacts.contains("target") || artifacts.contains("runtime-image")) << q.body;
    }
  }
  EXPECT_EQ(record(id).APIURL, "http://" + device_.ip + ":8888/v1");
}

// A "succeeded" record whose model was stopped behind the service's back
// (or by a stop whose answer was lost): start reads the device and starts
// it like a stopped one, instead of answering 200 over a model that is down.
TEST_F(Restart, StartBringsBackAReadyRecordWhoseModelIsDown) {
  auto queued = queueRecord(*s_->srv, kUser, "modelscope", 262144, device(), {});
  ASSERT_TRUE(queued.ok()) << queued.status().message();
  const std::string id = queued->ID;
  s_->tasks->waitIdle();
  ASSERT_EQ(record(id).Status, "succeeded");
  const std::string apiURL = record(id).APIURL;

  // A start of a running model changes nothing.
  EXPECT_EQ(post(id, "start"), 200);
  EXPECT_EQ(record(id).StartedAt, queued->StartedAt);

  // Someone else stops it on the device.
  ASSERT_EQ(
      sim::testing::httpCall("POST", sim_.baseURL() + "/model-host/v1/devices/T5K-1/process/stop",
                             kUser, json{{"packageIds", {package::kServiceID}}}.dump())
          .status,
      200);
  ASSERT_FALSE(sim_.service(kUser, kSerial, std::string(package::kServiceID))->running);
  ASSERT_EQ(post(id, "start"), 202);
  // The new attempt carries nothing of the old one until it is ready.
  const deploymentRecord begun = record(id);
  EXPECT_TRUE(begun.APIURL.empty() || begun.Status == "succeeded");
  s_->tasks->waitIdle();
  const deploymentRecord r = record(id);
  EXPECT_EQ(r.Status, "succeeded") << r.Error;
  EXPECT_EQ(r.APIURL, apiURL);
  EXPECT_TRUE(sim_.service(kUser, kSerial, std::string(package::kServiceID))->running);
}

// The operator's log of a whole run and the actions after it: one line per
// event, each naming the record, the device and the user, none holding the
// model API key.
TEST_F(Restart, TheLogTellsEveryEventOfARunAndItsActions) {
  testing::LogCapture log;
  sim_.setFault(Endpoint::kServicesDeploy, sim::Fault::Status(500, "compose up failed", 1));
  auto queued = queueRecord(*s_->srv, kUser, "modelscope", 262144, device(), {});
  ASSERT_TRUE(queued.ok()) << queued.status().message();
  const std::string id = queued->ID;
  s_->tasks->waitIdle();
  ASSERT_EQ(post(id, "retry"), 202);
  s_->tasks->waitIdle();
  ASSERT_EQ(post(id, "stop"), 200);
  const Request rename = testing::makeRequest("PATCH", "/api/v1/deployments/" + id,
                                              R"({"deviceName":"书房 Thor"})", kUser);
  ASSERT_EQ(testing::serve(handler_, rename).status, 200);
  ASSERT_EQ(testing::serve(handler_,
                           testing::makeRequest("DELETE", "/api/v1/deployments/" + id, {}, kUser))
                .status,
            204);

  const std::string who = "deployment " + id + " (device T5K-1, user alice): ";
  std::vector<std::string> mine;
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("pellixkey"), std::string::npos) << line;
    if (!line.starts_with(who)) continue;
    // Whether a poll sees the download job's verifying phase depends on
    // timing; that the stage is entered is what counts.
    const std::string event = line.substr(who.size());
    if (event == "stage verifying" || (!mine.empty() && mine.back() == event)) continue;
    mine.push_back(event);
  }
  const std::vector<std::string> stages = {"stage downloading", "stage transferring",
                                           "stage loading", "stage restoring_cache",
                                           "stage starting"};
  std::vector<std::string> want = {"queued"};
  want.insert(want.end(), stages.begin(), stages.end());
  want.push_back("failed: Host 500 Internal Server Error: compose up failed");
  want.push_back("retried");
  want.insert(want.end(), stages.begin(), stages.end());
  want.insert(want.end(), {"stage loading_weights", "stage health_check",
                           "succeeded, model API http://" + device_.ip + ":8888/v1", "stopped",
                           "renamed to \"书房 Thor\"", "deleted"});
  EXPECT_EQ(mine, want);
}

}  // namespace
}  // namespace loomcore

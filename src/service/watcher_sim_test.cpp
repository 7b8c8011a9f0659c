// The watch of ready models against the simulated host and device: a ready
// record whose device goes offline, whose model service is stopped behind
// the service's back, whose device moves to another address, or whose model
// API answers too slowly, says so after two misses, and says "ready" again
// when the model answers. Whole runs go through a real task runner; the
// watch looks every few milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/package.h"
#include "core/test_eventually.h"
#include "core/test_log.h"
#include "core/test_request.h"
#include "pipeline/agent_config.h"
#include "pipeline/runner.h"
#include "pipeline/test_sim_device.h"
#include "pipeline/watcher.h"
#include "service/handlers.h"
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

class Watch : public testing::SimServerTest<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SimServerTest::SetUp());
    device_ = sim_.addDevice(kUser, sim::makeDevice(kSerial, "Thor A"));
    s_->srv->timings.watchInterval = 5ms;
    s_->srv->timings.watchProbeLimit = 300ms;
    auto queued =
        queueRecord(*s_->srv, kUser, "modelscope", 262144, testing::selectedDeviceOf(device_), {});
    ASSERT_TRUE(queued.ok()) << queued.status().message();
    id_ = queued->ID;
    s_->tasks->waitIdle();
    ASSERT_EQ(record().Status, "succeeded");
    ASSERT_TRUE(record().Accessible);
    watcher_ = std::make_unique<ModelWatcher>(*s_->srv);
  }
  void TearDown() override {
    watcher_.reset();
    SimServerTest::TearDown();
  }

  deploymentRecord record() { return *s_->srv->store->find(id_); }
  bool accessibleBecomes(bool want) {
    return loomcore::testing::eventually([&] { return record().Accessible == want; }, kLimit);
  }
  void stopModelBehindTheServicesBack() {
    ASSERT_EQ(
        sim::testing::httpCall("POST", sim_.baseURL() + "/model-host/v1/devices/T5K-1/process/stop",
                               kUser, json{{"packageIds", {package::kServiceID}}}.dump())
            .status,
        200);
  }

  sim::Device device_;
  std::unique_ptr<ModelWatcher> watcher_;
  std::string id_;
};

TEST_F(Watch, ADeviceOfflineAndBack) {
  testing::LogCapture log;
  const std::string apiURL = record().APIURL;
  ASSERT_TRUE(sim_.setOnline(kUser, kSerial, false));
  ASSERT_TRUE(accessibleBecomes(false));
  deploymentRecord r = record();
  EXPECT_EQ(r.Status, "succeeded");  // the actions' rules stay
  EXPECT_EQ(r.Message, "模型服务暂时无法访问，正在重新检查");
  EXPECT_EQ(r.APIURL, apiURL);

  ASSERT_TRUE(sim_.setOnline(kUser, kSerial, true));
  ASSERT_TRUE(accessibleBecomes(true));
  r = record();
  EXPECT_EQ(r.Message, "模型已就绪");
  const std::string who = "deployment " + id_ + " (device T5K-1, user alice): ";
  // Each change of `accessible` is logged once, just after it is made.
  std::vector<std::string> changes;
  const std::vector<std::string> want = {
      "model API unreachable: the device is offline",
      "model API reachable again at " + apiURL,
  };
  loomcore::testing::eventually(
      [&] {
        changes.clear();
        for (const std::string& line : log.lines()) {
          if (line.starts_with(who + "model API")) changes.push_back(line.substr(who.size()));
        }
        return changes.size() >= want.size();
      },
      kLimit);
  EXPECT_EQ(changes, want);
}

TEST_F(Watch, AModelServiceStoppedBehindTheServicesBack) {
  stopModelBehindTheServicesBack();
  ASSERT_TRUE(accessibleBecomes(false));
  EXPECT_EQ(record().Status, "succeeded");
  // A start reads the device and starts the model again; the watch then
  // finds it answering.
  watcher_.reset();
  const Handler item = handleDeployment(*s_->srv);
  const Reply reply = testing::serve(
      item, testing::makeRequest("POST", "/api/v1/deployments/" + id_ + "/start", {}, kUser));
  ASSERT_EQ(reply.status, 202) << reply.body;
  s_->tasks->waitIdle();
  EXPECT_EQ(record().Status, "succeeded");
  EXPECT_TRUE(record().Accessible);
}

TEST_F(Watch, TheAddressFollowsTheDevice) {
  const std::string moved = "127.201.13.7";
  ASSERT_TRUE(sim_.updateDevice(kUser, kSerial, [&](sim::Device& d) { d.ip = moved; }));
  const std::string want = "http://" + moved + ":8888/v1";
  ASSERT_TRUE(loomcore::testing::eventually([&] { return record().APIURL == want; }, kLimit));
  const deploymentRecord r = record();
  EXPECT_TRUE(r.Accessible);
  // The agent configuration is built on the address the record holds now.
  EXPECT_NE(piAgentConfig(r).dump().find(want), std::string::npos) << piAgentConfig(r).dump();
}

TEST_F(Watch, AModelAPIThatAnswersTooSlowly) {
  sim_.setFault(Endpoint::kModelList, sim::Fault::Slow(2s));
  ASSERT_TRUE(accessibleBecomes(false));
  sim_.clearFaults();
  ASSERT_TRUE(accessibleBecomes(true));
}

// One lost answer is not a fault: a single miss changes nothing.
TEST_F(Watch, OneMissIsNotAFault) {
  const std::size_t before = sim_.requests(Endpoint::kModelList).size();
  sim_.setFault(Endpoint::kModelList, sim::Fault::Status(503, "{}", 1));
  ASSERT_TRUE(sim_.waitForRequest(Endpoint::kModelList, before + 3, kLimit));
  EXPECT_TRUE(record().Accessible);
}

}  // namespace
}  // namespace loomcore

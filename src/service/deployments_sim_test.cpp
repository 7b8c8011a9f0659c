// The deployments collection end to end: POSTs through handleDeployments
// against the simulated model-host service, whose queued runs then really
// run (a real task runner, short intervals, the small test documents) until
// their records are "succeeded". The simulator's holds stop a run at a known
// request, so what the records show meanwhile is checked without waiting
// for time to pass.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/test_request.h"
#include "service/handlers.h"
#include "service/test_sim_server.h"
#include "sim/simulator.h"

namespace loomcore {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::Endpoint;

constexpr const char* kUser = "alice";
constexpr const char* kConfirm = "停止现有模型服务前需要确认";

class DeploymentsSim : public testing::SimServerTest<> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SimServerTest::SetUp());
    deployments_ = handleDeployments(*s_->srv);
    requirements_ = handleRequirements(*s_->srv);
  }

  void addDevices(const std::vector<std::string>& serials) {
    for (const std::string& s : serials) sim_.addDevice(kUser, sim::makeDevice(s, "Thor " + s));
  }

  Reply call(const Handler& h, const std::string& method, const std::string& target,
             const std::string& body = {}) {
    return testing::serve(h, testing::makeRequest(method, target, body, kUser));
  }
  Reply post(const json& body) {
    return call(deployments_, "POST", "/api/v1/deployments", body.dump());
  }

  // The user's records as the listing answers them.
  json listing() {
    Reply r = call(deployments_, "GET", "/api/v1/deployments");
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body);
  }
  // The same by serial number (one record per device).
  std::map<std::string, json> bySerial() {
    std::map<std::string, json> out;
    for (const json& rec : listing()) {
      EXPECT_EQ(out.count(rec["serialNumber"]), 0u) << "two records of " << rec["serialNumber"];
      out[rec["serialNumber"]] = rec;
    }
    return out;
  }

  Handler deployments_, requirements_;
};

TEST_F(DeploymentsSim, EightDevicesQueueInRequestOrderAndRunOneAtATime) {
  std::vector<std::string> serials;
  for (int i = 1; i <= 8; ++i) serials.push_back("T5K-" + std::to_string(i));
  addDevices(serials);
  // Every run stops at its warm-cache restore until the test lets it go.
  std::map<std::string, sim::HoldID> holds;
  for (const std::string& s : serials)
    holds[s] = sim_.holdRequests(Endpoint::kCacheRestore, kUser, s);

  Reply accepted = post(json{{"serialNumbers", serials}});
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  const json records = json::parse(accepted.body)["records"];
  ASSERT_EQ(records.size(), serials.size());
  for (std::size_t i = 0; i < serials.size(); ++i) {
    EXPECT_EQ(records[i]["serialNumber"], serials[i]);
    EXPECT_EQ(records[i]["status"], "queued");
  }

  // Whichever run holds the run lock is the only one past "queued"; the
  // ones before it have ended, the others wait untouched.
  std::set<std::string> done;
  for (std::size_t k = 1; k <= serials.size(); ++k) {
    ASSERT_TRUE(sim_.waitForRequest(Endpoint::kCacheRestore, k, 60s))
        << "run " << k << " never came";
    const std::string running = sim_.requests(Endpoint::kCacheRestore).back().serial;
    SCOPED_TRACE(running);
    ASSERT_EQ(done.count(running), 0u) << "a device ran twice";
    for (const auto& [serial, rec] : bySerial()) {
      if (serial == running) {
        EXPECT_EQ(rec["status"], "deploying");
        EXPECT_EQ(rec["stage"], "restoring_cache");
      } else if (done.count(serial) != 0) {
        EXPECT_EQ(rec["status"], "succeeded") << serial;
      } else {
        EXPECT_EQ(rec["status"], "queued") << serial;
        EXPECT_EQ(rec["progress"], 0) << serial;
        EXPECT_EQ(rec["message"], "等待部署") << serial;
      }
    }
    EXPECT_EQ(sim_.requests(Endpoint::kCacheRestore).size(), k) << "two runs at once";
    ASSERT_TRUE(sim_.release(holds[running]));
    done.insert(running);
  }
  s_->tasks->waitIdle();
  const std::map<std::string, json> finished = bySerial();
  ASSERT_EQ(finished.size(), serials.size());
  for (const sim::Device& d : sim_.devices(kUser)) {
    const json& rec = finished.at(d.serialNumber);
    EXPECT_EQ(rec["status"], "succeeded") << d.serialNumber << ": " << rec["error"];
    EXPECT_EQ(rec["apiUrl"], "http://" + d.ip + ":8888/v1");
  }
  // The runs' requests that name a device come device by device, never
  // mixed (the service checks of the POST itself came before them all).
  std::vector<std::string> order;
  for (const sim::ReceivedRequest& r : sim_.requests()) {
    if (r.serial.empty() || r.endpoint == Endpoint::kProcessStatus) continue;
    if (order.empty() || order.back() != r.serial) order.push_back(r.serial);
  }
  EXPECT_EQ(order.size(), serials.size());
  EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), serials.size());
}

TEST_F(DeploymentsSim, ConfirmedServicesAreStoppedOnEachDeviceByItsOwnRun) {
  addDevices({"T5K-A", "T5K-B"});
  sim_.setProcesses(kUser, "T5K-A",
                    json{{"qwen-chat", json::object()}, {"traefik", json::object()}});
  sim_.setProcesses(kUser, "T5K-B", json{{"qwen-chat", json::object()}},
                    json::array({json{{"pkgId", "llama"}}}));

  const json a = json::parse(
      call(requirements_, "GET", "/api/v1/deployments/requirements?serialNumber=T5K-A").body);
  const json b = json::parse(
      call(requirements_, "GET", "/api/v1/deployments/requirements?serialNumber=T5K-B").body);
  EXPECT_EQ(a["protectedProcessIds"], json{"qwen-chat"});
  EXPECT_EQ(b["protectedProcessIds"], (json{"llama", "qwen-chat"}));
  EXPECT_EQ(b["requiresConfirmation"], true);

  json request{{"serialNumbers", {"T5K-A", "T5K-B"}}};
  Reply blocked = post(request);
  ASSERT_EQ(blocked.status, 409) << blocked.body;
  EXPECT_EQ(json::parse(blocked.body)["error"], kConfirm);
  EXPECT_EQ(json::parse(blocked.body)["protectedProcessIds"], (json{"llama", "qwen-chat"}));
  EXPECT_TRUE(listing().empty());

  request["stopExisting"] = true;
  request["stopProtected"] = true;
  request["protectedProcessIds"] = {"qwen-chat", "llama"};
  Reply accepted = post(request);
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  s_->tasks->waitIdle();

  const std::map<std::string, json> finished = bySerial();
  ASSERT_EQ(finished.size(), 2u);
  for (const auto& [serial, rec] : finished) {
    EXPECT_EQ(rec["status"], "succeeded") << serial << ": " << rec["error"];
  }
  std::map<std::string, json> stopped;
  for (const sim::ReceivedRequest& r : sim_.requests(Endpoint::kProcessStop)) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(stopped.count(r.serial), 0u) << "stopped twice on " << r.serial;
    stopped[r.serial] = json::parse(r.body);
  }
  EXPECT_EQ(stopped, (std::map<std::string, json>{
                         {"T5K-A", json{{"packageIds", {"qwen-chat"}}}},
                         {"T5K-B", json{{"packageIds", {"llama", "qwen-chat"}}}},
                     }));
}

TEST_F(DeploymentsSim, TwoRacingPostsForOneDeviceStartOneRun) {
  addDevices({"T5K-1"});
  // Both requests wait at their service check, then go on together.
  const sim::HoldID gate = sim_.holdRequests(Endpoint::kProcessStatus, kUser, "T5K-1");
  Reply replies[2];
  std::vector<std::thread> posts;
  for (Reply& r : replies) {
    posts.emplace_back([this, &r] { r = post(json{{"serialNumber", "T5K-1"}}); });
  }
  ASSERT_TRUE(sim_.waitForRequest(Endpoint::kProcessStatus, 2, 60s));
  sim_.release(gate);
  for (auto& t : posts) t.join();

  std::multiset<int> statuses{replies[0].status, replies[1].status};
  EXPECT_EQ(statuses, (std::multiset<int>{202, 409}))
      << replies[0].body << " / " << replies[1].body;
  const Reply& refused = replies[0].status == 409 ? replies[0] : replies[1];
  const std::string busy = json::parse(refused.body).value("error", "");
  EXPECT_TRUE(busy == "所选算力舱已有正在进行的部署" || busy == "该算力舱已有正在进行的部署")
      << busy;

  s_->tasks->waitIdle();
  const json records = listing();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "succeeded");
  EXPECT_EQ(sim_.requests(Endpoint::kServicesDeploy).size(), 1u);
}

}  // namespace
}  // namespace loomcore

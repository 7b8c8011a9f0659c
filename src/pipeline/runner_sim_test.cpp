// Whole runs of the runner against the simulated model-host service, its
// device and the device's model API, with the small test documents: the
// road to "succeeded" with progress that only rises through the bands of its
// stages, a prompt "canceled" from every stage, and "failed" with a redacted
// text for a host fault at each step.
#include "pipeline/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <mutex>

#include "host/host_client.h"
#include "pipeline/test_documents.h"
#include "pipeline/test_env.h"
#include "records/record_json.h"
#include "pipeline/test_sim_device.h"
#include "sim/simulator.h"

namespace loomcore {
namespace {

using namespace std::chrono_literals;
using sim::Endpoint;
using testing::TestEnv;

constexpr const char* kUser = "alice";
constexpr const char* kSerial = "T5K-1";

class WholeRun : public ::testing::Test {
 protected:
  WholeRun() : t_(testing::smallDocuments()) {}
  void SetUp() override {
    device_ = sim_.addDevice(kUser, sim::makeDevice(kSerial, "Thor A"));
    ASSERT_TRUE(sim_.start().ok());
    t_.env->client = std::make_shared<HostClient>(sim_.baseURL(), std::chrono::seconds(60));
    t_.env->networkDriveRoot = sim_.networkDrive();
  }

  hostDevice device() const { return testing::selectedDeviceOf(device_); }

  std::string queue() {
    auto r = queueRecord(*t_, kUser, "modelscope", 262144, device(), {});
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->ID : std::string();
  }

  deploymentRecord record(const std::string& id) {
    return getRecord(*t_.env->store, id, kUser).value();
  }

  // Cancels the run as the cancel action does: through its entry in active.
  void cancel(const std::string& id) {
    const RunHandle run = t_.env->store->runOf(id, record(id).StartedAt);
    ASSERT_TRUE(run.cancel) << "the run is not active";
    run.cancel();
  }

  void expectNothingActive() {
    const RunState s = t_.env->store->snapshot();
    EXPECT_TRUE(s.activeIDs.empty());
    EXPECT_TRUE(s.currentID.empty());
    EXPECT_TRUE(s.currentJobPath.empty());
  }

  sim::Simulator sim_;
  sim::Device device_;
  TestEnv t_;
};

// The overall range each stage may show.
std::pair<std::int64_t, std::int64_t> band(const std::string& stage) {
  static const std::map<std::string, std::pair<std::int64_t, std::int64_t>> kBands = {
      {"checking", {0, 5}},       {"downloading", {5, 60}},      {"verifying", {5, 60}},
      {"transferring", {60, 88}}, {"loading", {75, 88}},         {"restoring_cache", {88, 93}},
      {"starting", {93, 99}},     {"loading_weights", {93, 99}}, {"health_check", {93, 99}},
      {"ready", {100, 100}},
  };
  auto it = kBands.find(stage);
  return it == kBands.end() ? std::pair<std::int64_t, std::int64_t>{-1, -1} : it->second;
}

TEST_F(WholeRun, ReachesSucceededWithProgressRisingThroughTheBands) {
  // Readers on other threads copy and encode records while the run writes
  // them, as the store page's polls do (ThreadSanitizer watches this).
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::vector<deploymentRecord> copies = t_.env->store->all();
        for (const auto& c : copies) recordJSON(c).dump();
      }
    });
  }
  const std::string id = queue();
  t_.tasks->waitIdle();
  done = true;
  for (auto& th : readers) th.join();

  const deploymentRecord r = record(id);
  ASSERT_EQ(r.Status, "succeeded") << r.Error;
  EXPECT_EQ(r.Stage, "ready");
  EXPECT_EQ(r.Message, "模型已就绪");
  EXPECT_EQ(r.Progress, 100);
  EXPECT_EQ(r.PhaseProgress, 100);
  EXPECT_EQ(r.CurrentBytes + r.TotalBytes + r.SpeedBytesPerSecond + r.ETASeconds +
                r.CompletedFiles + r.TotalFiles,
            0);
  EXPECT_TRUE(r.CurrentFile.empty());
  EXPECT_EQ(r.APIURL, "http://" + device_.ip + ":8888/v1");
  EXPECT_TRUE(r.Accessible);
  EXPECT_TRUE(r.Error.empty());
  EXPECT_EQ(r.PiAgentConfigPath, "~/.pi/agent/models.json");
  EXPECT_TRUE(r.PiAgentConfigReady);
  EXPECT_FALSE(r.FinishedAt.isZero());
  expectNothingActive();

  // Every saved state of the record, in order: progress never falls and
  // stays inside the band of the stage shown with it.
  std::int64_t last = 0;
  std::vector<std::string> stages;
  for (const auto& w : t_.fs->writes()) {
    auto records = decodeSavedRecords(w.data);
    ASSERT_TRUE(records.ok());
    for (const deploymentRecord& x : *records) {
      if (x.ID != id || x.Status == "queued") continue;
      EXPECT_GE(x.Progress, last) << x.Stage;
      last = x.Progress;
      const auto [lo, hi] = band(x.Stage);
      EXPECT_TRUE(x.Progress >= lo && x.Progress <= hi) << x.Stage << " at " << x.Progress;
      if (stages.empty() || stages.back() != x.Stage) stages.push_back(x.Stage);
    }
  }
  for (const char* stage : {"checking", "downloading", "transferring", "loading", "restoring_cache",
                            "starting", "health_check", "ready"}) {
    EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << stage;
  }
}

TEST_F(WholeRun, ACancelInEachStageEndsCanceledPromptly) {
  const std::pair<Endpoint, const char*> stages[] = {
      {Endpoint::kArtifactsStatus, "checking"},
      {Endpoint::kPreparePoll, "download job"},
      {Endpoint::kUpload, "upload"},
      {Endpoint::kImageLoadPoll, "image load"},
      {Endpoint::kCacheRestore, "cache restore"},
      {Endpoint::kServicesDeploy, "start"},
      {Endpoint::kModelList, "readiness"},
  };
  for (const auto& [endpoint, what] : stages) {
    SCOPED_TRACE(what);
    sim_.clearFaults();
    sim_.releaseAll();
    sim_.clearRequests();
    sim_.setFault(endpoint, sim::Fault::Hang());
    // The small files take the simulator microseconds: a job could be over
    // by the time its start is answered, and never polled. Held at its
    // first phase, it is still running when the run first asks.
    if (endpoint == Endpoint::kPreparePoll) sim_.holdJob(kUser, "downloading");
    if (endpoint == Endpoint::kImageLoadPoll) sim_.holdJob(kUser, "transferring", kSerial);
    // A device without the files and the image, so every stage is reached.
    ASSERT_TRUE(sim_.removeDevice(kUser, kSerial));
    device_ = sim_.addDevice(kUser, sim::makeDevice(kSerial, "Thor A"));
    const std::string id = queue();
    ASSERT_TRUE(sim_.waitForRequest(endpoint, 1, 60s)) << "the run never reached the stage";
    cancel(id);
    t_.tasks->waitIdle();
    const deploymentRecord r = record(id);
    EXPECT_EQ(r.Status, "canceled");
    EXPECT_EQ(r.Stage, "canceled");
    EXPECT_EQ(r.Message, "部署已中止，已下载文件保留供重试");
    EXPECT_TRUE(r.Error.empty());
    expectNothingActive();
  }
}

TEST_F(WholeRun, AHostFaultAtEachStepFailsWithARedactedText) {
  const Endpoint steps[] = {Endpoint::kArtifactsStatus, Endpoint::kPrepareStart,
                            Endpoint::kUpload,          Endpoint::kImageLoadStart,
                            Endpoint::kCacheRestore,    Endpoint::kServicesDeploy};
  for (Endpoint endpoint : steps) {
    SCOPED_TRACE(std::string(sim::endpointName(endpoint)));
    sim_.clearFaults();
    sim_.setFault(endpoint, sim::Fault::Status(500, "pull cr.tidewell.cloud/loomcore:1 failed"));
    ASSERT_TRUE(sim_.removeDevice(kUser, kSerial));
    device_ = sim_.addDevice(kUser, sim::makeDevice(kSerial, "Thor A"));
    const std::string id = queue();
    t_.tasks->waitIdle();
    const deploymentRecord r = record(id);
    EXPECT_EQ(r.Status, "failed");
    EXPECT_EQ(r.Message, "部署失败");
    EXPECT_FALSE(r.Error.empty());
    EXPECT_EQ(r.Error.find("cr.tidewell.cloud"), std::string::npos) << r.Error;
    expectNothingActive();
  }
}

}  // namespace
}  // namespace loomcore

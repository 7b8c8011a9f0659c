// The import of a finished legacy deployment, against the simulated
// model-host service on loopback.
#include <gtest/gtest.h>

#include "host/host_client.h"
#include "pipeline/legacy_import.h"
#include "pipeline/test_server.h"
#include "records/legacy.h"
#include "records/record_json.h"
#include "records/store.h"
#include "sim/simulator.h"

namespace loomcore {
namespace {

using nlohmann::json;
using testing::TestServer;

// Runs migrateLegacyRecord against a simulated model-host service and checks the imported record,
// the saved files and the requests made. The fixture prepares a legacy status that is complete and
// a device that fits it, so a plain migrate imports; each test then changes the status, the
// device, the services, the host's answers or the existing records. A successful import marks the
// status migrated, so tests that import repeatedly must set the state back and clear the records
// first. The request log shows how far a refused import got.
constexpr const char* kUser = "alice";
constexpr const char* kSerial = "T5K-LEGACY";
// Has to equal the service ID of the server's profile, which is what the import looks for among
// the running services.
constexpr const char* kServiceID = "pellix38-brisknova-loomcore";

class LegacyImport : public ::testing::Test {
 protected:
  // The device is added first because the status needs the address the simulator gave it, and the
  // simulator is started before its base URL is used for the client.
  void SetUp() override {
    sim::Device d;
    d.serialNumber = kSerial;
    d.name = "客厅 Thor";
    device_ = sim_.addDevice(kUser, d);
    ASSERT_TRUE(sim_.start().ok());
    t_.srv->client = std::make_shared<HostClient>(sim_.baseURL(), std::chrono::seconds(10));
    testing::editLegacyStatus(*t_.srv->store, [&](deployStatus& s) {
      s.State = "succeeded";
      s.Message = "部署完成";
      s.SerialNumber = kSerial;
      s.APIURL = "http://" + device_.ip + ":8888/v1";
      s.ModelProvider = "huggingface";
      // The fraction and the offset are there on purpose: the record and the status file must give
      // back the same text, not a time converted to UTC.
      s.StartedAt = *Timestamp::parse("2024-06-01T10:00:00.25+08:00");
    });
  }

  void runningServices(json services) { sim_.setProcesses(kUser, kSerial, std::move(services)); }
  void migrate(const std::string& user = kUser) {
    migrateLegacyRecord(*t_, Context::Background(), user);
  }
  // Records of all users, not just kUser's, so an import under the wrong user would be noticed
  // too.
  std::vector<deploymentRecord> imported() { return t_.srv->store->all(); }
  std::string legacyState() { return t_.srv->store->legacyStatus().State; }
  // Counts since the last clearRequests, over all endpoints.
  std::size_t hostRequests() { return sim_.requests().size(); }

  // Declared before t_, so it is destroyed after it and the server's client does not outlive the
  // simulator it talks to.
  sim::Simulator sim_;
  sim::Device device_;
  TestServer t_;
};

TEST_F(LegacyImport, RunningServiceBecomesASucceededRecordAndTheStatusIsMigrated) {
  // The version suffix still counts as the service running; the unrelated entry, whose value is
  // not even an object, must not disturb the check.
  runningServices({{std::string(kServiceID) + "-v0.1.7", json::object()}, {"ollama", 1}});
  // These sixteen bytes become the record's ID as 32 hex digits: de ad be ef 00 01 up to 0b.
  t_.random->script({0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  t_.srv->apiKey = "pellixkey";
  migrate();

  auto records = imported();
  ASSERT_EQ(records.size(), 1u);
  const deploymentRecord& r = records[0];
  EXPECT_EQ(r.ID, "deadbeef000102030405060708090a0b");
  EXPECT_EQ(r.UserID, kUser);
  EXPECT_EQ(r.ModelName, "Pellix 3.8 Brisknova Loomcore");
  // A constant of the import. It is not read from the suffix of the running service, although the
  // two agree here.
  EXPECT_EQ(r.ModelVersion, "0.1.7");
  EXPECT_EQ(r.ModelID, "Pellix3.8-Brisknova");
  EXPECT_EQ(r.APIKey, "pellixkey");
  EXPECT_EQ(r.SerialNumber, kSerial);
  EXPECT_EQ(r.DeviceName, "客厅 Thor");
  EXPECT_EQ(r.DeviceModel, "NVIDIA Thor T5000");
  EXPECT_EQ(r.Mode, "loomcore");
  // The legacy status holds no concurrency or context length, so the import fills in fixed values.
  EXPECT_EQ(r.Concurrency, 4);
  EXPECT_EQ(r.MaxNumSeqs, 4);
  EXPECT_EQ(r.MaxConcurrency, 4);
  EXPECT_EQ(r.ContextLength, 312000);
  EXPECT_EQ(r.ModelProvider, "huggingface");
  EXPECT_EQ(
      r.Parameters,
      json({{"concurrency", 4}, {"contextLength", 312000}, {"modelProvider", "huggingface"}}));
  EXPECT_EQ(r.Status, "succeeded");
  EXPECT_EQ(r.Stage, "ready");
  EXPECT_EQ(r.Message, "已导入旧版部署记录");
  EXPECT_EQ(r.StartedAt.format(), "2024-06-01T10:00:00.25+08:00");
  EXPECT_TRUE(r.FinishedAt.isZero());
  EXPECT_EQ(r.Progress, 100);
  EXPECT_EQ(r.PhaseProgress, 100);
  EXPECT_EQ(r.APIURL, "http://" + device_.ip + ":8888/v1");
  EXPECT_TRUE(r.Accessible);
  EXPECT_EQ(r.PiAgentConfigPath, "~/.pi/agent/models.json");
  EXPECT_TRUE(r.PiAgentConfigReady);
  ASSERT_EQ(r.Logs.size(), 1u);
  EXPECT_EQ(r.Logs[0].message, "已导入旧版部署记录");
  // The log entry carries the time of the import, while StartedAt keeps the time of the legacy
  // deployment.
  EXPECT_EQ(r.Logs[0].timestamp, Timestamp::fromSystem(t_.clock->now()));
  EXPECT_TRUE(r.Error.empty());
  EXPECT_EQ(r.CurrentBytes, 0);

  // The record and the new state belong together, in memory and in both files; a record saved
  // without the state would leave the import pending after a restart.
  EXPECT_EQ(legacyState(), "migrated");
  auto statusFile = parseJSONText(*t_.fs->file("/data/deployment.json"));
  ASSERT_TRUE(statusFile.ok());
  EXPECT_EQ((*statusFile)["state"], "migrated");
  EXPECT_EQ((*statusFile)["startedAt"], "2024-06-01T10:00:00.25+08:00");
  auto recordsFile = decodeSavedRecords(*t_.fs->file("/data/deployments.json"));
  ASSERT_TRUE(recordsFile.ok());
  ASSERT_EQ(recordsFile->size(), 1u);
  EXPECT_EQ((*recordsFile)[0].ID, r.ID);

  auto ps = sim_.requests(sim::Endpoint::kProcessStatus);
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].userID, kUser);
  EXPECT_EQ(ps[0].serial, kSerial);

  // Migrated: later requests import nothing and ask the host nothing.
  sim_.clearRequests();
  // Nothing is pending any more, so the call returns before it looks at the user; that is why bob
  // causes no request either.
  migrate();
  migrate("bob");
  EXPECT_EQ(imported().size(), 1u);
  EXPECT_EQ(hostRequests(), 0u);
}

TEST_F(LegacyImport, ServiceIdRunsOnlyExactlyOrWithAHyphenSuffix) {
  struct Case {
    json services;
    bool running;
  };
  // The ID must match exactly, with the same case, or be followed by a hyphen: "-2" counts, while
  // "x", "_2" and a prefix do not. A service that does not run is still imported, as stopped.
  const Case cases[] = {
      {json::object(), false},
      {json{{kServiceID, json::object()}}, true},
      {json{{std::string(kServiceID) + "-2", json::object()}}, true},
      {json{{std::string(kServiceID) + "x", json::object()}}, false},
      {json{{std::string(kServiceID) + "_2", json::object()}}, false},
      {json{{"PELLIX38-BRISKNOVA-LOOMCORE", json::object()}}, false},
      {json{{"other-" + std::string(kServiceID), json::object()}}, false},
  };
  for (const auto& c : cases) {
    // The record of the case before would end the import at the check of the user's own records.
    testing::clearRecords(*t_.srv->store);
    // The previous import left the state migrated, which would stop this one at once. The serial
    // number and URL are still those from SetUp.
    testing::editLegacyStatus(*t_.srv->store, [](deployStatus& s) { s.State = "succeeded"; });
    runningServices(c.services);
    migrate();
    auto records = imported();
    ASSERT_EQ(records.size(), 1u) << c.services.dump();
    const deploymentRecord& r = records[0];
    EXPECT_EQ(r.Status, c.running ? "succeeded" : "stopped") << c.services.dump();
    EXPECT_EQ(r.Stage, c.running ? "ready" : "stopped");
    EXPECT_EQ(r.Accessible, c.running);
    EXPECT_EQ(r.Message,
              c.running ? "已导入旧版部署记录" : "已导入旧版部署记录；模型服务当前未运行");
    EXPECT_EQ(r.Progress, 100);
  }
}

TEST_F(LegacyImport, OnlyACompleteSucceededStatusIsImported) {
  struct Case {
    const char* state;
    const char* serial;
    bool withURL;
  };
  const Case cases[] = {{"interrupted", kSerial, true}, {"not_deployed", kSerial, true},
                        {"deploying", kSerial, true},   {"succeeded", "", true},
                        {"succeeded", kSerial, false},  {"Succeeded", kSerial, true}};
  for (const auto& c : cases) {
    testing::editLegacyStatus(*t_.srv->store, [&](deployStatus& s) {
      s.State = c.state;
      s.SerialNumber = c.serial;
      if (!c.withURL) s.APIURL.clear();
    });
    migrate();
    EXPECT_TRUE(imported().empty()) << c.state;
    EXPECT_EQ(legacyState(), c.state);
  }
  // The status is judged before the host is asked, so a refused one costs no request and writes no
  // file.
  EXPECT_EQ(hostRequests(), 0u);
  EXPECT_EQ(t_.fs->writeCount(), 0u);
}

TEST_F(LegacyImport, InterruptedStatusFromTheFileIsNeverImported) {
  t_.fs->setFile(
      "/data/deployment.json",
      json({{"state", "deploying"}, {"serialNumber", kSerial}, {"apiUrl", "http://x/v1"}}).dump());
  // Loading turns a deployment that was still running when the file was written into an
  // interrupted one, so it does not count as finished.
  loadStatus(*t_.srv->store);
  EXPECT_EQ(legacyState(), "interrupted");
  migrate();
  EXPECT_TRUE(imported().empty());
  EXPECT_EQ(hostRequests(), 0u);
}

TEST_F(LegacyImport, UnusableDeviceOrFailingHostStopsSilentlyAndALaterRequestRetries) {
  // An offline device ends the import at the device check, which is why no process status is
  // requested.
  sim_.setOnline(kUser, kSerial, false);
  migrate();
  EXPECT_TRUE(imported().empty());
  EXPECT_EQ(legacyState(), "succeeded");
  EXPECT_TRUE(sim_.requests(sim::Endpoint::kProcessStatus).empty());

  migrate("bob");  // not bob's device
  EXPECT_TRUE(imported().empty());

  sim_.setOnline(kUser, kSerial, true);
  // Only the process status fails; the device check before it passes, so this reaches the next
  // step of the import.
  sim::Fault fault;
  fault.status = 500;
  fault.body = "agent unreachable";
  sim_.setFault(sim::Endpoint::kProcessStatus, fault);
  migrate();
  EXPECT_TRUE(imported().empty());

  sim_.clearFaults();
  // Fails a single draw. The host answers properly again, so the missing record ID alone stops
  // this import, and the next call succeeds without any reset.
  t_.random->failNext(Status::Error("no entropy"));
  migrate();
  EXPECT_TRUE(imported().empty());
  EXPECT_EQ(legacyState(), "succeeded");
  // Covers all the failed attempts so far: none of them left anything on disk, and the pending
  // status lets a later request try again.
  EXPECT_EQ(t_.fs->writeCount(), 0u);

  migrate();
  ASSERT_EQ(imported().size(), 1u);
  EXPECT_EQ(legacyState(), "migrated");
}

// The serial number fits the legacy status, but that is not enough: the model has to be a
// supported one. The status stays as it was.
TEST_F(LegacyImport, NotAThorDeviceIsNotImported) {
  sim::Device orin;
  orin.serialNumber = kSerial;
  orin.model = "Jetson Orin";
  sim_.addDevice(kUser, orin);
  migrate();
  EXPECT_TRUE(imported().empty());
  EXPECT_EQ(legacyState(), "succeeded");
}

TEST_F(LegacyImport, ExistingRecordsOnTheDevice) {
  deploymentRecord mine;
  mine.ID = "mine";
  mine.UserID = kUser;
  mine.SerialNumber = kSerial;
  // Even a failed deployment counts: one record of the user on this device is enough to stop the
  // import.
  mine.Status = "failed";
  testing::putRecord(*t_.srv->store, mine);
  migrate();
  EXPECT_EQ(imported().size(), 1u);
  EXPECT_EQ(hostRequests(), 0u);  // stops before asking the host

  testing::clearRecords(*t_.srv->store);
  // The user's own list does not show bob's record, so the import passes its first check and asks
  // the host. The store then finds the device taken as it adds the record, and refuses.
  deploymentRecord theirs = mine;
  theirs.ID = "theirs";
  theirs.UserID = "bob";
  testing::putRecord(*t_.srv->store, theirs);
  // Taken after the preparation, so that only writes of the import itself are counted.
  const std::size_t writesBefore = t_.fs->writeCount();
  migrate();
  EXPECT_FALSE(sim_.requests(sim::Endpoint::kDevices).empty());
  EXPECT_FALSE(sim_.requests(sim::Endpoint::kProcessStatus).empty());
  auto records = imported();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ID, "theirs");
  EXPECT_EQ(legacyState(), "succeeded");
  EXPECT_EQ(t_.fs->writeCount(), writesBefore);
}

TEST_F(LegacyImport, TimesAndProvider) {
  struct Case {
    const char* provider;
    const char* want;
  };
  // Only the two exact lower-case names are known. Anything else becomes modelscope, so
  // "HuggingFace" does not end up as huggingface.
  const Case cases[] = {{"huggingface", "huggingface"},
                        {"modelscope", "modelscope"},
                        {"ModelScope", "modelscope"},
                        {"HuggingFace", "modelscope"},
                        {"", "modelscope"}};
  const Timestamp finished = *Timestamp::parse("2024-06-01T12:00:00-03:00");
  for (const auto& c : cases) {
    testing::clearRecords(*t_.srv->store);
    testing::editLegacyStatus(*t_.srv->store, [&](deployStatus& s) {
      s.State = "succeeded";
      s.ModelProvider = c.provider;
      // A legacy status without a start time takes the time of the import; the finish time is
      // copied with its own offset.
      s.StartedAt = Timestamp{};
      s.FinishedAt = finished;
    });
    migrate();
    auto records = imported();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ModelProvider, c.want) << c.provider;
    EXPECT_EQ(records[0].Parameters["modelProvider"], c.want);
    EXPECT_EQ(records[0].StartedAt, Timestamp::fromSystem(t_.clock->now()));
    // The exact text pins the test clock's time and the format: UTC is written as Z, and the
    // fraction without trailing zeros.
    EXPECT_EQ(records[0].StartedAt.format(), "2025-03-14T09:26:53.5Z");
    EXPECT_EQ(records[0].FinishedAt.format(), "2024-06-01T12:00:00-03:00");
  }
}

}  // namespace
}  // namespace loomcore

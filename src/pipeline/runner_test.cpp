// The runner over a scripted host: queueing, the checks before any work,
// the stop of confirmed services, and the outcome handler. Whole runs against
// the simulator are in runner_sim_test.cpp.
#include "pipeline/runner.h"

#include <gtest/gtest.h>

#include "core/thread_annotations.h"
#include "pipeline/test_env.h"

namespace loomcore {
namespace {

using nlohmann::json;
using Answer = FakeHostService::Answer;
using testing::TestEnv;

// Each test queues or stores records in its own TestEnv, then judges the result by the stored
// record, the requests the scripted host received or the number of file writes. queueRecord
// returns before the run has ended, so a test either holds deployMu to keep the run waiting, or
// calls waitIdle() before it reads the outcome. The finishRecord test starts no run and hands over
// the end statuses directly.
constexpr const char* kUser = "alice";
constexpr const char* kStatusPath = "/model-host/v1/devices/T5K-1/process/status";
constexpr const char* kStopPath = "/model-host/v1/devices/T5K-1/process/stop";
constexpr const char* kArtifactStatusPath = "/model-host/v1/devices/T5K-1/artifacts/status";

// The serial must match the one inside the path constants, or scripted answers would not meet the
// run's requests. The name is a parameter so that a test can pass an empty one.
hostDevice thor(std::string name = "Thor A") {
  hostDevice d;
  d.SerialNumber = "T5K-1";
  d.Name = std::move(name);
  d.Model = "NVIDIA Thor T5000";
  d.IP = "127.0.0.9";
  d.Online = true;
  return d;
}

// Reads the store again, so a test sees what the run wrote after queueRecord returned. The lookup
// is made as kUser.
std::optional<deploymentRecord> find(TestEnv& t, const std::string& id) {
  return getRecord(*t.env->store, id, kUser);
}

void put(TestEnv& t, const deploymentRecord& r) { testing::putRecord(*t.env->store, r); }

TEST(QueueRecord, FillsANewRecordAndRunsIt) {
  TestEnv t;
  // Each byte becomes two hex digits, so 16 bytes of 0xab give the 32-character ID expected below.
  t.random->script(std::vector<unsigned char>(16, 0xab));
  // The run fails at its first host request; queueing is what is checked.
  MutexLock hold(t.env->deployMu);
  auto r = queueRecord(*t, kUser, "huggingface", 262144, thor(""), {});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->ID, "abababababababababababababababab");
  EXPECT_EQ(r->UserID, kUser);
  EXPECT_EQ(r->Status, "queued");
  EXPECT_EQ(r->Stage, "checking");
  EXPECT_EQ(r->Message, "等待部署");
  EXPECT_EQ(r->DeviceName, "T5K-1");  // the serial stands in for an empty name
  EXPECT_EQ(r->ModelName, "Pellix 3.8 Brisknova Loomcore");
  EXPECT_EQ(r->ModelVersion, "0.2.2");
  EXPECT_EQ(r->ModelID, t.env->profile.ServedName);
  EXPECT_EQ(r->APIKey, "pellixkey");
  EXPECT_EQ(r->Mode, "loomcore");
  EXPECT_EQ(r->MaxNumSeqs, 8);
  EXPECT_EQ(r->ContextLength, 262144);
  EXPECT_EQ(
      r->Parameters,
      (json{{"concurrency", 8}, {"contextLength", 262144}, {"modelProvider", "huggingface"}}));
  ASSERT_EQ(r->Logs.size(), 1u);
  // The one write is the save made by queueing; the run is still waiting for deployMu.
  EXPECT_EQ(t.fs->writeCount(), 1u);

  // A second deployment on the same device waits for nothing: it is refused.
  auto again = queueRecord(*t, kUser, "modelscope", 262144, thor(), {});
  EXPECT_EQ(again.status().message(), "该算力舱已有正在进行的部署");
  // Another user's record does not block this one.
  auto other = queueRecord(*t, "bob", "modelscope", 262144, thor(), {});
  EXPECT_TRUE(other.ok()) << other.status().message();
  // The runs need deployMu, so waitIdle() would not return while it is held.
  hold.unlock();
  t.tasks->waitIdle();
  EXPECT_EQ(find(t, r->ID)->Status, "failed");
}

TEST(QueueRecord, ReusesTheLatestFinishedRecordOfTheDevice) {
  TestEnv t;
  for (const auto& [id, when] :
       {std::pair{"old", "2025-01-01T00:00:00Z"}, {"new", "2025-02-01T00:00:00Z"}}) {
    deploymentRecord r;
    r.ID = id;
    r.UserID = kUser;
    r.SerialNumber = "T5K-1";
    r.Status = "failed";
    // The error and the progress of 40 are set so that their reset by queueing can be seen.
    r.Error = "Host 500";
    r.Progress = 40;
    r.StartedAt = *Timestamp::parse(when);
    r.Logs.push_back(deploymentLog{r.StartedAt, "部署失败"});
    put(t, r);
  }
  // Declared after t, so even when an assertion leaves early the lock is released before ~TestEnv
  // waits for the tasks.
  MutexLock hold(t.env->deployMu);
  // Counted after both records are stored, so the one further write expected below is the queueing
  // save alone.
  const std::size_t writesBefore = t.fs->writeCount();
  auto r = queueRecord(*t, kUser, "modelscope", 300000, thor(), {});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->ID, "new");
  EXPECT_EQ(r->Status, "queued");
  EXPECT_EQ(r->Progress, 0);
  EXPECT_TRUE(r->Error.empty());
  ASSERT_EQ(r->Logs.size(), 2u);  // the log goes on
  EXPECT_EQ(r->Logs[1].message, "等待部署");
  EXPECT_EQ(t.fs->writeCount(), writesBefore + 1);
  hold.unlock();
}

TEST(QueueRecord, ASaveFailureStartsNoRun) {
  TestEnv t;
  t.fs->failWrites(Status::Error("write: no space left on device"));
  auto r = queueRecord(*t, kUser, "modelscope", 262144, thor(), {});
  EXPECT_EQ(r.status().message(), "write: no space left on device");
  t.tasks->waitIdle();
  EXPECT_TRUE(t.host->requests().empty());
}

TEST(RunRecord, ARecordCanceledWhileQueuedNeverRuns) {
  TestEnv t;
  MutexLock hold(t.env->deployMu);
  auto r = queueRecord(*t, kUser, "modelscope", 262144, thor(), {});
  ASSERT_TRUE(r.ok());
  // The edit must come before the unlock; otherwise the run could reach the host while the record
  // still says queued.
  testing::editRecord(*t.env->store, r->ID, [](deploymentRecord& x) { x.Status = "canceled"; });
  hold.unlock();
  t.tasks->waitIdle();
  EXPECT_TRUE(t.host->requests().empty());
  EXPECT_EQ(find(t, r->ID)->Status, "canceled");
  // A run that is skipped must also leave nothing marked as active or current in the store.
  const RunState s = t.env->store->snapshot();
  EXPECT_TRUE(s.activeIDs.empty());
  EXPECT_TRUE(s.currentID.empty());
}

TEST(RunRecord, ServicesThatChangedSinceTheConfirmationStopNothing) {
  TestEnv t;
  t.host->script("GET", kStatusPath,
                 Answer::Json(json{{"services", {{"qwen", {}}, {"llama", {}}}}}));
  // Only qwen is confirmed while the device reports qwen and llama, so the sets differ and the run
  // has to fail before any stop request.
  auto r = queueRecord(*t, kUser, "modelscope", 262144, thor(), {"qwen"});
  ASSERT_TRUE(r.ok());
  t.tasks->waitIdle();
  auto done = find(t, r->ID);
  EXPECT_EQ(done->Status, "failed");
  EXPECT_EQ(done->Error, "算力舱上的模型服务已变化，请重新确认后重试");
  for (const auto& q : t.host->requests()) EXPECT_NE(q.path, kStopPath);
}

TEST(RunRecord, StopsExactlyTheConfirmedServicesThenPreparesAndFailsRedacted) {
  TestEnv t;
  t.host->script("GET", kStatusPath,
                 Answer::Json(json{{"services", {{"qwen", {}}, {"llama", {}}}}}));
  t.host->script("POST", kStopPath, Answer::Json(json::object()));
  // This answer ends the run just after the stop, and its text carries a registry host name that
  // must not reach the user.
  t.host->script("POST", kArtifactStatusPath, Answer::Http(500, "pull cr.tidewell.cloud/x failed"));
  auto r = queueRecord(*t, kUser, "modelscope", 262144, thor(), {"qwen", "llama"});
  ASSERT_TRUE(r.ok());
  t.tasks->waitIdle();
  const auto requests = t.host->requests();
  ASSERT_GE(requests.size(), 3u);
  // Index 0 is the status request, whose services are compared with the confirmed ones before the
  // stop is sent.
  EXPECT_EQ(requests[1].path, kStopPath);
  EXPECT_EQ(requests[1].body, (json{{"packageIds", {"qwen", "llama"}}}));  // in the order given
  EXPECT_EQ(requests[1].userID, kUser);
  auto done = find(t, r->ID);
  EXPECT_EQ(done->Status, "failed");
  EXPECT_EQ(done->Stage, "failed");
  EXPECT_EQ(done->Message, "部署失败");
  EXPECT_EQ(done->Error.find("cr.tidewell.cloud"), std::string::npos) << done->Error;
  EXPECT_FALSE(done->FinishedAt.isZero());
  EXPECT_EQ(done->Logs.back().message, "部署失败");
}

TEST(FinishRecord, CancellationFailureAndAnEarlierCancel) {
  TestEnv t;
  auto make = [&](const char* id, const char* status) {
    deploymentRecord r;
    r.ID = id;
    r.UserID = kUser;
    r.Status = status;
    put(t, r);
  };
  make("a", "deploying");
  make("b", "deploying");
  make("c", "canceled");
  // The cancellation is wrapped in a "prepare" step, so it has to be recognised through the
  // wrapping and not recorded as a failure.
  finishRecord(*t, "a", Timestamp{}, Status::Wrap("prepare", Status::Canceled()));
  finishRecord(*t, "b", Timestamp{}, Status::Error("boom"));
  finishRecord(*t, "c", Timestamp{}, Status::Error("late"));
  auto a = find(t, "a");
  EXPECT_EQ(a->Status, "canceled");
  EXPECT_EQ(a->Stage, "canceled");
  EXPECT_EQ(a->Message, "部署已中止，已下载文件保留供重试");
  EXPECT_TRUE(a->Error.empty());
  auto b = find(t, "b");
  EXPECT_EQ(b->Status, "failed");
  EXPECT_EQ(b->Error, "boom");
  // The record began with no log, so both entries come from finishRecord: the cause first, then
  // the closing entry.
  ASSERT_EQ(b->Logs.size(), 2u);
  EXPECT_EQ(b->Logs[0].message, "boom");
  auto c = find(t, "c");
  // The late error changes nothing: a record already canceled keeps its status and gains no error
  // text.
  EXPECT_EQ(c->Status, "canceled");
  EXPECT_TRUE(c->Error.empty());
}

}  // namespace
}  // namespace loomcore

// The record store over fake effects: loading, saving, ids, lookup, the
// locked update and every rule of the log and the progress writers.
// Single-threaded; store_concurrency_test covers several threads.
#include "records/store.h"

#include <gtest/gtest.h>

#include "records/record_json.h"
#include "records/test_store.h"

namespace loomcore {
namespace {

using testing::TestStore;

constexpr const char* kPath = "/data/deployments.json";

deploymentRecord makeRecord(std::string id, std::string user, std::string status) {
  deploymentRecord r;
  r.ID = std::move(id);
  r.UserID = std::move(user);
  r.Status = std::move(status);
  r.SerialNumber = "SN1";
  return r;
}

std::string fileOf(std::vector<deploymentRecord> records) {
  std::vector<const deploymentRecord*> list;
  for (const auto& r : records) list.push_back(&r);
  return encodeSavedRecords(list);
}

// ---- loading ----

TEST(LoadRecords, MissingFileGivesEmptyStore) {
  TestStore t;
  ASSERT_TRUE(loadRecords(*t).ok());
  EXPECT_TRUE(t.store->records.empty());
  EXPECT_EQ(t.fs->writeCount(), 0u);
}

TEST(LoadRecords, ReadErrorIsReturnedUnchanged) {
  TestStore t;
  t.fs->failReads(Status::Error("open /data/deployments.json: permission denied"));
  Status s = loadRecords(*t);
  EXPECT_EQ(s.message(), "open /data/deployments.json: permission denied");
}

TEST(LoadRecords, UndecodableFileIsWrappedWithTheDecoderError) {
  TestStore t;
  for (const char* text : {"", "[{\"id\":", "{\"id\":\"a\"}"}) {
    t.fs->setFile(kPath, text);
    Status s = loadRecords(*t);
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.message().rfind("load deployment records: ", 0), 0u) << s.message();
    ASSERT_NE(s.cause(), nullptr);
    EXPECT_EQ(s.message(), "load deployment records: " + s.cause()->message());
  }
}

TEST(LoadRecords, SkipsEntriesWithoutOwnerOrIdAndLaterDuplicatesWin) {
  TestStore t;
  deploymentRecord noUser = makeRecord("a", "", "succeeded");
  deploymentRecord noID = makeRecord("", "u", "succeeded");
  deploymentRecord first = makeRecord("c", "u", "succeeded");
  first.Message = "first";
  deploymentRecord second = makeRecord("c", "u", "stopped");
  second.Message = "second";
  t.fs->setFile(kPath, fileOf({noUser, noID, first, second}));
  ASSERT_TRUE(loadRecords(*t).ok());
  ASSERT_EQ(t.store->records.size(), 1u);
  EXPECT_EQ(t.store->records.at("c").Message, "second");

  std::lock_guard lock(t.store->mu);
  ASSERT_TRUE(saveRecordsLocked(*t).ok());
  auto saved = decodeSavedRecords(*t.fs->file(kPath));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0].ID, "c");
}

TEST(LoadRecords, ActiveRecordsBecomeFailedByTheRestart) {
  TestStore t;
  std::vector<deploymentRecord> records;
  for (const char* status : {"queued", "deploying", "starting", "succeeded", "canceled"}) {
    deploymentRecord r = makeRecord(status, "u", status);
    r.Stage = "downloading";
    r.Progress = 27;
    r.PhaseProgress = 40;
    r.Logs = {{Timestamp{}, "one"}};
    records.push_back(r);
  }
  const std::string text = fileOf(records);
  t.fs->setFile(kPath, text);
  ASSERT_TRUE(loadRecords(*t).ok());
  const Timestamp now = Timestamp::fromSystem(t.clock->now());
  for (const char* status : {"queued", "deploying", "starting"}) {
    const deploymentRecord& r = t.store->records.at(status);
    EXPECT_EQ(r.Status, "failed") << status;
    EXPECT_EQ(r.Stage, "failed");
    EXPECT_EQ(r.Message, kRestartMessage);
    EXPECT_EQ(r.Error, kRestartMessage);
    EXPECT_EQ(r.FinishedAt, now);
    EXPECT_EQ(r.Progress, 27);
    EXPECT_EQ(r.PhaseProgress, 40);
    EXPECT_EQ(r.Logs.size(), 1u);
  }
  EXPECT_EQ(t.store->records.at("succeeded").Status, "succeeded");
  EXPECT_EQ(t.store->records.at("succeeded").Stage, "downloading");
  EXPECT_EQ(t.store->records.at("canceled").Status, "canceled");
  // Loading does not rewrite the file.
  EXPECT_EQ(t.fs->writeCount(), 0u);
  EXPECT_EQ(*t.fs->file(kPath), text);
}

// ---- saving and ids ----

TEST(SaveRecords, WritesTheWholeStoreWithPrivateModes) {
  TestStore t;
  std::lock_guard lock(t.store->mu);
  ASSERT_TRUE(saveRecordsLocked(*t).ok());
  auto writes = t.fs->writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].path, kPath);
  EXPECT_EQ(writes[0].data, "[]\n");
  EXPECT_EQ(writes[0].mode, 0600u);
  EXPECT_EQ(t.fs->dirs().at("/data"), 0700u);

  t.store->records["x"] = makeRecord("x", "u", "succeeded");
  ASSERT_TRUE(saveRecordsLocked(*t).ok());
  auto back = decodeSavedRecords(*t.fs->file(kPath));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].UserID, "u");
}

TEST(SaveRecords, ReturnsDirectoryAndWriteErrors) {
  TestStore t;
  std::lock_guard lock(t.store->mu);
  t.fs->failMakeDirs(Status::Error("mkdir /data: read-only file system"));
  EXPECT_EQ(saveRecordsLocked(*t).message(), "mkdir /data: read-only file system");
  t.fs->failMakeDirs(Status::OK());
  t.fs->failWrites(Status::Error("write: no space left on device"));
  EXPECT_EQ(saveRecordsLocked(*t).message(), "write: no space left on device");
}

TEST(RecordsPath, JoinsTheDataDirectory) {
  TestStore a("/var/x");
  EXPECT_EQ(recordsPath(*a), "/var/x/deployments.json");
  TestStore b("/var/x/");
  EXPECT_EQ(recordsPath(*b), "/var/x/deployments.json");
}

TEST(NewRecordID, SixteenRandomBytesAsLowerHex) {
  TestStore t;
  t.random->script({0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80,
                    0x90, 0xa0, 0xff});
  auto id = newRecordID(*t);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "0001abcdef102030405060708090a0ff");
  t.random->failNext(Status::Error("getrandom: no entropy"));
  auto failed = newRecordID(*t);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "getrandom: no entropy");
}

// ---- lookup and update ----

TEST(GetRecord, OnlyTheOwnerFindsACopy) {
  TestStore t;
  deploymentRecord r = makeRecord("x", "alice", "succeeded");
  r.Logs = {{Timestamp{}, "hello"}};
  t.store->records["x"] = r;
  EXPECT_FALSE(getRecord(*t, "x", "bob").has_value());
  EXPECT_FALSE(getRecord(*t, "x", "Alice").has_value());
  EXPECT_FALSE(getRecord(*t, "y", "alice").has_value());
  auto copy = getRecord(*t, "x", "alice");
  ASSERT_TRUE(copy.has_value());
  copy->Logs[0].message = "changed";
  EXPECT_EQ(t.store->records.at("x").Logs[0].message, "hello");
}

TEST(UpdateRecord, CapsActiveProgressAndSavesEveryChange) {
  TestStore t;
  t.store->records["x"] = makeRecord("x", "u", "deploying");
  EXPECT_FALSE(updateRecord(*t, "missing", [](deploymentRecord&) {}).has_value());
  EXPECT_EQ(t.fs->writeCount(), 0u);

  struct Case {
    const char* status;
    std::int64_t set;
    std::int64_t want;
  };
  const Case cases[] = {{"deploying", 100, 99}, {"starting", 150, 99}, {"deploying", 99, 99},
                        {"succeeded", 100, 100}, {"queued", 100, 100},  {"failed", 100, 100}};
  for (const auto& c : cases) {
    auto got = updateRecord(*t, "x", [&](deploymentRecord& r) {
      r.Status = c.status;
      r.Progress = c.set;
    });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Progress, c.want) << c.status << " " << c.set;
    EXPECT_EQ(t.store->records.at("x").Progress, c.want);
  }
  EXPECT_EQ(t.fs->writeCount(), std::size(cases));
}

TEST(UpdateRecord, SaveFailureKeepsTheChangeForTheNextSave) {
  TestStore t;
  t.store->records["x"] = makeRecord("x", "u", "succeeded");
  t.fs->failWrites(Status::Error("disk full"));
  auto got = updateRecord(*t, "x", [](deploymentRecord& r) { r.DeviceName = "renamed"; });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DeviceName, "renamed");
  EXPECT_FALSE(t.fs->file(kPath).has_value());
  t.fs->failWrites(Status::OK());
  updateRecord(*t, "x", [](deploymentRecord&) {});
  auto back = decodeSavedRecords(*t.fs->file(kPath));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)[0].DeviceName, "renamed");
}

// ---- log ----

TEST(AddRecordLog, SkipsBlanksAndImmediateRepeatsOnly) {
  deploymentRecord r;
  const Timestamp now = *Timestamp::parse("2025-01-01T00:00:00Z");
  for (const char* m : {"A", "A", "B", "A", "   ", "", "\t\n", "\u3000\u00a0", " A"}) addRecordLog(r, m, now);
  ASSERT_EQ(r.Logs.size(), 4u);
  EXPECT_EQ(r.Logs[0].message, "A");
  EXPECT_EQ(r.Logs[1].message, "B");
  EXPECT_EQ(r.Logs[2].message, "A");
  EXPECT_EQ(r.Logs[3].message, " A");  // kept exactly as passed
  EXPECT_EQ(r.Logs[3].timestamp, now);
}

TEST(AddRecordLog, KeepsTheNewest150) {
  deploymentRecord r;
  for (int i = 1; i <= 151; ++i) addRecordLog(r, "m" + std::to_string(i), Timestamp{});
  ASSERT_EQ(r.Logs.size(), 150u);
  EXPECT_EQ(r.Logs.front().message, "m2");
  EXPECT_EQ(r.Logs.back().message, "m151");
}

// ---- progress writers ----

class ProgressWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    deploymentRecord r = makeRecord("run", "u", "deploying");
    r.Stage = "checking";
    t.store->records["run"] = r;
    t.store->currentID = "run";
  }
  deploymentRecord& rec() { return t.store->records.at("run"); }
  TestStore t;
};

TEST_F(ProgressWriters, MoveProgressWithinTheBandAndNeverBack) {
  struct Case {
    std::int64_t before, base, span, phase;
    std::int64_t wantProgress, wantPhase;
  };
  const Case cases[] = {
      {0, 5, 55, 40, 27, 40},    // the download example
      {0, 5, 55, 150, 60, 100},  // phase clamped to 100
      {10, 0, 5, -5, 10, 0},     // clamped to 0; progress does not fall
      {50, 5, 55, 10, 50, 10},   // below the current value: stays
      {98, 93, 6, 100, 99, 100},
      {0, 60, 15, 33, 64, 33},   // 15 * 33 / 100 truncates to 4
  };
  for (const auto& c : cases) {
    rec().Progress = c.before;
    progress(*t, "downloading", c.base, c.span, c.phase, "msg");
    EXPECT_EQ(rec().Progress, c.wantProgress) << c.before << " " << c.phase;
    EXPECT_EQ(rec().PhaseProgress, c.wantPhase);
    EXPECT_EQ(rec().Stage, "downloading");
    EXPECT_EQ(rec().Message, "msg");
  }
  EXPECT_EQ(rec().Logs.size(), 1u);  // the same message is logged once
  EXPECT_EQ(t.fs->writeCount(), std::size(cases));
}

TEST_F(ProgressWriters, StartingRecordsMoveToo) {
  rec().Status = "starting";
  progress(*t, "loading_weights", 93, 6, 50, "加载权重");
  EXPECT_EQ(rec().Progress, 96);
  EXPECT_EQ(rec().Stage, "loading_weights");
}

TEST_F(ProgressWriters, QueuedAndFinalRecordsStayButAreStillSaved) {
  for (const char* status : {"queued", "succeeded", "failed", "canceled", "stopped"}) {
    rec().Status = status;
    rec().Stage = "x";
    rec().Progress = 3;
    rec().Message = "before";
    const std::size_t writes = t.fs->writeCount();
    progress(*t, "downloading", 5, 55, 40, "after");
    setMessage(*t, "after");
    EXPECT_EQ(rec().Stage, "x") << status;
    EXPECT_EQ(rec().Progress, 3);
    EXPECT_EQ(rec().Message, "before");
    EXPECT_TRUE(rec().Logs.empty());
    EXPECT_EQ(t.fs->writeCount(), writes + 2);
  }
}

TEST_F(ProgressWriters, JobReportCopiesCountersWhateverTheStatus) {
  artifactJob job;
  job.Progress = 40;
  job.CurrentBytes = 100;
  job.TotalBytes = 250;
  job.SpeedBytesPerSecond = 7;
  job.ETASeconds = 21;
  job.CurrentFile = "f.safetensors";
  job.CompletedFiles = 2;
  job.TotalFiles = 5;
  job.Estimated = true;
  rec().Status = "queued";
  const std::size_t writes = t.fs->writeCount();
  progressJob(*t, "downloading", 5, 55, "下载中", job);
  EXPECT_EQ(rec().Progress, 0);
  EXPECT_EQ(rec().CurrentBytes, 100);
  EXPECT_EQ(rec().TotalBytes, 250);
  EXPECT_EQ(rec().SpeedBytesPerSecond, 7);
  EXPECT_EQ(rec().ETASeconds, 21);
  EXPECT_EQ(rec().CurrentFile, "f.safetensors");
  EXPECT_EQ(rec().CompletedFiles, 2);
  EXPECT_EQ(rec().TotalFiles, 5);
  EXPECT_TRUE(rec().Estimated);
  EXPECT_EQ(t.fs->writeCount(), writes + 1);  // one change, one save

  rec().Status = "deploying";
  job.Estimated = false;
  progressJob(*t, "downloading", 5, 55, "下载中", job);
  EXPECT_EQ(rec().Progress, 27);
  EXPECT_FALSE(rec().Estimated);
}

TEST_F(ProgressWriters, SetMessageLogsOnlyWhileRunning) {
  const std::int64_t progressBefore = rec().Progress;
  setMessage(*t, "正在检查");
  setMessage(*t, "正在检查");
  setMessage(*t, "  ");
  EXPECT_EQ(rec().Message, "  ");
  ASSERT_EQ(rec().Logs.size(), 1u);
  EXPECT_EQ(rec().Logs[0].message, "正在检查");
  EXPECT_EQ(rec().Logs[0].timestamp, Timestamp::fromSystem(t.clock->now()));
  EXPECT_EQ(rec().Stage, "checking");
  EXPECT_EQ(rec().Progress, progressBefore);
}

TEST_F(ProgressWriters, DoNothingWhenNoRunIsGoing) {
  t.store->currentID.clear();
  progress(*t, "downloading", 5, 55, 40, "m");
  artifactJob job;
  job.Progress = 10;
  job.CurrentBytes = 5;
  progressJob(*t, "downloading", 5, 55, "m", job);
  setMessage(*t, "m");
  EXPECT_EQ(t.fs->writeCount(), 0u);
  EXPECT_EQ(rec().Progress, 0);
  EXPECT_EQ(rec().CurrentBytes, 0);
  EXPECT_TRUE(rec().Logs.empty());
}

// A record begun again (a retry) while the run of its earlier attempt still
// unwinds: that run's writers leave the new attempt alone.
TEST_F(ProgressWriters, LeaveANewerAttemptOfTheRecordAlone) {
  const Timestamp first = *Timestamp::parse("2025-03-14T08:00:00Z");
  t.store->currentStartedAt = first;
  rec().StartedAt = nextAttemptStart(first, first);  // the retry, within the same clock tick
  ASSERT_FALSE(rec().StartedAt == first);
  rec().Status = "deploying";
  artifactJob job;
  job.Progress = 40;
  job.CurrentBytes = 100;
  progress(*t, "downloading", 5, 55, 40, "m");
  progressJob(*t, "downloading", 5, 55, "m", job);
  setMessage(*t, "m");
  updateCurrentRecord(*t, [](deploymentRecord& r) { r.TotalFiles = 3; });
  EXPECT_EQ(rec().Progress, 0);
  EXPECT_EQ(rec().CurrentBytes, 0);
  EXPECT_EQ(rec().TotalFiles, 0);
  EXPECT_TRUE(rec().Logs.empty());

  t.store->currentStartedAt = rec().StartedAt;  // the run of that attempt
  progressJob(*t, "downloading", 5, 55, "m", job);
  EXPECT_EQ(rec().Progress, 27);
  EXPECT_EQ(rec().CurrentBytes, 100);
}

TEST(NextAttemptStart, DiffersFromThePreviousStart) {
  const Timestamp a = *Timestamp::parse("2025-03-14T08:00:00.999999999Z");
  const Timestamp later = *Timestamp::parse("2025-03-14T08:00:05Z");
  EXPECT_EQ(nextAttemptStart(a, later), later);
  EXPECT_EQ(nextAttemptStart(a, a), *Timestamp::parse("2025-03-14T08:00:01Z"));
  EXPECT_EQ(nextAttemptStart(Timestamp{}, later), later);
}

}  // namespace
}  // namespace loomcore

// The progress writers of a run over a store of fake effects: the bands,
// what a record that is not running keeps, the job's figures, one change
// per step, and a run that no longer owns the record's attempt.
// Single-threaded.
#include "pipeline/progress.h"

#include <gtest/gtest.h>

#include "records/test_store.h"

namespace loomcore {
namespace {

using testing::makeRecord;
using testing::TestStore;

class ProgressWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    deploymentRecord r = makeRecord("run", "u", "deploying");
    r.Stage = "checking";
    ASSERT_TRUE(t.store->put(r).ok());
    t.store->beginRun("run", r.StartedAt, [] {});
  }
  deploymentRecord rec() { return *t.store->find("run"); }
  // Sets members of the stored record as a test's starting point.
  void set(const RecordChange& change) { t.store->change("run", RecordPremise::any(), change); }
  TestStore t;
};

TEST_F(ProgressWriters, MoveProgressWithinTheBandAndNeverBack) {
  struct Case {
    std::int64_t before;
    RunStage stage;
    std::int64_t phase;
    std::int64_t wantProgress, wantPhase;
  };
  const Case cases[] = {
      {0, stages::kDownloading, 40, 27, 40},      // 5 + 55 * 40 / 100
      {0, stages::kDownloading, 150, 60, 100},    // phase clamped to 100
      {10, stages::kChecking, -5, 10, 0},         // clamped to 0; progress does not fall
      {50, stages::kVerifying, 10, 50, 10},       // below the current value: stays
      {98, stages::kLoadingWeights, 100, 99, 100},  // 93 + 6
      {0, stages::kTransferring, 33, 64, 33},     // 15 * 33 / 100 truncates to 4
  };
  std::size_t progressWrites = 0;
  for (const auto& c : cases) {
    set([&](deploymentRecord& r) { r.Progress = c.before; });
    const std::size_t writes = t.fs->writeCount();
    progress(*t, c.stage, c.phase, "msg");
    progressWrites += t.fs->writeCount() - writes;
    EXPECT_EQ(rec().Progress, c.wantProgress) << c.before << " " << c.phase;
    EXPECT_EQ(rec().PhaseProgress, c.wantPhase);
    EXPECT_EQ(rec().Stage, c.stage.name);
    EXPECT_EQ(rec().Message, "msg");
  }
  EXPECT_EQ(rec().Logs.size(), 1u);  // the same message is logged once
  EXPECT_EQ(progressWrites, 6u);
}

TEST_F(ProgressWriters, StartingRecordsMoveToo) {
  set([](deploymentRecord& r) { r.Status = "starting"; });
  progress(*t, stages::kLoadingWeights, 50, "加载权重");
  EXPECT_EQ(rec().Progress, 96);
  EXPECT_EQ(rec().Stage, "loading_weights");
}

TEST_F(ProgressWriters, QueuedAndFinalRecordsStayButAreStillSaved) {
  for (const char* status : {"queued", "succeeded", "failed", "canceled", "stopped"}) {
    set([&](deploymentRecord& r) {
      r.Status = status;
      r.Stage = "x";
      r.Progress = 3;
      r.Message = "before";
    });
    const std::size_t writes = t.fs->writeCount();
    progress(*t, stages::kDownloading, 40, "after");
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
  set([](deploymentRecord& r) { r.Status = "queued"; });
  const std::size_t writes = t.fs->writeCount();
  progressJob(*t, stages::kDownloading, "下载中", job);
  EXPECT_EQ(rec().Progress, 0);
  EXPECT_EQ(rec().CurrentBytes, 100);
  EXPECT_EQ(rec().TotalBytes, 250);
  // Only a running record moves: no speed, no time left.
  EXPECT_EQ(rec().SpeedBytesPerSecond, 0);
  EXPECT_EQ(rec().ETASeconds, 0);
  EXPECT_EQ(rec().CurrentFile, "f.safetensors");
  EXPECT_EQ(rec().CompletedFiles, 2);
  EXPECT_EQ(rec().TotalFiles, 5);
  EXPECT_TRUE(rec().Estimated);
  EXPECT_EQ(t.fs->writeCount(), writes + 1);  // one change, one save

  set([](deploymentRecord& r) { r.Status = "deploying"; });
  job.Estimated = false;
  progressJob(*t, stages::kDownloading, "下载中", job);
  EXPECT_EQ(rec().Progress, 27);
  EXPECT_EQ(rec().SpeedBytesPerSecond, 7);
  EXPECT_EQ(rec().ETASeconds, 21);
  EXPECT_FALSE(rec().Estimated);
  // A stage without figures of its own clears those of the stage before;
  // a record that stops running keeps its counters but not its speed.
  progress(*t, stages::kRestoringCache, 0, "准备缓存");
  EXPECT_EQ(rec().CurrentFile, "");
  EXPECT_EQ(rec().CurrentBytes, 0);
  progressJob(*t, stages::kDownloading, "下载中", job);
  set([](deploymentRecord& r) { r.Status = "canceled"; });
  EXPECT_EQ(rec().SpeedBytesPerSecond, 0);
  EXPECT_EQ(rec().ETASeconds, 0);
  EXPECT_EQ(rec().CompletedFiles, 2);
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
  t.store->endRun("run");
  const std::size_t writes = t.fs->writeCount();
  progress(*t, stages::kDownloading, 40, "m");
  artifactJob job;
  job.Progress = 10;
  job.CurrentBytes = 5;
  progressJob(*t, stages::kDownloading, "m", job);
  setMessage(*t, "m");
  EXPECT_EQ(t.fs->writeCount(), writes);
  EXPECT_EQ(rec().Progress, 0);
  EXPECT_EQ(rec().CurrentBytes, 0);
  EXPECT_TRUE(rec().Logs.empty());
}

// A record begun again (a retry) while the run of its earlier attempt still
// unwinds: that run's writers leave the new attempt alone.
TEST_F(ProgressWriters, LeaveANewerAttemptOfTheRecordAlone) {
  const Timestamp first = *Timestamp::parse("2025-03-14T08:00:00Z");
  t.store->beginRun("run", first, [] {});
  // The retry, within the same clock tick.
  set([&](deploymentRecord& r) {
    r.StartedAt = nextAttemptStart(first, first);
    r.Status = "deploying";
  });
  ASSERT_FALSE(rec().StartedAt == first);
  artifactJob job;
  job.Progress = 40;
  job.CurrentBytes = 100;
  progress(*t, stages::kDownloading, 40, "m");
  progressJob(*t, stages::kDownloading, "m", job);
  setMessage(*t, "m");
  updateCurrentRecord(*t, [](deploymentRecord& r) { r.TotalFiles = 3; });
  EXPECT_EQ(rec().Progress, 0);
  EXPECT_EQ(rec().CurrentBytes, 0);
  EXPECT_EQ(rec().TotalFiles, 0);
  EXPECT_TRUE(rec().Logs.empty());

  t.store->beginRun("run", rec().StartedAt, [] {});  // the run of that attempt
  progressJob(*t, stages::kDownloading, "m", job);
  EXPECT_EQ(rec().Progress, 27);
  EXPECT_EQ(rec().CurrentBytes, 100);
}


// A step is one change and one save: its progress, message and figures
// together, and a note it logs before them.
TEST_F(ProgressWriters, AStepIsOneChange) {
  std::size_t writes = t.fs->writeCount();
  progress(*t, stages::kTransferring, 50, "传输模型文件 2/4：b.safetensors",
           [](deploymentRecord& r) {
             r.CurrentFile = "b.safetensors";
             r.TotalBytes = 900;
           });
  EXPECT_EQ(t.fs->writeCount(), writes + 1);
  EXPECT_EQ(rec().Progress, 67);
  EXPECT_EQ(rec().CurrentFile, "b.safetensors");  // kept though the stage is new
  EXPECT_EQ(rec().TotalBytes, 900);

  writes = t.fs->writeCount();
  progressAfterNote(*t, "准备模型运行缓存", stages::kRestoringCache, 0, "准备已验证的运行缓存");
  EXPECT_EQ(t.fs->writeCount(), writes + 1);
  ASSERT_GE(rec().Logs.size(), 2u);
  EXPECT_EQ(rec().Logs[rec().Logs.size() - 2].message, "准备模型运行缓存");
  EXPECT_EQ(rec().Logs.back().message, "准备已验证的运行缓存");
  EXPECT_EQ(rec().Message, "准备已验证的运行缓存");
  EXPECT_EQ(rec().Stage, "restoring_cache");
  EXPECT_EQ(rec().Progress, 88);
}

}  // namespace
}  // namespace loomcore

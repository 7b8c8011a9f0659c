// Tests of following host jobs and of model-file uploads over the scripted
// host service: what is asked, how the running record moves, the followed-job
// note, the error texts, and the read progress with its speed and time left
// measured on the fake clock.
#include "pipeline/artifact_jobs.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/host_json.h"
#include "host/host_paths.h"
#include "pipeline/test_env.h"
#include "records/record_json.h"
#include "records/test_store.h"

namespace loomcore {
namespace {

using nlohmann::json;
using testing::TestEnv;
using Answer = FakeHostService::Answer;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr char kUser[] = "user-1";
// The slash is there to be escaped: the id must travel as one path segment, so the upload test
// expects "SN%2F1" in the request path.
constexpr char kSerial[] = "SN/1";
constexpr char kRecord[] = "rec-1";

ContextPtr bg() { return Context::Background(); }

// Decodes through mergeArtifactJob onto a default job, the same way a poll answer is merged, so
// members the JSON lacks keep their defaults.
artifactJob jobOf(const json& answer) {
  artifactJob job;
  EXPECT_TRUE(mergeArtifactJob(answer, &job).ok());
  return job;
}

// Puts the record kRecord into the store as the running one.
void addRecord(TestEnv& t, std::string_view status) {
  // The members not set here keep their defaults, which is why tests can compare figures such as
  // CurrentBytes with 0 afterwards. Adding the record again under the same id gives it another
  // status.
  deploymentRecord r;
  r.ID = kRecord;
  r.UserID = kUser;
  r.Status = status;
  testing::putRunningRecord(*t.env->store, r);
}

// Dereferences the result of find unchecked, so the record must be in the store. The caller gets a
// copy, which does not follow later changes; ask again to see them.
deploymentRecord recordOf(TestEnv& t) { return *t.env->store->find(kRecord); }

// The followed-job note: the job's id and its poll prefix.
std::pair<std::string, std::string> followedJobOf(TestEnv& t) {
  // The id and the prefix come from one snapshot, so they belong to the same moment even while
  // another thread runs the wait.
  const RunState s = t.env->store->snapshot();
  return {s.currentJob, s.currentJobPath};
}

class ArtifactJobsTest : public ::testing::Test {
 protected:
  // t_ is declared last but is already built when this body runs, so every test starts with a
  // running record in status kStatusDeploying.
  ArtifactJobsTest() { addRecord(kStatusDeploying); }

  // The qualification is needed: inside the class this member hides the free function of the same
  // name.
  void addRecord(std::string_view status) { loomcore::addRecord(t_, status); }
  RecordStore& store() { return *t_.env->store; }
  deploymentRecord record() { return recordOf(t_); }
  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    // The loop runs over a data member of the temporary that record() returns, which keeps that
    // temporary alive until the loop ends.
    for (const auto& l : record().Logs) out.push_back(l.message);
    return out;
  }
  std::pair<std::string, std::string> followedJob() { return followedJobOf(t_); }

  TestEnv t_;
};

// ---- waitArtifactJob ----

TEST_F(ArtifactJobsTest, AJobAlreadyDoneCompletesWithoutPolling) {
  struct Case {
    std::string prefix;
    json started;
    std::string label;
    // The overall progress once the job is done: a job progress of 100 lands on the top of its
    // band, 60 for a download and 88 for an image load.
    std::int64_t top;
    std::string stage;
  };
  const std::string load = hostpath::imagesLoadJobPrefix(kSerial);
  // One case for each way a job can count as done: status, reused and loaded. The last two carry
  // the kind's own phase while still "running", to show that the closing report uses the plain
  // stage whatever the phase. None has a job id, so the check for done must come before the check
  // for a missing id.
  const Case cases[] = {
      {hostpath::artifactsPrepareJobPrefix(),
       {{"status", "succeeded"}},
       "下载制品",
       60,
       "downloading"},
      {hostpath::artifactsPrepareJobPrefix(),
       {{"status", "running"}, {"reused", true}, {"phase", "verifying"}},
       "下载制品",
       60,
       "downloading"},
      {load,
       {{"status", "running"}, {"loaded", true}, {"phase", "transferring"}},
       "导入镜像",
       88,
       "loading"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.started.dump());
    // A fresh environment per case keeps the requests and the note of one case out of the next.
    TestEnv t;
    loomcore::addRecord(t, kStatusDeploying);
    ASSERT_TRUE(waitArtifactJob(*t, bg(), c.prefix, kUser, c.label, jobOf(c.started)).ok());
    // The loop is left on its first turn, before the sleep and the poll.
    EXPECT_TRUE(t.host->requests().empty());
    const deploymentRecord r = recordOf(t);
    EXPECT_EQ(r.Progress, c.top);
    EXPECT_EQ(r.PhaseProgress, 100);
    EXPECT_EQ(r.Stage, c.stage);
    EXPECT_EQ(r.Message, c.label + "完成");
    EXPECT_TRUE(followedJobOf(t).second.empty());
    EXPECT_TRUE(followedJobOf(t).first.empty());
  }
}

TEST_F(ArtifactJobsTest, ARunningJobWithoutIDFailsAtOnce) {
  // Neither done nor failed, so the wait gets as far as the id check. Without that check it would
  // poll a path that names no job.
  Status s = waitArtifactJob(*t_, bg(), hostpath::artifactsPrepareJobPrefix(), kUser, "下载制品",
                             jobOf({{"status", "running"}, {"message", "accepted"}}));
  EXPECT_EQ(s.message(), "下载制品: Host did not return a job ID");
  EXPECT_TRUE(t_.host->requests().empty());
  EXPECT_TRUE(followedJob().second.empty());
}

TEST_F(ArtifactJobsTest, FollowsPollsWithTheNoteAndTheFiguresAndEndsWithThePlainStage) {
  const std::string prefix = hostpath::artifactsPrepareJobPrefix();
  const std::string pollPath = prefix + "j%2F1";  // the id escaped as one segment
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::string> stages;
  std::vector<std::int64_t> phases;
  // Runs when a poll reaches the fake host, thus after the wait has reported the job for that turn
  // and before the answer is merged. Each entry shows the state left by the previous answer, the
  // first one that of the started job.
  auto observe = [&](const FakeHostService::Request&) {
    notes.push_back(followedJob());
    stages.push_back(record().Stage);
    phases.push_back(record().PhaseProgress);
  };
  // The answer has no "status", so the job keeps "running" from the start and the loop goes on.
  t_.host->script("GET", pollPath,
                  Answer::Json({{"phase", "verifying"},
                                {"progress", 50},
                                {"currentBytes", 7},
                                {"totalBytes", 9},
                                {"speedBytesPerSecond", 3},
                                {"etaSeconds", 1},
                                {"currentFile", "a.bin"},
                                {"completedFiles", 1},
                                {"totalFiles", 2},
                                {"estimated", true}})
                      .onArrival(observe));
  // Without "progress": the percentage of the previous answer stays.
  t_.host->script("GET", pollPath, Answer::Json({{"phase", "verifying"}}).onArrival(observe));
  // Has neither phase nor progress, so both stay as they were, while the speed is given as 0 and
  // must replace the earlier 3: a member that is present counts even when it is zero.
  t_.host->script(
      "GET", pollPath,
      Answer::Json({{"status", "succeeded"}, {"speedBytesPerSecond", 0}}).onArrival(observe));

  ASSERT_TRUE(waitArtifactJob(*t_, bg(), prefix, kUser, "下载制品",
                              jobOf({{"jobId", "j/1"},
                                     {"status", "running"},
                                     {"phase", "downloading"},
                                     {"progress", 10}}))
                  .ok());

  ASSERT_EQ(t_.host->requests().size(), 3u);
  for (const auto& r : t_.host->requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, pollPath);
    EXPECT_EQ(r.userID, kUser);
  }
  // Three turns report progress, but the second and third produce the same text "verifying 50%",
  // and the log holds it once.
  EXPECT_THAT(logMessages(),
              ElementsAre("下载制品：downloading 10%", "下载制品：verifying 50%", "下载制品完成"));
  // The stage shown while each poll was out.
  EXPECT_THAT(stages, ElementsAre("downloading", "verifying", "verifying"));
  // The job's progress as each poll went out; the note names the job under
  // its prefix all the while.
  EXPECT_THAT(phases, ElementsAre(10, 50, 50));
  ASSERT_EQ(notes.size(), 3u);
  for (const auto& n : notes) {
    EXPECT_EQ(n.first, "j/1");
    EXPECT_EQ(n.second, prefix);
  }
  EXPECT_TRUE(followedJob().second.empty());
  EXPECT_TRUE(followedJob().first.empty());

  const deploymentRecord r = record();
  // The last phase was "verifying", yet the closing report goes back to the kind's plain stage.
  EXPECT_EQ(r.Stage, "downloading");
  EXPECT_EQ(r.Progress, 60);
  // The figures of the last answer, members it lacked kept from before.
  EXPECT_EQ(r.CurrentBytes, 7);
  // This 0 comes from the last answer itself, not from the check for a job that stands still; that
  // check is not run on a job that has succeeded.
  EXPECT_EQ(r.SpeedBytesPerSecond, 0);
  EXPECT_EQ(r.CurrentFile, "a.bin");
  EXPECT_EQ(r.TotalFiles, 2);
  EXPECT_TRUE(r.Estimated);
}

// A host that goes on reporting the speed its job had when it hung: once
// nothing has moved for five seconds (bytes, files, phase, progress), the
// record reads no speed and no time left; when it moves again, the host's
// figures are shown again.
TEST_F(ArtifactJobsTest, AJobThatDoesNotMoveShowsNoSpeed) {
  const std::string prefix = hostpath::artifactsPrepareJobPrefix();
  const json stuck = {{"phase", "downloading"},
                      {"progress", 6},
                      {"currentBytes", 700},
                      {"totalBytes", 9000},
                      {"speedBytesPerSecond", 690'000},
                      {"etaSeconds", 78},
                      {"currentFile", "model-1.safetensors"}};
  // Differs from the stuck answer in the byte count alone, which is enough to count as movement.
  json moved = stuck;
  moved["currentBytes"] = 800;
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;  // speed, time left at each poll
  auto step = [&](int seconds) {
    return [&, seconds](const FakeHostService::Request&) {
      seen.emplace_back(record().SpeedBytesPerSecond, record().ETASeconds);
      // The clock moves after the record has been read, so the time passed is first seen by the
      // wait's next turn. The changes are checked at 0, 3 and 6 s; at 6 s the unchanged job has
      // passed the five-second window and its figures become 0.
      t_.clock->advance(std::chrono::seconds(seconds));
    };
  };
  t_.host->script("GET", prefix + "j1", Answer::Json(stuck).onArrival(step(3)));
  t_.host->script("GET", prefix + "j1", Answer::Json(stuck).onArrival(step(3)));
  // Brings both a new byte count and the host's speed. The zeros were written into the job itself,
  // so the old speed can only return because the answer carries it again.
  t_.host->script("GET", prefix + "j1", Answer::Json(moved).onArrival(step(1)));
  t_.host->script("GET", prefix + "j1", Answer::Json({{"status", "succeeded"}}).onArrival(step(0)));
  json start = stuck;
  start["jobId"] = "j1";
  start["status"] = "running";
  ASSERT_TRUE(waitArtifactJob(*t_, bg(), prefix, kUser, "下载制品", jobOf(start)).ok());
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                      {690'000, 78},  // the start's answer
                      {690'000, 78},  // 3 s without a change
                      {0, 0},         // 6 s: it does not move
                      {690'000, 78},  // it moved
                  }));
}

TEST_F(ArtifactJobsTest, OnlyTheKindsOwnPhaseChangesTheStage) {
  struct Case {
    std::string prefix;
    std::string phase;
    std::string stage;
    std::int64_t progress;  // overall, at phase progress 50
  };
  // Each phase is tried under both prefixes: it changes the stage only where it is the kind's own.
  // The overall progress follows the prefix alone, 32 or 81 halfway through the job, whichever
  // stage is shown.
  const Case cases[] = {
      {hostpath::artifactsPrepareJobPrefix(), "verifying", "verifying", 32},
      {hostpath::artifactsPrepareJobPrefix(), "transferring", "downloading", 32},
      {hostpath::imagesLoadJobPrefix(kSerial), "transferring", "transferring", 81},
      {hostpath::imagesLoadJobPrefix(kSerial), "verifying", "loading", 81},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " " + c.phase);
    TestEnv t;
    loomcore::addRecord(t, kStatusDeploying);
    deploymentRecord seen;
    t.host->script("GET", c.prefix + "j1",
                   Answer::Json({{"status", "succeeded"}}).onArrival([&](const auto&) {
                     // Copied while the poll is out, because the closing report overwrites the
                     // stage, the message and the progress before the wait returns.
                     seen = recordOf(t);
                   }));
    ASSERT_TRUE(
        waitArtifactJob(
            *t, bg(), c.prefix, kUser, "label",
            jobOf({{"jobId", "j1"}, {"status", "running"}, {"phase", c.phase}, {"progress", 50}}))
            .ok());
    EXPECT_EQ(seen.Stage, c.stage);
    EXPECT_EQ(seen.Progress, c.progress);
    // Progress messages join label and phase with a full-width colon, whereas the error texts use
    // an ASCII colon and a space.
    EXPECT_EQ(seen.Message, "label：" + c.phase + " 50%");
  }
}

TEST_F(ArtifactJobsTest, FailedCanceledAndPollErrorsEndTheWait) {
  struct Case {
    std::string name;
    json started;
    // Empty where the job has failed before the first poll and no request is expected.
    std::optional<Answer> poll;
    std::string error;
  };
  const json running = {{"jobId", "j1"}, {"status", "running"}};
  // The text is label, ": ", error, a space, message. A canceled job without an error therefore
  // shows two spaces after the colon. Errors of the poll itself are passed on as the client gives
  // them, without the label.
  const Case cases[] = {
      {"failed at start",
       {{"jobId", "j1"},
        {"status", "failed"},
        {"error", "disk full"},
        {"message", "download failed"}},
       std::nullopt,
       "下载制品: disk full download failed"},
      {"canceled while polled", running,
       Answer::Json({{"status", "canceled"}, {"message", "canceled by request"}}),
       "下载制品:  canceled by request"},
      {"poll refused", running, Answer::Http(500, "boom\n"),
       "Host 500 Internal Server Error: boom"},
      {"poll exchange failed", running, Answer::Fail(Status::Error("connection reset")),
       "connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv t;
    const std::string prefix = hostpath::artifactsPrepareJobPrefix();
    if (c.poll) t.host->script("GET", prefix + "j1", *c.poll);
    Status s = waitArtifactJob(*t, bg(), prefix, kUser, "下载制品", jobOf(c.started));
    EXPECT_EQ(s.message(), c.error);
    EXPECT_EQ(t.host->pending(), 0u);
    // Two of these cases end on a failed job and two on a poll error, which returns from the
    // middle of the loop; the note must be gone after both, which its destructor sees to.
    EXPECT_TRUE(followedJobOf(t).second.empty());
    EXPECT_TRUE(followedJobOf(t).first.empty());
  }
}

TEST_F(ArtifactJobsTest, ACancelEndsTheWaitBetweenPollsAtOnce) {
  // A poll interval that no test could sit out: only the cancel can end it.
  t_.env->timings.jobPollInterval = std::chrono::hours(1);
  ContextPtr ctx = Context::WithCancel(bg());
  // Written by the waiting thread and read only after join(), so it needs no lock.
  Status result;
  std::thread wait([&] {
    result = waitArtifactJob(
        *t_, ctx, hostpath::artifactsPrepareJobPrefix(), kUser, "下载制品",
        jobOf(
            {{"jobId", "j1"}, {"status", "running"}, {"phase", "downloading"}, {"progress", 20}}));
  });
  // The job is reported just before the wait begins.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits for the report that precedes the sleep. The deadline turns a wait that reports nothing
  // into a failed check instead of a test that hangs.
  while (record().Stage != "downloading" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // EXPECT and not ASSERT: returning here would destroy a thread that can still be joined, which
  // ends the whole program.
  EXPECT_EQ(record().Stage, "downloading") << "the wait never reported the job";
  // The note is set before the loop starts, so it must be visible once the stage is.
  EXPECT_EQ(followedJob().second, hostpath::artifactsPrepareJobPrefix());
  ctx->cancel();
  wait.join();
  EXPECT_TRUE(result.isCanceled()) << result.message();
  // Each turn sleeps before it polls, so a cancel during the first sleep leaves no request behind.
  EXPECT_TRUE(t_.host->requests().empty());
  EXPECT_TRUE(followedJob().second.empty());
}

TEST_F(ArtifactJobsTest, WithoutARunningRecordNothingIsWritten) {
  // Ends the run but leaves the record in the store, where record() still finds it below.
  store().endRun(kRecord);
  // Counted after endRun, so that a save made by ending the run is not taken for one made by the
  // wait.
  const std::size_t writesBefore = t_.fs->writeCount();
  const std::string prefix = hostpath::artifactsPrepareJobPrefix();
  t_.host->script("GET", prefix + "j1", Answer::Json({{"status", "succeeded"}}));
  // The job is still followed to its end and the result is still OK; only the reports have nowhere
  // to go.
  ASSERT_TRUE(waitArtifactJob(*t_, bg(), prefix, kUser, "下载制品",
                              jobOf({{"jobId", "j1"}, {"status", "running"}}))
                  .ok());
  EXPECT_EQ(t_.fs->writeCount(), writesBefore);
  EXPECT_TRUE(record().Logs.empty());
}

// ---- uploads ----

class UploadTest : public ArtifactJobsTest {
 protected:
  UploadTest() {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folders. Whatever an earlier run left under the same name is removed first.
    drive_ = std::filesystem::temp_directory_path() /
             ("upload_test_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(drive_);
    t_.env->networkDriveRoot = drive_.string();
    // The size must match what writeFile is asked to write, as the upload compares the two. The
    // digest is only passed on as a field and not compared with the content, so any text will do.
    file_ =
        artifactFile{"sub__weights.bin", 150000, std::string(64, 'a'), "https://example.invalid/x"};
  }
  ~UploadTest() override { std::filesystem::remove_all(drive_); }

  // Writes the file where the download job leaves it.
  std::string writeFile(std::int64_t size) {
    std::filesystem::path dir = std::filesystem::path(networkRoot(*t_)) / "target";
    std::filesystem::create_directories(dir);
    content_.resize(static_cast<std::size_t>(size));
    // The pattern (0, 13, 26, ...) passes through all 256 byte values before it repeats, so bytes
    // that arrive shifted by less than 256 places do not compare equal.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 13);
    // The stream is a temporary: it is flushed and closed at the end of this statement, before an
    // upload opens the file.
    std::ofstream((dir / file_.Name).string(), std::ios::binary)
        .write(content_.data(), static_cast<std::streamsize>(content_.size()));
    return (dir / file_.Name).string();
  }

  std::filesystem::path drive_;
  artifactFile file_;
  std::string content_;
};

TEST_F(UploadTest, TheFileIsBelowTheDistributionsFolderOnTheDrive) {
  t_.env->networkDriveRoot = "/mnt/home/";
  t_.env->distribution.StoragePath = "AI 模型//Pellix/./x";
  // Joining gives "/mnt/home//AI 模型//Pellix/./x"; cleaning drops the doubled slashes and the "."
  // segment and leaves the space and the non-ASCII characters alone.
  EXPECT_EQ(networkRoot(*t_), "/mnt/home/AI 模型/Pellix/x");
}

TEST_F(UploadTest, AFileOfTheWrongSizeOrNoneIsRefusedBeforeAnyRequest) {
  // Nothing has been written yet, so the open itself fails and its error comes back unchanged.
  // Only its beginning, which names the path, is compared.
  Status missing = uploadModelFile(*t_, bg(), kSerial, kUser, file_);
  EXPECT_THAT(missing.message(),
              ::testing::StartsWith("open " + networkRoot(*t_) + "/target/sub__weights.bin: "));
  // One byte short is enough: the size must match exactly.
  writeFile(file_.Size - 1);
  EXPECT_EQ(uploadModelFile(*t_, bg(), kSerial, kUser, file_).message(),
            "downloaded file has wrong size: sub__weights.bin");
  EXPECT_TRUE(t_.host->requests().empty());
}

TEST_F(UploadTest, OneOpenOfTheFileGivesBothItsSizeAndItsBytes) {
  auto drive = std::make_shared<FakeFileSystem>();
  t_.env->driveFiles = drive;
  t_.env->networkDriveRoot = "/mnt/home";
  t_.env->distribution.StoragePath = "models/pellix";
  const std::string path = "/mnt/home/models/pellix/target/sub__weights.bin";
  // Exactly file_.Size bytes, so that the size check lets the upload through.
  drive->setFile(path, std::string(150000, 'w'));
  t_.host->script("POST", hostpath::artifactsUpload(kSerial), Answer::Json({}));

  ASSERT_TRUE(uploadModelFile(*t_, bg(), kSerial, kUser, file_).ok());
  EXPECT_THAT(drive->opens(), ElementsAre(path));
  ASSERT_EQ(t_.host->requests().size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 150000 bytes.
  EXPECT_TRUE(t_.host->requests()[0].fileData == std::string(150000, 'w'));

  drive->setFile(path, std::string(149999, 'w'));
  EXPECT_EQ(uploadModelFile(*t_, bg(), kSerial, kUser, file_).message(),
            "downloaded file has wrong size: sub__weights.bin");
  // The refused file was opened once more, for its size, and the request count stays at 1.
  EXPECT_THAT(drive->opens(), ElementsAre(path, path));
  EXPECT_EQ(t_.host->requests().size(), 1u);
}

// With a store that saves in the background, an upload's progress reports
// never wait for the disk: the whole file reaches the host while every
// save is held, as on a slow disk or with a store of thousands of records,
// and the newest figures reach the file, and then readers, once the disk
// lets them.
TEST_F(UploadTest, ProgressReportsNeverWaitForTheDisk) {
  // With an interval of 0 the time since the last report is not below it even while the fake clock
  // stands still, so no read is held back.
  t_.env->timings.uploadReportInterval = std::chrono::milliseconds(0);  // report every read
  store().saveInBackground(t_.tasks);
  writeFile(file_.Size);
  t_.host->script("POST", hostpath::artifactsUpload(kSerial), Answer::Json({{"verified", true}}));
  t_.fs->holdWrites();
  // Runs on its own thread, so that this one can give up waiting and release the writes if the
  // upload blocks on them.
  std::future<Status> upload = std::async(
      std::launch::async, [&] { return uploadModelFile(*t_, bg(), kSerial, kUser, file_); });
  const bool sent = upload.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Must come before the ASSERT: the destructor of a future from std::async waits for its task, so
  // leaving the test with the writes still held would hang it.
  if (!sent) t_.fs->releaseWrites();  // so that the test ends
  ASSERT_TRUE(sent) << "the upload waited for the disk";
  ASSERT_TRUE(upload.get().ok());
  ASSERT_EQ(t_.host->requests().size(), 1u);
  EXPECT_EQ(t_.host->requests()[0].fileData.size(), 150000u);
  // Readers see what the file holds, so not yet the last figures.
  EXPECT_LT(record().CurrentBytes, 150000);
  // One write waits for the disk; the reports after it wait in memory.
  EXPECT_LE(t_.fs->heldWrites(), 1u);
  t_.fs->releaseWrites();
  // The upload's return does not mean that its figures are saved; the background tasks have to
  // finish before the record and the file are compared.
  t_.tasks->waitIdle();
  EXPECT_EQ(record().CurrentBytes, 150000);
  const auto saved = decodeSavedRecords(*t_.fs->file("/data/deployments.json"));
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(saved->at(0).CurrentBytes, 150000);
}

TEST_F(UploadTest, StreamsTheFieldsAndTheFileAndReportsOnceAtTheEnd) {
  // The time since the reader was built stays 0 and thus below the interval, so reads before the
  // end report nothing and only the end of the file gets through.
  t_.env->timings.uploadReportInterval = std::chrono::seconds(1);  // the clock stands still
  writeFile(file_.Size);
  testing::editRecord(store(), kRecord, [](deploymentRecord& r) {
    r.SpeedBytesPerSecond = 12345;  // measured on the file before
    r.ETASeconds = 67;
    r.Stage = "transferring";
  });
  t_.host->script("POST", hostpath::artifactsUpload(kSerial), Answer::Json({{"verified", true}}));
  // Counted after the edit above, so that the edit's own save is left out.
  const std::size_t writesBefore = t_.fs->writeCount();

  ASSERT_TRUE(uploadModelFile(*t_, bg(), kSerial, kUser, file_).ok());

  ASSERT_EQ(t_.host->requests().size(), 1u);
  const FakeHostService::Request r = t_.host->requests()[0];
  EXPECT_EQ(r.path, "/model-host/v1/devices/SN%2F1/artifacts/upload");
  EXPECT_EQ(r.userID, kUser);
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : r.fields) fields.emplace_back(f.name, f.value);
  // ElementsAre fixes the order of the five fields as well as their values.
  EXPECT_THAT(fields,
              ElementsAre(Pair("role", "target"), Pair("namespace", t_.env->distribution.Namespace),
                          Pair("name", "sub__weights.bin"), Pair("size", "150000"),
                          Pair("sha256", std::string(64, 'a'))));
  EXPECT_EQ(r.fileField, "file");
  EXPECT_EQ(r.fileName, "sub__weights.bin");
  EXPECT_EQ(r.contentType, "application/octet-stream");
  EXPECT_TRUE(r.fileData == content_);

  EXPECT_EQ(t_.fs->writeCount() - writesBefore, 1u);  // one report: the end of the file
  const deploymentRecord rec = record();
  EXPECT_EQ(rec.CurrentBytes, 150000);
  EXPECT_EQ(rec.TotalBytes, 150000);
  EXPECT_EQ(rec.CurrentFile, "sub__weights.bin");
  EXPECT_EQ(rec.PhaseProgress, 100);
  // No time measured: the figures of the file before stay rather than
  // blanking the speed at every file.
  EXPECT_EQ(rec.SpeedBytesPerSecond, 12345);
  EXPECT_EQ(rec.ETASeconds, 67);
  EXPECT_EQ(rec.Stage, "transferring");
  // An upload writes figures of the current file only; the overall progress, the stage and the log
  // are left alone.
  EXPECT_EQ(rec.Progress, 0);
  EXPECT_TRUE(rec.Logs.empty());
}

TEST_F(UploadTest, ARefusedUploadGivesTheStatusLineAndTheBodyUntrimmed) {
  writeFile(file_.Size);
  t_.host->script("POST", hostpath::artifactsUpload(kSerial), Answer::Http(413, " too large \n"));
  // The body is appended as it came: its leading space follows the one after the colon, and the
  // line break stays at the end.
  EXPECT_EQ(uploadModelFile(*t_, bg(), kSerial, kUser, file_).message(),
            "model upload sub__weights.bin: Host 413 Payload Too Large:  too large \n");

  // Only the first 32768 bytes of a long answer.
  t_.host->script("POST", hostpath::artifactsUpload(kSerial),
                  Answer::Http(500, std::string(40000, 'x')));
  EXPECT_EQ(
      uploadModelFile(*t_, bg(), kSerial, kUser, file_).message(),
      "model upload sub__weights.bin: Host 500 Internal Server Error: " + std::string(32768, 'x'));

  t_.host->script("POST", hostpath::artifactsUpload(kSerial),
                  Answer::Fail(Status::Error("connection reset")));
  // No answer arrived at all, so there is no status line to quote, and the client's error is
  // passed on without the file's name.
  EXPECT_EQ(uploadModelFile(*t_, bg(), kSerial, kUser, file_).message(), "connection reset");
}

TEST_F(UploadTest, RecordsThatDoNotRunAreLeftAlone) {
  writeFile(file_.Size);
  // Two ways of having nothing to report to: a record in the store's running place whose status is
  // not a running one, and no run at all. The empty string stands for the second.
  for (std::string status : {"queued", "stopped", ""}) {
    SCOPED_TRACE(status);
    if (status.empty()) {
      store().endRun(kRecord);
    } else {
      addRecord(status);
    }
    const std::size_t writesBefore = t_.fs->writeCount();
    t_.host->script("POST", hostpath::artifactsUpload(kSerial), Answer::Json({}));
    // The file is sent and the upload succeeds all the same; only the figures are dropped.
    ASSERT_TRUE(uploadModelFile(*t_, bg(), kSerial, kUser, file_).ok());
    const deploymentRecord rec = record();
    EXPECT_EQ(rec.CurrentBytes, 0);
    EXPECT_EQ(rec.CurrentFile, "");
    // The write count is checked only without a run. In the other cases the store's update is
    // still entered, and just the edit inside it returns early.
    if (status.empty()) {
      EXPECT_EQ(t_.fs->writeCount(), writesBefore);
    }
  }
}

// ---- read progress ----

TEST(UploadLegMeterTest, TimesTheWholeLegOverItsLastSecondsAndNeverFromLessThanASecond) {
  using std::chrono::milliseconds;
  // The meter is given each time as an argument, so any fixed start will do and no clock is
  // needed.
  const UploadLegMeter::TimePoint t0{};
  // Three files: 1500 bytes, then 9998500, then 5000000.
  UploadLegMeter leg(t0, 15'000'000);
  struct Step {
    const char* what;
    bool newFile;
    milliseconds at;
    std::int64_t readSoFar;  // of the current file
    std::int64_t speed, eta;
  };
  // Worked through for 3 s: 1500 + 3998500 = 4000000 bytes in 3 s give 1333333 per second, rounded
  // down; the 11000000 left take 8.25 s, rounded up to 9. At 6 s the oldest sample kept is the one
  // at 1 s, so 9000000 bytes in 5 s give 1800000. At 8 s the total falls from 12000000 to
  // 10500000, which clears the samples, so the speed starts again from there.
  const Step steps[] = {
      {"a small file in 2 ms tells nothing", true, milliseconds(2), 1500, 0, 0},
      {"1 s into the leg", true, milliseconds(1000), 998'500, 1'000'000, 14},
      {"2 s", false, milliseconds(2000), 1'998'500, 1'000'000, 13},
      {"3 s", false, milliseconds(3000), 3'998'500, 1'333'333, 9},
      {"4 s", false, milliseconds(4000), 5'998'500, 1'500'000, 6},
      {"5 s", false, milliseconds(5000), 7'998'500, 1'600'000, 5},
      {"6 s: the last five seconds, from 1 MB at 1 s", false, milliseconds(6000), 9'998'500,
       1'800'000, 3},
      {"7 s: the window moves across files", true, milliseconds(7000), 2'000'000, 2'000'000, 2},
      {"the file is sent again from its start", false, milliseconds(8000), 500'000, 0, 0},
      {"a second after the restart", false, milliseconds(9000), 1'500'000, 1'000'000, 4},
      {"no byte for four seconds: the window still holds some", false, milliseconds(13000),
       1'500'000, 200'000, 18},
      {"no byte for six seconds: it does not move", false, milliseconds(15000), 1'500'000, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // beginFile has to come before the file's first count: it takes the total so far as the base.
    // Without it the smaller count of the new file would look like a file sent again.
    if (step.newFile) leg.beginFile();
    const UploadLegMeter::Figures f = leg.sent(t0 + step.at, step.readSoFar);
    EXPECT_EQ(f.speedBytesPerSecond, step.speed);
    EXPECT_EQ(f.etaSeconds, step.eta);
  }
}

TEST(UploadProgressReaderTest, ReportsEachIntervalAndAtTheEndWithTheFiguresOfItsLeg) {
  FakeClock clock;
  // The leg and the reader below start at the same clock time, so the first interval and the first
  // span end together at 1 s.
  UploadLegMeter leg(clock.now(), 3'000'000);
  leg.beginFile();
  std::vector<uploadProgressReader::report> reports;
  uploadProgressReader reader(clock, std::chrono::seconds(1), leg,
                              [&](const auto& r) { reports.push_back(r); });
  // The time is given relative to the previous read, which puts the four reads at 400, 1000, 1999
  // and 2000 ms.
  auto readAt = [&](std::chrono::milliseconds after, std::int64_t read, bool atEnd = false) {
    clock.advance(after);
    reader.onRead(read, atEnd);
  };
  using std::chrono::milliseconds;

  // No report, but the leg still gets the sample: each read feeds it before the interval is looked
  // at.
  readAt(milliseconds(400), 400'000);  // too soon
  readAt(milliseconds(600), 1'000'000);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].read, 1'000'000);
  EXPECT_EQ(reports[0].speedBytesPerSecond, 1'000'000);
  // 2000000 of the leg's 3000000 bytes are left at 1000000 per second.
  EXPECT_EQ(reports[0].etaSeconds, 2);
  readAt(milliseconds(999), 1'999'000);                // too soon
  readAt(milliseconds(1), 2'000'000, /*atEnd=*/true);  // the end reports at once
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].read, 2'000'000);
  EXPECT_EQ(reports[1].speedBytesPerSecond, 1'000'000);
  // The leg is larger than this file, so time is left even at the file's end: 1000000 bytes at
  // 1000000 per second.
  EXPECT_EQ(reports[1].etaSeconds, 1);
}

}  // namespace
}  // namespace loomcore

// The task runners: the real one waits for and joins every task it started,
// whoever started it; the fake records tasks and runs them on demand. The
// tests hand work to the runner's threads and wait through the runner,
// latches and joins only.
#include "core/tasks.h"

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fake_tasks.h"
#include "core/log.h"
#include "core/test_eventually.h"

namespace loomcore {
namespace {

using Names = std::vector<std::string>;
using testing::latchReleased;

// Any one wait for another thread; far above what a loaded sanitizer build
// takes.
constexpr std::chrono::seconds kWaitLimit{30};

TEST(ThreadTaskRunner, WaitIdleCoversTasksStartedByTasks) {
  ThreadTaskRunner runner;
  constexpr int kOuter = 4;
  std::latch go(1);
  std::atomic<int> inner{0};
  for (int i = 0; i < kOuter; ++i) {
    // Each task starts its follower only after the test is already waiting.
    ASSERT_TRUE(runner
                    .start("outer",
                           [&] {
                             EXPECT_TRUE(latchReleased(go, kWaitLimit))
                                 << "the test never let the outer tasks go";
                             EXPECT_TRUE(runner.start("inner", [&] { ++inner; }).ok());
                           })
                    .ok());
  }
  go.count_down();
  runner.waitIdle();
  EXPECT_EQ(inner.load(), kOuter);

  // The runner serves again after it was idle.
  bool again = false;
  ASSERT_TRUE(runner.start("again", [&] { again = true; }).ok());
  runner.waitIdle();
  EXPECT_TRUE(again);
}

TEST(ThreadTaskRunner, DestructorJoinsATaskStillRunning) {
  auto runner = std::make_unique<ThreadTaskRunner>();
  std::latch running(1);
  std::latch release(1);
  std::atomic<bool> destroyed{false};
  bool destroyedBeforeEnd = true;
  bool ended = false;
  ASSERT_TRUE(runner
                  ->start("held",
                          [&] {
                            running.count_down();
                            EXPECT_TRUE(latchReleased(release, kWaitLimit))
                                << "the test never released the task";
                            destroyedBeforeEnd = destroyed.load();
                            ended = true;
                          })
                  .ok());
  ASSERT_TRUE(latchReleased(running, kWaitLimit)) << "the task never started";
  std::thread owner([&] {
    runner.reset();
    destroyed = true;
  });
  release.count_down();
  owner.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(destroyedBeforeEnd);
}

TEST(ThreadTaskRunner, EscapingExceptionIsLoggedNotFatal) {
  std::vector<std::string> lines;
  LogSink previous = setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  {
    ThreadTaskRunner runner;
    ASSERT_TRUE(runner.start("deploy m1", [] { throw std::runtime_error("host went away"); }).ok());
    runner.waitIdle();
  }
  setLogSink(previous);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("task deploy m1: host went away"), std::string::npos) << lines[0];
}

TEST(FakeTaskRunner, RecordsAndRunsOnlyOnDemand) {
  FakeTaskRunner fake;
  Names ran;
  ASSERT_TRUE(fake.start("deploy",
                         [&] {
                           ran.push_back("deploy");
                           EXPECT_TRUE(fake.start("send", [&] { ran.push_back("send"); }).ok());
                         })
                  .ok());
  ASSERT_TRUE(fake.start("upload", [&] { ran.push_back("upload"); }).ok());
  EXPECT_EQ(fake.started(), (Names{"deploy", "upload"}));
  EXPECT_TRUE(ran.empty());

  ASSERT_TRUE(fake.runNext());
  EXPECT_EQ(ran, Names{"deploy"});
  EXPECT_EQ(fake.started(), (Names{"deploy", "upload", "send"}));
  EXPECT_EQ(fake.pending(), 2u);

  EXPECT_EQ(fake.runAll(), 2u);
  EXPECT_EQ(ran, (Names{"deploy", "upload", "send"}));
  EXPECT_FALSE(fake.runNext());

  fake.failStarts(Status::Error("no threads left"));
  EXPECT_FALSE(fake.start("refused", [&] { ran.push_back("refused"); }).ok());
  EXPECT_EQ(fake.pending(), 0u);
  EXPECT_EQ(fake.started().size(), 3u);
}

}  // namespace
}  // namespace loomcore

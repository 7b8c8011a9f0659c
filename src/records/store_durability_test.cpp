// The records file survives a process killed at any moment of a save: a
// child process saves generation after generation through the real file
// system and is killed with SIGKILL at random moments; after every kill the
// file must load and hold one whole generation, never older than the last
// one seen.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "records/store.h"

namespace loomcore {
namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 8;

std::unique_ptr<RecordStore> realStore(const std::string& dir) {
  return std::make_unique<RecordStore>(dir, makeRealFileSystem(), makeRealClock(),
                                       makeRealRandom());
}

// The child: continue from the generation on disk and save forever, telling
// the parent through `notify` (non-blocking) after each finished save.
[[noreturn]] void saveForever(const std::string& dir, int notify) {
  auto store = realStore(dir);
  if (!loadRecords(*store).ok()) _exit(3);
  for (int i = 0; i < kRecords; ++i) {
    if (store->find("record-" + std::to_string(i))) continue;
    deploymentRecord r;
    r.ID = "record-" + std::to_string(i);
    r.UserID = "u";
    r.Status = "succeeded";
    for (std::size_t k = 0; k < kMaxRecordLogs; ++k) {
      addRecordLog(*store, r, "log entry " + std::to_string(k) + " of a long deployment");
    }
    if (!store->put(r).ok()) _exit(4);
  }
  std::int64_t generation = store->find("record-0")->Progress;
  // Each change rewrites the whole file, all eight records with their logs;
  // the first record counts the generations.
  for (;;) {
    ++generation;
    if (!store
             ->put([&] {
               deploymentRecord r = *store->find("record-0");
               r.Progress = generation;
               r.Message = "generation " + std::to_string(generation);
               return r;
             }())
             .ok()) {
      _exit(4);
    }
    char done = 1;
    if (::write(notify, &done, 1) < 0 && errno != EAGAIN) _exit(5);
  }
}

TEST(StoreDurability, FileIsWholeAfterKillsAtRandomMoments) {
  std::string tmpl = (fs::temp_directory_path() / "store_durability.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl + "/data";

  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> savesToWait(0, 3);
  std::uniform_int_distribution<int> delayMicros(0, 5000);
  std::int64_t lastGeneration = 0;
  int killedMidRun = 0;
  for (int round = 0; round < 40; ++round) {
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      ::fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
      saveForever(dir, pipeFds[1]);
    }
    ::close(pipeFds[1]);
    // Let the child finish a few saves (or none), then kill it somewhere in
    // the middle of the next one.
    for (int n = savesToWait(rng); n > 0; --n) {
      char done;
      if (::read(pipeFds[0], &done, 1) != 1) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(rng)));
    ::kill(child, SIGKILL);
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    ++killedMidRun;

    auto store = realStore(dir);
    Status loaded = loadRecords(*store);
    ASSERT_TRUE(loaded.ok()) << "round " << round << ": " << loaded.message();
    const std::vector<deploymentRecord> records = store->all();
    if (records.size() < std::size_t(kRecords)) {
      // The first records are put in one by one; only that start may be short.
      ASSERT_EQ(lastGeneration, 0) << "records vanished after generation " << lastGeneration;
      continue;
    }
    ASSERT_EQ(records.size(), std::size_t(kRecords));
    const std::int64_t generation = store->find("record-0")->Progress;
    ASSERT_EQ(store->find("record-0")->Message,
              generation == 0 ? std::string() : "generation " + std::to_string(generation));
    for (const auto& r : records) ASSERT_EQ(r.Logs.size(), kMaxRecordLogs) << "round " << round;
    ASSERT_GE(generation, lastGeneration) << "the file went back to an older store";
    lastGeneration = generation;
  }
  EXPECT_EQ(killedMidRun, 40);
  EXPECT_GT(lastGeneration, 0);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace loomcore

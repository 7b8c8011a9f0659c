// Many threads use the store at once, as request handlers and a run do. The
// test command runs this under ThreadSanitizer, which reports any access to
// the records outside `mu`. A slow disk is the fake file system holding its
// writes: readers must not wait for it and see only what it holds, changes
// queued behind it share the next write, and saves reach the file in the
// order of their changes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_eventually.h"
#include "records/record_json.h"
#include "records/store.h"
#include "records/test_store.h"

namespace loomcore {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::TestStore;

// Long enough for any thread that is not blocked, on any build.
constexpr auto kBound = 10s;

deploymentRecord storedRecord(std::string id, std::string user) {
  deploymentRecord r;
  r.ID = std::move(id);
  r.UserID = std::move(user);
  r.Status = "succeeded";
  return r;
}

TEST(StoreConcurrency, WritersReadersAndSavesInterleaveSafely) {
  TestStore t;
  constexpr int kRecords = 6;
  constexpr int kRounds = 150;
  for (int i = 0; i < kRecords; ++i) {
    deploymentRecord r;
    r.ID = "r" + std::to_string(i);
    r.UserID = i % 2 == 0 ? "alice" : "bob";
    r.Status = "deploying";
    ASSERT_TRUE(t.store->put(r).ok());
  }
  t.store->beginRun("r0", Timestamp{}, [] {});

  std::atomic<bool> monotone{true};
  std::vector<std::thread> threads;
  // The run: progress reports and job reports on the current record, moving
  // on to the next record now and then as a new run would.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (i % 50 == 49) {
        t.store->beginRun("r" + std::to_string((i / 50 + 1) % kRecords), Timestamp{}, [] {});
      }
      updateCurrentRecord(*t, [&](deploymentRecord& r) {
        r.Stage = "downloading";
        // As the run's progress writers do: progress never falls.
        r.Progress = std::max<std::int64_t>(r.Progress, 5 + 55 * (i % 101) / 100);
        addRecordLog(*t, r, "下载 " + std::to_string(i % 7));
      });
      updateCurrentRecord(*t, [&](deploymentRecord& r) {
        r.CurrentBytes = i;
        r.TotalBytes = kRounds;
      });
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      updateCurrentRecord(*t, [&](deploymentRecord& r) { r.Message = "m" + std::to_string(i % 3); });
    }
  });
  // Handlers: renames and other changes on every record.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      t.store->change("r" + std::to_string(i % kRecords), RecordPremise::any(),
                      [i](deploymentRecord& r) { r.DeviceName = "name " + std::to_string(i); });
    }
  });
  // Readers encode the copies they get, after the lock is released, and
  // check that progress never falls within a run.
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&, reader] {
      std::vector<std::int64_t> last(kRecords, 0);
      for (int i = 0; i < kRounds; ++i) {
        const int k = (i + reader) % kRecords;
        auto copy = getRecord(*t, "r" + std::to_string(k), k % 2 == 0 ? "alice" : "bob");
        if (!copy) continue;
        (void)recordJSON(*copy).dump();
        if (copy->Progress < last[k]) monotone = false;
        last[k] = copy->Progress;
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_TRUE(monotone);
  // The newest snapshot is the one left on disk, so the last file is the
  // final state.
  const std::vector<deploymentRecord> records = t.store->all();
  std::vector<const deploymentRecord*> now;
  for (const auto& r : records) now.push_back(&r);
  auto file = t.fs->file(recordsPath(*t));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, encodeSavedRecords(now));
  auto decoded = decodeSavedRecords(*file);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->size(), std::size_t(kRecords));
  for (const auto& r : *decoded) {
    EXPECT_LE(r.Progress, 99);
    EXPECT_LE(r.Logs.size(), kMaxRecordLogs);
  }
}

TEST(StoreConcurrency, ReadersSeeOnlyWhatIsOnDiskAndNeverWaitForIt) {
  TestStore t;
  ASSERT_TRUE(t.store->put(storedRecord("r1", "alice")).ok());
  ASSERT_TRUE(t.store->put(storedRecord("r2", "alice")).ok());
  t.fs->holdWrites();
  auto renaming = std::async(std::launch::async, [&] {
    return t.store->changeSaved("r1", RecordPremise::any(),
                                [](deploymentRecord& r) { r.DeviceName = "renamed"; });
  });
  ASSERT_TRUE(eventually([&] { return t.fs->heldWrites() == 1; }, kBound));

  // While the rename's write waits for the disk, readers get the store as
  // the file holds it: a crash now would keep the old name.
  auto reading = std::async(std::launch::async, [&] {
    auto list = t.store->listOf("alice");
    auto copy = t.store->find("r1");
    auto texts = t.store->apiTextsOf("alice");
    bool renamedText = false;
    for (const auto& [at, text] : texts) renamedText |= text->find("renamed") != std::string::npos;
    return std::make_tuple(list.size(), copy ? copy->DeviceName : std::string("?"), renamedText);
  });
  const bool readerDone = reading.wait_for(kBound) == std::future_status::ready;
  // The change is not answered before it is on disk.
  const bool renameAnsweredEarly = renaming.wait_for(0s) == std::future_status::ready;
  t.fs->releaseWrites();
  ASSERT_TRUE(readerDone) << "a reader waited for the disk";
  EXPECT_FALSE(renameAnsweredEarly);
  EXPECT_EQ(reading.get(), std::make_tuple(std::size_t(2), std::string(""), false));

  ASSERT_TRUE(renaming.get().applied());
  EXPECT_EQ(t.store->find("r1")->DeviceName, "renamed");
  auto saved = decodeSavedRecords(*t.fs->file(recordsPath(*t)));
  ASSERT_TRUE(saved.ok());
  for (const auto& r : *saved) EXPECT_EQ(r.DeviceName, r.ID == "r1" ? "renamed" : "");
}

// A list finds each user's records through the store's index of users: a
// record put in again under another user moves between their lists, and a
// removal shows once it is on disk.
TEST(StoreConcurrency, ListsFollowTheOwnerAndShowARemovalOnceOnDisk) {
  TestStore t;
  ASSERT_TRUE(t.store->put(storedRecord("r1", "alice")).ok());
  ASSERT_TRUE(t.store->put(storedRecord("r2", "alice")).ok());
  ASSERT_TRUE(t.store->put(storedRecord("r1", "bob")).ok());
  const auto idsOf = [&](const char* user) {
    std::vector<std::string> ids;
    for (const auto& r : t.store->listOf(user)) ids.push_back(r.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(idsOf("alice"), std::vector<std::string>{"r2"});
  EXPECT_EQ(idsOf("bob"), std::vector<std::string>{"r1"});

  t.fs->holdWrites();
  auto removing = std::async(std::launch::async,
                             [&] { return t.store->remove("r2", RecordPremise::any()); });
  ASSERT_TRUE(eventually([&] { return t.fs->heldWrites() == 1; }, kBound));
  const std::vector<std::string> during = idsOf("alice");
  t.fs->releaseWrites();
  ASSERT_TRUE(removing.get().applied());
  EXPECT_EQ(during, std::vector<std::string>{"r2"});
  EXPECT_TRUE(idsOf("alice").empty());
  EXPECT_EQ(idsOf("bob"), std::vector<std::string>{"r1"});
}

// Actions that arrive while a write waits for the disk are carried by one
// write after it, not one write each; when the disk fails them, every one
// of them is taken back and told so.
TEST(StoreConcurrency, ActionsWaitingForTheDiskShareOneWrite) {
  for (const bool diskFails : {false, true}) {
    SCOPED_TRACE(diskFails ? "the disk fails" : "the writes land");
    TestStore t;
    constexpr int kRecords = 4;
    for (int i = 0; i < kRecords; ++i) {
      deploymentRecord r = storedRecord("r" + std::to_string(i), "alice");
      r.SerialNumber = "SN" + std::to_string(i);
      ASSERT_TRUE(t.store->put(r).ok());
    }
    const std::size_t writesBefore = t.fs->writeCount();
    t.fs->holdWrites();
    std::vector<std::future<ChangeOutcome>> claims;
    const auto claimOf = [&](int i) {
      return std::async(std::launch::async, [&t, i] {
        return t.store->claim("r" + std::to_string(i), RecordPremise::any(), "stop", {});
      });
    };
    claims.push_back(claimOf(0));
    ASSERT_TRUE(eventually([&] { return t.fs->heldWrites() == 1; }, kBound));
    for (int i = 1; i < kRecords; ++i) claims.push_back(claimOf(i));
    // Each waiting claim is taken in memory (what the next claim on its
    // device is decided on) before it is written.
    const bool allTaken =
        eventually([&] { return t.store->claimedRecords().size() == std::size_t(kRecords); }, kBound);
    if (diskFails) t.fs->failWrites(Status::Error("write: no space left on device"));
    t.fs->releaseWrites();
    std::vector<ChangeOutcome> outcomes;
    for (auto& c : claims) outcomes.push_back(c.get());
    ASSERT_TRUE(allTaken);

    for (int i = 0; i < kRecords; ++i) {
      EXPECT_EQ(outcomes[i].saveFailed(), diskFails) << "claim " << i;
      EXPECT_EQ(outcomes[i].applied(), !diskFails) << "claim " << i;
      EXPECT_EQ(t.store->find("r" + std::to_string(i))->Claim.held(), !diskFails) << "claim " << i;
    }
    // The held write and one more; none when the disk fails.
    EXPECT_EQ(t.fs->writeCount() - writesBefore, diskFails ? 0u : 2u);
    EXPECT_EQ(t.store->claimedRecords().size(), diskFails ? 0u : 4u);
    auto saved = decodeSavedRecords(t.fs->writes().back().data);
    ASSERT_TRUE(saved.ok());
    int claimedOnDisk = 0;
    for (const auto& r : *saved) claimedOnDisk += r.Claim.held() ? 1 : 0;
    EXPECT_EQ(claimedOnDisk, diskFails ? 0 : 4);
  }
}

TEST(StoreConcurrency, SavesQueuedBehindASlowDiskNeverTakeTheFileBack) {
  TestStore t;
  ASSERT_TRUE(t.store->put(storedRecord("r1", "alice")).ok());
  const std::size_t writesBefore = t.fs->writeCount();
  // Counted outside the store too, so that waiting on it never takes the
  // store's lock.
  std::atomic<int> applied{0};
  const auto count = [&](deploymentRecord& r) {
    ++r.CompletedFiles;
    ++applied;
  };

  // The first change's save holds the disk; the others encode their
  // snapshots meanwhile and wait for it in whatever order the threads run.
  t.fs->holdWrites();
  std::vector<std::thread> threads;
  threads.emplace_back([&] { t.store->change("r1", RecordPremise::any(), count); });
  ASSERT_TRUE(eventually([&] { return t.fs->heldWrites() == 1; }, kBound));
  constexpr int kWaiting = 6;
  for (int i = 0; i < kWaiting; ++i) {
    threads.emplace_back([&] { t.store->change("r1", RecordPremise::any(), count); });
  }
  const bool allApplied = eventually([&] { return applied == 1 + kWaiting; }, kBound);
  t.fs->releaseWrites();
  for (auto& th : threads) th.join();
  ASSERT_TRUE(allApplied);

  // Every write holds a newer store than the one before it, and the last
  // holds every change.
  const auto writes = t.fs->writes();
  std::vector<std::int64_t> written;
  for (std::size_t i = writesBefore; i < writes.size(); ++i) {
    auto saved = decodeSavedRecords(writes[i].data);
    ASSERT_TRUE(saved.ok());
    ASSERT_EQ(saved->size(), std::size_t(1));
    written.push_back(saved->front().CompletedFiles);
  }
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.front(), 1);
  EXPECT_EQ(written.back(), 1 + kWaiting);
  for (std::size_t i = 1; i < written.size(); ++i) {
    EXPECT_LT(written[i - 1], written[i]) << "write " << i << " took the file back";
  }
}

}  // namespace
}  // namespace loomcore

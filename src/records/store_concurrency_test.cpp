// Many threads use the store at once, as request handlers and a run do. The
// test command runs this under ThreadSanitizer, which reports any access to
// the records outside `mu`.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "records/record_json.h"
#include "records/store.h"
#include "records/test_store.h"

namespace loomcore {
namespace {

using testing::TestStore;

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
      progress(*t, "downloading", 5, 55, i % 101, "下载 " + std::to_string(i % 7));
      artifactJob job;
      job.Progress = i % 101;
      job.CurrentBytes = i;
      job.TotalBytes = kRounds;
      progressJob(*t, "downloading", 5, 55, "job", job);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) setMessage(*t, "m" + std::to_string(i % 3));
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
  // Every change was saved under the lock, so the last file is the final state.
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

}  // namespace
}  // namespace loomcore

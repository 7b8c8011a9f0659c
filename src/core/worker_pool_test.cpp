// The worker pool: it grows for blocked tasks, shrinks back to no threads
// once they have been idle, grows again afterwards, and keeps the order of
// tasks beyond its limit.
#include "core/worker_pool.h"

#include <atomic>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_eventually.h"
#include "core/thread_annotations.h"

namespace loomcore {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr auto kBound = 20s;

TEST(WorkerPool, GrowsForBlockedTasksThenEndsIdleThreads) {
  WorkerPool pool(8, 20ms);
  EXPECT_EQ(pool.threads(), 0u);

  // Five tasks that all wait for one release need five threads at once.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i) {
    pool.post([&, released] {
      ++started;
      released.wait();
      ++finished;
    });
  }
  ASSERT_TRUE(eventually([&] { return started == 5; }, kBound));
  EXPECT_EQ(pool.threads(), 5u);

  release.set_value();
  ASSERT_TRUE(eventually([&] { return finished == 5; }, kBound));
  // Nothing more to do: every thread ends.
  ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }, kBound));

  // And the pool still serves afterwards.
  std::promise<void> ran;
  pool.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kBound), std::future_status::ready);
}

TEST(WorkerPool, TasksBeyondTheLimitRunInOrderAndJoinRunsTheQueue) {
  WorkerPool pool(1, 10s);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Mutex mu;
  std::vector<int> order;
  pool.post([released] { released.wait(); });
  for (int i = 0; i < 4; ++i) {
    pool.post([&, i] {
      MutexLock lock(mu);
      order.push_back(i);
    });
  }
  EXPECT_EQ(pool.threads(), 1u);
  release.set_value();
  pool.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace loomcore

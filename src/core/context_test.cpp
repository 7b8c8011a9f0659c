/*
 * Exercises contexts against the real steady clock and the shared timer thread, and checks that
 * wrapped statuses still tell how work ended. Deadlines that should fire are a few milliseconds
 * long and those that should not are an hour, so a deadline that fails to fire shows up as a
 * hanging test rather than a failed expectation.
 */
#include "core/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace loomcore {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenWithTheParentsError) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithTimeout(parent, 1h);
  EXPECT_FALSE(child->done());
  parent->cancel();
  // No wait is needed: cancel() runs the parent's callbacks on this thread, and the child's link
  // is one of them.
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(child->err().isCanceled());
  EXPECT_EQ(child->err().message(), "context canceled");
}

TEST(Context, DeadlineEndsAWaitWithoutAnyoneLooking) {
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  // The timer thread ends the context after about 20 ms and wakes this sleep long before its hour
  // is over.
  Status s = ctx->sleepFor(1h);
  EXPECT_TRUE(s.isDeadlineExceeded());
  EXPECT_EQ(s.message(), "context deadline exceeded");
}

TEST(Context, ChildKeepsTheEarlierParentDeadline) {
  auto parent = Context::WithTimeout(Context::Background(), 10ms);
  auto child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline().has_value());
  // The times are equal, not merely close, because the child copies the parent's deadline.
  EXPECT_EQ(*child->deadline(), *parent->deadline());
  child->wait();
  EXPECT_TRUE(child->err().isDeadlineExceeded());
}

TEST(Context, CallbackRunsOnceAndNotAfterReset) {
  auto ctx = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0}, dropped{0};
  auto keep = ctx->onDone([&] { ++ran; });
  auto drop = ctx->onDone([&] { ++dropped; });
  drop.reset();
  std::thread t([&] { ctx->cancel(); });
  t.join();
  // The second cancel finds the context ended and returns before touching any callback.
  ctx->cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Registering on an ended context runs at once.
  auto late = ctx->onDone([&] { ++ran; });
  EXPECT_EQ(ran.load(), 2);
}

TEST(Context, DroppingTheLastChildReferenceInsideTheCallbackDoesNotDeadlock) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent);
  std::weak_ptr<Context> weak = child;
  child.reset();  // only the parent's callback can still reach it
  parent->cancel();
  EXPECT_TRUE(weak.expired());
}

TEST(Status, WrappingKeepsTheCancellationRecognisable) {
  Status inner = Status::Canceled();
  Status outer = Status::Wrap("runtime base", Status::Wrap("runtime archive", inner));
  EXPECT_EQ(outer.message(), "runtime base: runtime archive: context canceled");
  EXPECT_TRUE(outer.isCanceled());
  EXPECT_FALSE(outer.isDeadlineExceeded());
  // Wrapping an OK status must not turn success into an error.
  EXPECT_TRUE(Status::Wrap("x", Status::OK()).ok());
}

}  // namespace
}  // namespace loomcore

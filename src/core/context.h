// Context: cancellation and deadlines for work that may block.
//
// A context ends once, either because cancel() was called (its error is then
// "context canceled") or because its deadline passed ("context deadline
// exceeded"), or because its parent ended (with the parent's error). Every
// host call, wait and probe takes one, so that cancelling a deployment or a
// request ends whatever it is doing.
//
// Thread safety: every method may be called from any thread at any time.
// Deadlines are enforced by one shared timer thread, so a context with a
// deadline ends on time even when nobody is looking at it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/status.h"
#include "core/thread_annotations.h"

namespace loomcore {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static ContextPtr Background();
  // A child that ends when cancel() is called on it or when `parent` ends.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends `timeout` from now.
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context with "context canceled"; does nothing if it has ended.
  void cancel() EXCLUDES(mu_);
  bool done() const EXCLUDES(mu_);
  // OK while the context runs; afterwards the cancellation or deadline error.
  Status err() const EXCLUDES(mu_);
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline, if there is one (never negative).
  std::optional<Clock::duration> remaining() const;

  // Sleeps for `d` unless the context ends first. Returns OK after a full
  // sleep and err() when the context ended.
  Status sleepFor(Clock::duration d) const EXCLUDES(mu_);
  // Blocks until the context ends.
  void wait() const EXCLUDES(mu_);

  // Unregisters its callback when destroyed or reset. Once it returns, the
  // callback is not running and will not run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    std::uint64_t id_ = 0;
  };

  // Runs `fn` once when the context ends: on the thread that ends it, or at
  // once on this thread when it has already ended. `fn` must not block.
  [[nodiscard]] Registration onDone(std::function<void()> fn) EXCLUDES(mu_);

  // How many contexts wait in the deadline timer now; for tests and
  // diagnostics. A context that ended or went away no longer counts.
  static std::size_t deadlinesWaiting();

 private:
  struct PrivateTag {};

 public:
  explicit Context(PrivateTag) {}

 private:
  friend class ContextTimer;
  void end(const Status& why) EXCLUDES(mu_);
  void unregister(std::uint64_t id) EXCLUDES(mu_);

  mutable Mutex mu_;
  mutable CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  Status err_ GUARDED_BY(mu_);
  std::uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::uint64_t runningId_ GUARDED_BY(mu_) = 0;    // callback now running
  std::thread::id runningThread_ GUARDED_BY(mu_);  // thread running it
  std::map<std::uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  // Written while the context is made, before it is shared; read-only then.
  ContextPtr parent_;
  Registration parentLink_;
  std::optional<Clock::time_point> deadline_;
  // Its entry in the deadline timer while it waits there.
  std::optional<std::pair<Clock::time_point, std::uint64_t>> timerKey_ GUARDED_BY(mu_);
};

}  // namespace loomcore

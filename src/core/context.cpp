// Context implementation and the one timer thread that ends contexts at their
// deadlines.
#include "core/context.h"

#include <cstdint>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace loomcore {

// Ends contexts whose deadline has passed. One thread for the process,
// started on first use and kept for the life of the process.
class ContextTimer {
 public:
  static ContextTimer& instance() {
    static ContextTimer* timer = new ContextTimer();  // never destroyed: outlives every context
    return *timer;
  }

  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;

  Key add(Context::Clock::time_point when, const ContextPtr& ctx) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const Key key{when, ++last_};
    queue_.emplace(key, ctx);
    cv_.notifyOne();
    return key;
  }
  // A context that ended or went before its deadline leaves the queue at
  // once: its entry would keep the context's memory (the weak reference
  // holds the shared block) until the deadline, which for a run is 36 hours.
  void remove(const Key& key) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    queue_.erase(key);
  }
  std::size_t size() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return queue_.size();
  }

 private:
  ContextTimer() {
    // The members are already constructed when the constructor body runs, so the thread may use
    // them at once.
    std::thread([this] { loop(); }).detach();
  }

  void loop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(mu_);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be removed while the wait has the lock let go.
      const Context::Clock::time_point when = first->first.first;
      if (Context::Clock::now() < when) {
        cv_.waitUntil(mu_, when);
        continue;
      }
      std::weak_ptr<Context> weak = first->second;
      queue_.erase(first);
      lock.unlock();
      if (ContextPtr ctx = weak.lock()) ctx->end(Status::DeadlineExceeded());
      lock.lock();
    }
  }

  // Lock order: a context's lock, then the timer's; the timer never holds
  // its own while it ends a context.
  Mutex mu_ ACQUIRED_AFTER(Context::mu_);
  CondVar cv_;
  std::uint64_t last_ GUARDED_BY(mu_) = 0;
  std::map<Key, std::weak_ptr<Context>> queue_ GUARDED_BY(mu_);
};

std::size_t Context::deadlinesWaiting() { return ContextTimer::instance().size(); }

ContextPtr Context::Background() {
  static ContextPtr background = std::make_shared<Context>(PrivateTag{});
  return background;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  auto child = std::make_shared<Context>(PrivateTag{});
  child->parent_ = parent;
  child->deadline_ = parent->deadline();
  std::weak_ptr<Context> weak = child;
  // The child owns its parent through parent_, so a strong pointer to the child in the parent's
  // callback would form a cycle. If the parent has already ended, onDone runs the callback at once
  // and the child is returned ended.
  child->parentLink_ = parent->onDone([weak, parent = std::weak_ptr<Context>(parent)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (c && p) c->end(p->err());
  });
  return child;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr child = WithCancel(parent);
  if (!child->deadline_ || deadline < *child->deadline_) {
    child->deadline_ = deadline;
    if (Clock::now() >= deadline) {
      child->end(Status::DeadlineExceeded());
    } else {
      const auto key = ContextTimer::instance().add(deadline, child);
      MutexLock lock(child->mu_);
      // The timer may have ended it already, having let go of its entry.
      if (!child->done_) child->timerKey_ = key;
    }
  }
  return child;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context::~Context() {
  if (timerKey_) ContextTimer::instance().remove(*timerKey_);
}

void Context::cancel() { end(Status::Canceled()); }

bool Context::done() const {
  MutexLock lock(mu_);
  return done_;
}

Status Context::err() const {
  MutexLock lock(mu_);
  return err_;
}

std::optional<Context::Clock::time_point> Context::deadline() const { return deadline_; }

std::optional<Context::Clock::duration> Context::remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

Status Context::sleepFor(Clock::duration d) const {
  MutexLock lock(mu_);
  const Clock::time_point until = Clock::now() + d;
  while (!done_ && cv_.waitUntil(mu_, until)) {
  }
  return err_;
}

void Context::wait() const {
  MutexLock lock(mu_);
  while (!done_) cv_.wait(mu_);
}

void Context::end(const Status& why) {
  MutexLock lock(mu_);
  if (done_) return;
  done_ = true;
  err_ = why.ok() ? Status::Canceled() : why;
  cv_.notifyAll();
  // Lock order: a context's lock, then the timer's; the timer never holds
  // its own while it ends a context.
  if (timerKey_) {
    ContextTimer::instance().remove(*timerKey_);
    timerKey_.reset();
  }
  // Run the callbacks one at a time outside the lock; unregister() waits
  // while the one it names is running.
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    runningId_ = it->first;
    runningThread_ = std::this_thread::get_id();
    std::function<void()> fn = std::move(it->second);
    callbacks_.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    runningId_ = 0;
    runningThread_ = std::thread::id();
    cv_.notifyAll();
  }
}

Context::Registration Context::onDone(std::function<void()> fn) {
  MutexLock lock(mu_);
  if (done_) {
    lock.unlock();
    fn();
    return Registration();
  }
  std::uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(fn));
  return Registration(weak_from_this(), id);
}

void Context::unregister(std::uint64_t id) {
  MutexLock lock(mu_);
  callbacks_.erase(id);
  // A callback may drop the last reference to its own registrant; it must
  // not wait for itself.
  if (runningThread_ == std::this_thread::get_id()) return;
  while (runningId_ == id) cv_.wait(mu_);
}

Context::Registration::Registration(Registration&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The callback held so far is unregistered first, which may wait for it to finish on another
    // thread.
    reset();
    ctx_ = std::move(other.ctx_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Context::Registration::reset() {
  if (id_ == 0) return;
  // A context that is gone took its callbacks with it, so there is nothing to unregister.
  if (auto ctx = ctx_.lock()) ctx->unregister(id_);
  id_ = 0;
  ctx_.reset();
}

}  // namespace loomcore

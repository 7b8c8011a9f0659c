// Clang's thread-safety annotations and a mutex, a lock and a condition
// variable that carry them.
//
// The standard library's mutex is not annotated, so the analysis cannot see
// what it guards; `Mutex`, `MutexLock` and `CondVar` wrap the standard types
// so that a field marked GUARDED_BY and a function marked REQUIRES are
// checked by clang (-Wthread-safety), and a lock order written with
// ACQUIRED_BEFORE / ACQUIRED_AFTER is checked where clang checks orders
// (-Wthread-safety-beta). Under other compilers the macros expand to nothing
// and the wrappers cost what the standard types cost. Safe from any thread,
// as a mutex is.
//
// The analysis reads a lambda as a function of its own, which holds no lock:
// a wait is written as a loop around CondVar::wait in the locked scope, not
// with a predicate lambda, and a lambda called at once inside a locked scope
// says so with Mutex::assertHeld.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LOOMCORE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LOOMCORE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) LOOMCORE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY LOOMCORE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) LOOMCORE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) LOOMCORE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) LOOMCORE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) LOOMCORE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) LOOMCORE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LOOMCORE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) LOOMCORE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LOOMCORE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LOOMCORE_THREAD_ANNOTATION(assert_capability(x))

namespace loomcore {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds this mutex where it cannot see
  // it: in a lambda called inside the locked scope, or where the lock was
  // taken under another name for the same mutex (through another object's
  // reference to it). Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for the scope it lives in. unlock() and lock() let go of it
// and take it again inside the scope (to run a callback or join a thread
// outside it); the end of the scope lets go only if it is held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over a Mutex the caller holds; each wait lets go of
// it while waiting and holds it again when it returns. Wakes may be
// spurious, so every wait sits in a loop over its condition.
class CondVar {
 public:
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> held(mu.mu_, std::adopt_lock);
    cv_.wait(held);
    held.release();
  }
  // False once `deadline` has passed.
  template <class Clock, class Duration>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> held(mu.mu_, std::adopt_lock);
    const std::cv_status woke = cv_.wait_until(held, deadline);
    held.release();
    return woke == std::cv_status::no_timeout;
  }

  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace loomcore

// Clang's thread-safety annotations and a mutex that carries them.
//
// The standard library's mutex is not annotated, so the analysis cannot see
// what it guards; `Mutex` and `MutexLock` wrap it so that a field marked
// GUARDED_BY and a function marked REQUIRES are checked by clang
// (-Wthread-safety). Under other compilers the macros expand to nothing and
// the wrappers cost what the standard types cost. Safe from any thread, as a
// mutex is.
#pragma once

#include <mutex>

#if defined(__clang__)
#define LOOMCORE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LOOMCORE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) LOOMCORE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY LOOMCORE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) LOOMCORE_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) LOOMCORE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) LOOMCORE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) LOOMCORE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LOOMCORE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace loomcore {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for the scope it lives in.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace loomcore

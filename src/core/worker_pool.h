// WorkerPool: the threads that run the HTTP handlers which may block (a host
// call, a wait on the record store), off the I/O threads.
//
// A thread is made when a task finds none idle, up to `maxThreads`, so a few
// handlers blocked on a slow host never hold up the others; tasks beyond the
// limit wait in order. A thread that finds no task for `idleLimit` ends, so
// a burst of requests leaves no threads behind; when the last one ends, the
// memory the burst's threads freed is handed back to the system. post() and
// threads() may be called from any thread, tasks included; join() from the
// owner, never from a task.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "core/thread_annotations.h"

namespace loomcore {

class WorkerPool {
 public:
  WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit);
  // Joins, like join().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread; dropped once join() has begun.
  void post(std::function<void()> task) EXCLUDES(mu_);
  // Runs what is queued, then ends and joins every thread.
  void join() EXCLUDES(mu_);
  // Threads that have not ended (busy or idle).
  std::size_t threads() EXCLUDES(mu_);

 private:
  void run(std::uint64_t id) EXCLUDES(mu_);
  // The threads that ended on their own, taken out of threads_ for joining
  // (all but `self`, which cannot join itself).
  std::vector<std::thread> takeEndedLocked(std::uint64_t self) REQUIRES(mu_);

  const std::size_t max_;
  const std::chrono::milliseconds idleLimit_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::map<std::uint64_t, std::thread> threads_ GUARDED_BY(mu_);  // not yet joined
  std::vector<std::uint64_t> ended_ GUARDED_BY(mu_);              // ids in threads_ that ended idle
  std::size_t live_ GUARDED_BY(mu_) = 0;                          // threads not ended
  std::size_t idle_ GUARDED_BY(mu_) = 0;                          // threads waiting for a task
  std::uint64_t nextId_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace loomcore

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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace loomcore {

class WorkerPool {
 public:
  WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit);
  // Joins, like join().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread; dropped once join() has begun.
  void post(std::function<void()> task);
  // Runs what is queued, then ends and joins every thread.
  void join();
  // Threads that have not ended (busy or idle).
  std::size_t threads();

 private:
  void run(std::uint64_t id);
  // The threads that ended on their own, taken out of threads_ for joining
  // (all but `self`, which cannot join itself).
  std::vector<std::thread> takeEndedLocked(std::uint64_t self);

  const std::size_t max_;
  const std::chrono::milliseconds idleLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;       // guarded by mu_
  std::map<std::uint64_t, std::thread> threads_;  // not yet joined; guarded by mu_
  std::vector<std::uint64_t> ended_;              // ids in threads_ that ended idle; guarded by mu_
  std::size_t live_ = 0;                          // threads not ended; guarded by mu_
  std::size_t idle_ = 0;                          // threads waiting for a task; guarded by mu_
  std::uint64_t nextId_ = 0;                      // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
};

}  // namespace loomcore

// The worker pool behind core/worker_pool.h. One mutex guards the queue and
// the thread bookkeeping; tasks run and threads are joined outside it. A
// thread that ends idle joins the threads that ended before it, so at most
// one ended thread waits for its join until the next post() or join().
// When join() has begun, ended_ is left alone: join() owns every thread.
#include "core/worker_pool.h"

#include <malloc.h>

#include <algorithm>

namespace loomcore {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleLimit)
    : max_(std::max<std::size_t>(1, maxThreads)), idleLimit_(idleLimit) {}

WorkerPool::~WorkerPool() { join(); }

std::vector<std::thread> WorkerPool::takeEndedLocked(std::uint64_t self) {
  // A loop, not erase_if: the analysis would read a lambda as holding no lock.
  std::vector<std::thread> out;
  std::vector<std::uint64_t> kept;
  for (std::uint64_t id : ended_) {
    if (id == self) {
      kept.push_back(id);
      continue;
    }
    auto it = threads_.find(id);
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  ended_.swap(kept);
  return out;
}

void WorkerPool::post(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    ended = takeEndedLocked(0);  // ids start at 1
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && live_ < max_) {
      const std::uint64_t id = ++nextId_;
      // The thread waits for mu_ before it looks at anything, so it is in
      // threads_ by then.
      threads_.emplace(id, std::thread([this, id] { run(id); }));
      ++live_;
    } else {
      cv_.notifyOne();
    }
  }
  for (std::thread& t : ended) t.join();
}

void WorkerPool::join() {
  std::map<std::uint64_t, std::thread> threads;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    ended_.clear();
  }
  cv_.notifyAll();
  for (auto& [id, t] : threads) t.join();
}

std::size_t WorkerPool::threads() {
  MutexLock lock(mu_);
  return live_;
}

void WorkerPool::run(std::uint64_t id) {
  MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    const auto until = std::chrono::steady_clock::now() + idleLimit_;
    while (queue_.empty() && !stopping_ && cv_.waitUntil(mu_, until)) {
    }
    const bool woken = !queue_.empty() || stopping_;
    --idle_;
    if (!woken) break;     // idle for the whole limit
    if (queue_.empty()) {  // stopping, and nothing left to run
      --live_;
      return;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // drop what it holds before waiting again
    lock.lock();
  }
  // Ending idle: join the threads that ended before, hand memory back if
  // this was the last, and only then offer this thread for joining, so that
  // whoever joins it (post() may run on an I/O thread) waits for nothing.
  --live_;
  const bool last = live_ == 0;
  std::vector<std::thread> ended = takeEndedLocked(id);
  lock.unlock();
  for (std::thread& t : ended) t.join();
  // The pool is empty: what the threads freed goes back to the system
  // instead of staying in the allocator's per-thread arenas.
  if (last) malloc_trim(0);
  lock.lock();
  // While stopping, join() owns every thread object instead.
  if (!stopping_) ended_.push_back(id);
}

}  // namespace loomcore

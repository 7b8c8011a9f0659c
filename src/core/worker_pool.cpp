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
  std::vector<std::thread> out;
  std::erase_if(ended_, [&](std::uint64_t id) {
    if (id == self) return false;
    auto it = threads_.find(id);
    out.push_back(std::move(it->second));
    threads_.erase(it);
    return true;
  });
  return out;
}

void WorkerPool::post(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
      cv_.notify_one();
    }
  }
  for (std::thread& t : ended) t.join();
}

void WorkerPool::join() {
  std::map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    ended_.clear();
  }
  cv_.notify_all();
  for (auto& [id, t] : threads) t.join();
}

std::size_t WorkerPool::threads() {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

void WorkerPool::run(std::uint64_t id) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken =
        cv_.wait_for(lock, idleLimit_, [this] { return !queue_.empty() || stopping_; });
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

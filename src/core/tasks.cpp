// The thread-per-task runner behind core/tasks.h.
//
// ThreadTaskRunner keeps one mutex over its bookkeeping: a task's thread
// reports its end under it, and start() and waitIdle() join the threads of
// ended tasks outside it, so that a task starting another never waits on a
// join.
#include "core/tasks.h"

#include <pthread.h>

#include <exception>

#include "core/log.h"

namespace loomcore {
void runTask(const std::string& name, std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logLine("task " + name + ": " + e.what());
  } catch (...) {
    logLine("task " + name + ": unknown exception");
  }
  fn = nullptr;
}

namespace {

void joinAll(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) t.join();
}

}  // namespace

ThreadTaskRunner::~ThreadTaskRunner() {
  waitIdle();
  // Every task has ended, and none is left to start another.
  std::vector<std::thread> rest;
  {
    MutexLock lock(mu_);
    for (auto& [id, thread] : threads_) rest.push_back(std::move(thread));
    threads_.clear();
    ended_.clear();
  }
  joinAll(rest);
}

std::vector<std::thread> ThreadTaskRunner::takeEndedLocked() {
  std::vector<std::thread> out;
  for (std::uint64_t id : ended_) {
    auto it = threads_.find(id);
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  ended_.clear();
  return out;
}

Status ThreadTaskRunner::start(std::string name, std::function<void()> fn) {
  std::vector<std::thread> ended;
  Status result;
  {
    MutexLock lock(mu_);
    ended = takeEndedLocked();
    const std::uint64_t id = nextId_++;
    try {
      // The thread waits for mu_ before it reports its end, so it is in
      // threads_ by then.
      threads_.emplace(id, std::thread([this, id, name, fn = std::move(fn)]() mutable {
                         // Linux keeps 15 bytes of a thread's name; it shows in debuggers.
                         pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
                         runTask(name, fn);
                         MutexLock endLock(mu_);
                         ended_.push_back(id);
                         if (--running_ == 0) idle_.notifyAll();
                       }));
      ++running_;
    } catch (const std::exception& e) {
      result = Status::Error("start task " + name + ": " + e.what());
    }
  }
  joinAll(ended);
  return result;
}

void ThreadTaskRunner::waitIdle() {
  std::vector<std::thread> ended;
  {
    MutexLock lock(mu_);
    while (running_ != 0) idle_.wait(mu_);
    ended = takeEndedLocked();
  }
  joinAll(ended);
}

}  // namespace loomcore

// The recording task runner; see fake_tasks.h.
#include "core/fake_tasks.h"

namespace loomcore {

// Queues tasks under the mutex instead of running them; runNext later pops the oldest and runs it
// on the calling thread with the mutex released.
Status FakeTaskRunner::start(std::string name, std::function<void()> fn) {
  MutexLock lock(mu_);
  if (!failStarts_.ok()) return failStarts_;
  started_.push_back(name);
  queue_.emplace_back(std::move(name), std::move(fn));
  return Status::OK();
}

std::vector<std::string> FakeTaskRunner::started() {
  MutexLock lock(mu_);
  return started_;
}

std::size_t FakeTaskRunner::pending() {
  MutexLock lock(mu_);
  return queue_.size();
}

bool FakeTaskRunner::runNext() {
  std::pair<std::string, std::function<void()>> task;
  {
    MutexLock lock(mu_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  runTask(task.first, task.second);
  return true;
}

std::size_t FakeTaskRunner::runAll() {
  // Each round looks at the queue afresh, so a task that always starts another keeps this from
  // returning.
  std::size_t ran = 0;
  while (runNext()) ++ran;
  return ran;
}

void FakeTaskRunner::failStarts(Status err) {
  MutexLock lock(mu_);
  failStarts_ = std::move(err);
}

}  // namespace loomcore

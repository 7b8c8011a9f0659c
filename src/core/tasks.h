// TaskRunner: the owner of the service's background work (deployment runs,
// the writer of a streamed upload, the sender of a deploy request).
//
// Work that must outlive the request that began it is started through a
// runner, never on a detached thread, so that it cannot outlive its owner:
// the real form joins every task it started before it is destroyed. Tests use
// FakeTaskRunner (core/fake_tasks.h), which records what was started and
// runs it only when told. Both forms may be called from several threads at
// once, tasks included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/status.h"
#include "core/thread_annotations.h"

namespace loomcore {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs `fn` in the background; `name` says what it is in the log. An
  // exception escaping `fn` is logged and goes no further. The error says
  // the task could not be started; `fn` is then dropped without running.
  virtual Status start(std::string name, std::function<void()> fn) = 0;
};

// Runs a task and then destroys what it captured; nothing it throws goes
// further than the log. Every runner runs its tasks through it.
void runTask(const std::string& name, std::function<void()>& fn);

// Runs each task on a thread of its own and keeps track of it.
class ThreadTaskRunner final : public TaskRunner {
 public:
  ThreadTaskRunner() = default;
  // Waits for every task, those started by tasks included, and joins their
  // threads. Never destroy a runner from one of its own tasks.
  ~ThreadTaskRunner() override;
  ThreadTaskRunner(const ThreadTaskRunner&) = delete;
  ThreadTaskRunner& operator=(const ThreadTaskRunner&) = delete;

  Status start(std::string name, std::function<void()> fn) override EXCLUDES(mu_);

  // Blocks until no task is running: every task started before the call,
  // and every task those start, has ended (what it captured is destroyed by
  // then too). Never call it from a task, which would wait for itself.
  void waitIdle() EXCLUDES(mu_);

 private:
  // The threads of ended tasks, taken out of threads_ for joining.
  std::vector<std::thread> takeEndedLocked() REQUIRES(mu_);

  Mutex mu_;
  CondVar idle_;
  std::map<std::uint64_t, std::thread> threads_ GUARDED_BY(mu_);  // not yet joined
  std::vector<std::uint64_t> ended_ GUARDED_BY(mu_);  // ids in threads_ whose task has ended
  std::size_t running_ GUARDED_BY(mu_) = 0;
  std::uint64_t nextId_ GUARDED_BY(mu_) = 0;
};

}  // namespace loomcore

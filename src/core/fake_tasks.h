// FakeTaskRunner: the task runner of tests. It records each task started
// and runs tasks only when the test says, so a test steps background work
// one task at a time. Test-only (loomcore_base_fakes); the program links it
// not. May be called from several threads at once, tasks included: tasks
// run outside its mutex, so a task may start more tasks on it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/status.h"
#include "core/tasks.h"
#include "core/thread_annotations.h"

namespace loomcore {

// Records each started task and runs tasks only when the test says, on the
// test's thread, oldest first. Tasks still pending at destruction are
// dropped without running.
class FakeTaskRunner final : public TaskRunner {
 public:
  Status start(std::string name, std::function<void()> fn) override EXCLUDES(mu_);

  // The name of every task started, oldest first, run or not.
  std::vector<std::string> started() EXCLUDES(mu_);
  // How many started tasks have not run yet.
  std::size_t pending() EXCLUDES(mu_);
  // Runs the oldest pending task; false when none was pending.
  bool runNext() EXCLUDES(mu_);
  // Runs pending tasks, those they start included, until none is left;
  // returns how many ran.
  std::size_t runAll();
  // Makes start fail with `err` without recording the task; OK clears it.
  void failStarts(Status err) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<std::string> started_ GUARDED_BY(mu_);
  std::deque<std::pair<std::string, std::function<void()>>> queue_ GUARDED_BY(mu_);
  Status failStarts_ GUARDED_BY(mu_);
};

}  // namespace loomcore

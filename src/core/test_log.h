// Log capture for tests: collects every log line, without its time prefix,
// while the object lives. Test-only; the sink is process-wide, so one
// capture at a time; lines may arrive from any thread.
#pragma once

#include <string>
#include <vector>

#include "core/log.h"
#include "core/thread_annotations.h"

namespace loomcore::testing {

class LogCapture {
 public:
  LogCapture() {
    previous_ = setLogSink([this](std::string_view line) {
      MutexLock lock(mu_);
      lines_.emplace_back(line.substr(line.size() < 20 ? 0 : 20));
    });
  }
  ~LogCapture() { setLogSink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() {
    MutexLock lock(mu_);
    return lines_;
  }

 private:
  LogSink previous_;
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace loomcore::testing

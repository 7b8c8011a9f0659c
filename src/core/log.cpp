// The service log. One mutex serialises every line, so lines from many
// threads never interleave and a sink is never called concurrently.
#include "core/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/thread_annotations.h"

namespace loomcore {
namespace {

struct LogState {
  Mutex mu;
  LogSink sink GUARDED_BY(mu);
};

LogState& logState() {
  static LogState state;
  return state;
}

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string prefixNow() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

}  // namespace

void logLine(std::string_view text) {
  std::string line = prefixNow();
  line.append(text);
  LogState& state = logState();
  MutexLock lock(state.mu);
  if (state.sink) {
    state.sink(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

LogSink setLogSink(LogSink sink) {
  LogState& state = logState();
  MutexLock lock(state.mu);
  LogSink previous = std::move(state.sink);
  state.sink = std::move(sink);
  return previous;
}

}  // namespace loomcore

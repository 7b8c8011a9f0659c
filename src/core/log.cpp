// The service log. One mutex serialises every line, so lines from many
// threads never interleave and a sink is never called concurrently.
#include "core/log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace loomcore {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

LogSink& sinkLocked() {
  static LogSink sink;
  return sink;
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
  std::lock_guard<std::mutex> lock(logMutex());
  if (LogSink& sink = sinkLocked()) {
    sink(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  LogSink previous = std::move(sinkLocked());
  sinkLocked() = std::move(sink);
  return previous;
}

}  // namespace loomcore

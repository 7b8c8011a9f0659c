// The service log: standard error, one line per event, each line prefixed
// with the local date and time as "YYYY/MM/DD HH:MM:SS ".
//
// Tests may redirect lines to a sink of their own. logLine is safe from any
// thread; lines never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace loomcore {

void logLine(std::string_view text);

// Replaces where lines go (nullptr restores standard error). The sink gets
// the full line, prefix included, without the line feed, one line at a
// time (so a sink must not log itself). Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink setLogSink(LogSink sink);

}  // namespace loomcore

// The tick schedule over literal times: no clock is read and nothing waits.
#include "core/tick_schedule.h"

#include <gtest/gtest.h>

namespace loomcore {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TickSchedule, ABusyReaderGetsTheTickThatPassedAndNoMore) {
  const TickSchedule::TimePoint t0{};
  TickSchedule ticks(t0, seconds(3));
  // Each step: the reader is free at `free` and, when a tick waits, takes it
  // at once; otherwise it waits until the tick is due.
  struct Step {
    const char* what;
    milliseconds free;
    milliseconds start;  // when the next piece of work begins
  } steps[] = {
      {"the first tick, one interval after the start", milliseconds(0), milliseconds(3000)},
      {"work that used its whole 3 s is followed at once", milliseconds(6000), milliseconds(6000)},
      {"and again", milliseconds(9000), milliseconds(9000)},
      {"quick work waits for the next tick", milliseconds(9500), milliseconds(12000)},
      {"work far too slow: the ticks it missed are dropped", milliseconds(19000),
       milliseconds(19000)},
      {"and the grid is kept", milliseconds(19100), milliseconds(21000)},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const TickSchedule::TimePoint free = t0 + s.free;
    const TickSchedule::TimePoint start = ticks.due() > free ? ticks.due() : free;
    EXPECT_EQ(start, t0 + s.start);
    ticks.take(start);
  }
}

}  // namespace
}  // namespace loomcore

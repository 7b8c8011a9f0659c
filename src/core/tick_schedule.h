// TickSchedule: when the ticks of a fixed-interval ticker fall due for a
// reader that may be busy when a tick comes.
//
// Ticks come every `interval` from `start`. A tick that passes while the
// reader is busy waits for it, as in a ticker whose one-slot channel holds a
// tick; further ticks that pass meanwhile are dropped. So work that takes the
// whole interval is followed by the next at once, and work slower than that
// never piles up. A plain value with no clock of its own: the owner passes
// the times in, so one schedule belongs to one thread (or to the owner's
// lock).
#pragma once

#include <chrono>

namespace loomcore {

class TickSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // The first tick is due at start + interval.
  TickSchedule(TimePoint start, Duration interval);

  // When the waiting tick is (or was) due: at or before now when one waits.
  TimePoint due() const { return due_; }
  // The reader takes the waiting tick at `now` (not before due()); the next
  // one due is the first tick after `now`. With an interval that is not
  // positive, every moment is a tick.
  void take(TimePoint now);

 private:
  const TimePoint start_;
  const Duration interval_;
  TimePoint due_;
};

}  // namespace loomcore

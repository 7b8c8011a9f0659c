// TickSchedule. A plain value: no clock, no lock.
#include "core/tick_schedule.h"

namespace loomcore {

TickSchedule::TickSchedule(TimePoint start, Duration interval)
    : start_(start), interval_(interval), due_(start + interval) {}

void TickSchedule::take(TimePoint now) {
  if (interval_ <= Duration::zero()) {
    due_ = now;
    return;
  }
  // The ticks are on the grid start + k * interval; the one at `now`, if
  // any, is the one being taken.
  const auto passed = now < start_ ? 0 : (now - start_) / interval_;
  due_ = start_ + interval_ * (passed + 1);
}

}  // namespace loomcore

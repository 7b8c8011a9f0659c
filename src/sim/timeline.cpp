// The phase course; see timeline.h. A plain value, used under its owner's lock.
#include "sim/timeline.h"

#include <algorithm>

namespace loomcore::sim {
namespace {

SteadyClock::duration toDuration(double seconds) {
  return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

Timeline::Timeline(std::vector<Segment> segments, SteadyClock::time_point start)
    : segments_(std::move(segments)), origin_(start) {}

// Sums the lengths before segment k; a k at or past the count gives the whole length, which
// total() relies on.
double Timeline::startOf(std::size_t k) const {
  double s = 0;
  for (std::size_t i = 0; i < k && i < segments_.size(); ++i) s += segments_[i].seconds;
  return s;
}

double Timeline::total() const { return startOf(segments_.size()); }

Timeline::Position Timeline::at(double elapsed) const {
  elapsed = std::clamp(elapsed, 0.0, total());
  double start = 0;
  // The strict comparison puts a boundary in the later segment: with lengths 1, 0 and 2, elapsed 1
  // fails for the first two and gives segment 2, 0 seconds in.
  for (std::size_t k = 0; k < segments_.size(); ++k) {
    // A segment of no length is passed at once.
    if (elapsed < start + segments_[k].seconds) return Position{k, elapsed - start, elapsed};
    start += segments_[k].seconds;
  }
  return Position{segments_.size(), 0, start};
}

Timeline::Position Timeline::advance(SteadyClock::time_point now, const HoldLookup& hold) {
  // While held, `now` is ignored and the position stays frozen; recheck() ends this.
  if (heldBy_ != 0) return Position{heldAt_, 0, startOf(heldAt_)};
  const double t = std::chrono::duration<double>(now - origin_).count();
  while (checked_ < segments_.size() && startOf(checked_) <= t) {
    if (HoldID h = hold ? hold(segments_[checked_].phase) : 0) {
      heldBy_ = h;
      heldAt_ = checked_;
      // Taken from the course, not from `now`, so a late call still counts the hold from the phase
      // entry.
      heldSince_ = origin_ + toDuration(startOf(checked_));
      return Position{heldAt_, 0, startOf(heldAt_)};
    }
    ++checked_;
  }
  return at(t);
}

void Timeline::recheck(SteadyClock::time_point now, const HoldLookup& hold) {
  if (heldBy_ == 0) return;
  if (HoldID h = hold ? hold(segments_[heldAt_].phase) : 0) {
    heldBy_ = h;
    return;
  }
  // Shifting the origin drops the time held: stopped at 1 s and released at 100 s, it moves 99 s,
  // so 101 s reads as 2 s elapsed.
  origin_ += now - heldSince_;
  heldBy_ = 0;
  // Steps past the released entry so that advance() doesn't offer it again.
  checked_ = heldAt_ + 1;
}

std::optional<SteadyClock::time_point> Timeline::nextEvent() const {
  if (heldBy_ != 0) return std::nullopt;
  if (checked_ < segments_.size()) return origin_ + toDuration(startOf(checked_));
  return origin_ + toDuration(total());
}

}  // namespace loomcore::sim

// Timeline: the course of something that passes named phases one after the
// other, each for a fixed time - a host job, a service start - on the steady
// clock. It can stop at the entry of a phase while a hold asks it to and go
// on from there once released, so a test can look at a phase for as long as
// it likes. A plain value: its owner (the World) guards it with its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace loomcore::sim {

using SteadyClock = std::chrono::steady_clock;
using HoldID = std::uint64_t;  // 0: no hold

class Timeline {
 public:
  struct Segment {
    std::string phase;
    double seconds = 0;
  };
  struct Position {
    std::size_t segment = 0;  // index into the segments; their count when done
    double into = 0;          // seconds into that segment
    double elapsed = 0;       // seconds on the course, time held not counted
  };
  // The hold, if any, that stops the course at the entry of `phase`.
  using HoldLookup = std::function<HoldID(const std::string& phase)>;

  Timeline() = default;
  Timeline(std::vector<Segment> segments, SteadyClock::time_point start);

  // Brings the course up to `now`. Each segment entry passed since the last
  // call is offered to `hold` in order; the first one held stops the course
  // at the start of that segment, as of the moment it was reached.
  Position advance(SteadyClock::time_point now, const HoldLookup& hold);
  // The position `elapsed` seconds into the course, holds aside.
  Position at(double elapsed) const;
  // Once the hold that stopped the course is gone: the course moves on from
  // `now`, unless `hold` names another hold for the same phase, which then
  // keeps it.
  void recheck(SteadyClock::time_point now, const HoldLookup& hold);

  HoldID heldBy() const { return heldBy_; }
  // When the next segment starts or the course ends; none while held or
  // after the end.
  std::optional<SteadyClock::time_point> nextEvent() const;
  double total() const;
  std::size_t size() const { return segments_.size(); }
  const Segment& segment(std::size_t i) const { return segments_[i]; }

 private:
  double startOf(std::size_t k) const;

  std::vector<Segment> segments_;
  SteadyClock::time_point origin_{};  // the start, moved later by time held
  std::size_t checked_ = 0;           // segments whose entry was offered to holds
  HoldID heldBy_ = 0;
  std::size_t heldAt_ = 0;
  SteadyClock::time_point heldSince_{};
};

}  // namespace loomcore::sim

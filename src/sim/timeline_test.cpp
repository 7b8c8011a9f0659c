// The phase course of jobs and service starts, on fixed time points: where
// it stands, where holds stop it and how it goes on after them.
// Single-threaded.
#include "sim/timeline.h"

#include <gtest/gtest.h>

namespace loomcore::sim {
namespace {

using namespace std::chrono_literals;

const SteadyClock::time_point t0{};

Timeline course() { return Timeline({{"a", 1.0}, {"b", 0.0}, {"c", 2.0}}, t0); }

TEST(Timeline, PositionsWithoutHolds) {
  struct Case {
    SteadyClock::duration at;
    std::size_t segment;
    double into;
  };
  const Case cases[] = {{0s, 0, 0},       {500ms, 0, 0.5}, {1s, 2, 0},
                        {2500ms, 2, 1.5}, {3s, 3, 0},      {9s, 3, 0}};
  for (const auto& c : cases) {
    Timeline t = course();
    auto p = t.advance(t0 + c.at, nullptr);
    EXPECT_EQ(p.segment, c.segment) << c.at.count();
    EXPECT_DOUBLE_EQ(p.into, c.into) << c.at.count();
  }
}

TEST(Timeline, AHoldStopsAtThePhaseEntryAndTimeHeldDoesNotCount) {
  Timeline t = course();
  HoldID hold = 7;
  auto lookup = [&](const std::string& phase) { return phase == "b" ? hold : 0; };
  // Observed late, the course still stops where "b" began, even though
  // "b" has no length.
  auto p = t.advance(t0 + 2s, lookup);
  EXPECT_EQ(p.segment, 1u);
  EXPECT_EQ(t.heldBy(), 7u);
  EXPECT_FALSE(t.nextEvent().has_value());
  EXPECT_EQ(t.advance(t0 + 60s, lookup).segment, 1u);

  // Another hold for the same phase keeps it when the first goes.
  hold = 8;
  t.recheck(t0 + 60s, lookup);
  EXPECT_EQ(t.heldBy(), 8u);
  hold = 0;
  t.recheck(t0 + 100s, lookup);  // released 99 s after it stopped at 1 s
  EXPECT_EQ(t.heldBy(), 0u);
  p = t.advance(t0 + 101s, lookup);
  EXPECT_EQ(p.segment, 2u);
  EXPECT_DOUBLE_EQ(p.elapsed, 2.0);
  EXPECT_EQ(t.nextEvent(), t0 + 102s);  // the end
  EXPECT_EQ(t.advance(t0 + 102s, lookup).segment, 3u);
}

TEST(Timeline, AHoldPlacedLaterCatchesTheNextEntry) {
  Timeline t({{"x", 1.0}, {"y", 1.0}, {"x", 1.0}}, t0);
  EXPECT_EQ(t.advance(t0 + 500ms, nullptr).segment, 0u);  // inside the first "x"
  auto holdX = [](const std::string& phase) -> HoldID { return phase == "x" ? 1 : 0; };
  EXPECT_EQ(t.advance(t0 + 1500ms, holdX).segment, 1u);
  EXPECT_EQ(t.advance(t0 + 2500ms, holdX).segment, 2u);
  EXPECT_EQ(t.heldBy(), 1u);
  EXPECT_DOUBLE_EQ(t.advance(t0 + 9s, holdX).into, 0.0);
}

}  // namespace
}  // namespace loomcore::sim

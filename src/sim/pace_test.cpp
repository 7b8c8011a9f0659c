// The pacing of a rate-limited upload body. Single-threaded.
#include "sim/pace.h"

#include <gtest/gtest.h>

namespace loomcore::sim {
namespace {

using namespace std::chrono_literals;

TEST(Pace, WaitsUntilTheBytesAreDueAndReadsInTwentiethsOfASecond) {
  struct Case {
    std::uint64_t bytes;
    std::int64_t perSecond;
    std::chrono::nanoseconds since, wait;
  };
  const Case cases[] = {
      {1000, 0, 0s, 0s},                                 // no limit
      {1000, 1000, 0s, 1s},                              // one second's worth read at once
      {1000, 1000, 400ms, 600ms}, {1000, 1000, 2s, 0s},  // behind: read on at once
      {0, 1000, 0s, 0s},          {std::uint64_t{3} << 30, std::int64_t{1} << 30, 1s, 2s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paceWait(c.bytes, c.perSecond, c.since), c.wait) << c.bytes << " at " << c.perSecond;
  }
  EXPECT_EQ(paceChunk(0, 65536), 65536u);
  EXPECT_EQ(paceChunk(20000, 65536), 1000u);
  EXPECT_EQ(paceChunk(10, 65536), 1u);
  EXPECT_EQ(paceChunk(std::int64_t{1} << 30, 65536), 65536u);
}

}  // namespace
}  // namespace loomcore::sim

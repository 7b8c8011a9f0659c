// paceWait: how long a throttled reader waits before it reads on, so that a
// body arrives at no more than a set byte rate on average. A pure function,
// safe from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace loomcore::sim {

// After `bytes` bytes read `sinceStart` into a body limited to `perSecond`
// (0 or less: no limit), the time to wait before the next read.
inline std::chrono::nanoseconds paceWait(std::uint64_t bytes, std::int64_t perSecond,
                                         std::chrono::nanoseconds sinceStart) {
  if (perSecond <= 0) return std::chrono::nanoseconds(0);
  const auto due = std::chrono::nanoseconds(static_cast<std::int64_t>(
      static_cast<long double>(bytes) * 1e9L / static_cast<long double>(perSecond)));
  return due > sinceStart ? due - sinceStart : std::chrono::nanoseconds(0);
}

// The most to read at once under that limit: about a twentieth of a second's
// worth, so the rate holds over short spans too.
inline std::size_t paceChunk(std::int64_t perSecond, std::size_t chunk) {
  if (perSecond <= 0) return chunk;
  auto part = static_cast<std::uint64_t>(perSecond) / 20;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(part, 1, chunk));
}

}  // namespace loomcore::sim

// Bounded waits for tests: eventually, a poll for something no event
// announces (a state read through HTTP, a record another thread writes),
// and latchReleased, a std::latch wait that gives up. A test that waits
// with them fails with its own message instead of hanging. Test-only; safe
// from any thread as far as `done` is.
#pragma once

#include <chrono>
#include <functional>
#include <latch>
#include <thread>

namespace loomcore::testing {

// Polls `done` every `every` until it holds or `limit` passes; tells which.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Waits until `latch` is released or `limit` passes; tells which. std::latch
// has no timed wait of its own.
inline bool latchReleased(std::latch& latch, std::chrono::milliseconds limit) {
  return eventually([&] { return latch.try_wait(); }, limit);
}

}  // namespace loomcore::testing

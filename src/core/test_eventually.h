// eventually: a bounded poll for tests that wait on something no event
// announces (a state read through HTTP, a record another thread writes).
// Test-only; safe from any thread as far as `done` is.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace loomcore::testing {

// Polls `done` every millisecond until it holds or `limit` passes; tells
// which.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace loomcore::testing

// SimHost: a simulator started on loopback with one device of one user, and
// the real host client pointed at it: where the tests of the host client,
// and of the pipeline's steps against the simulator, start from. Test-only;
// each test builds its own. The simulator locks for itself, and the client
// may be shared by threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "host/host_client.h"
#include "sim/simulator.h"

namespace loomcore::testing {

struct SimHost {
  explicit SimHost(sim::Settings settings = {}) : sim(std::move(settings)) {}

  // Starts the simulator, gives `user` the device and points the client at
  // the simulator; `device` is then the device as the simulator placed it.
  ::testing::AssertionResult start(const std::string& user, sim::Device played) {
    if (Status s = sim.start(); !s.ok()) {
      return ::testing::AssertionFailure() << "the simulator did not start: " << s.message();
    }
    device = sim.addDevice(user, std::move(played));
    client = std::make_shared<HostClient>(sim.baseURL(), std::chrono::seconds(60));
    return ::testing::AssertionSuccess();
  }

  sim::Simulator sim;
  sim::Device device;
  std::shared_ptr<HostClient> client;
};

}  // namespace loomcore::testing

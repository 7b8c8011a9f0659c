// The service's state over the in-process simulator with a real task runner: what
// start-up builds, but with a fake clock, files and random bytes under the
// store, the small test documents and intervals of milliseconds, so that a
// queued deployment really runs to its end against the simulated devices.
// Test-only; each test builds its own after starting the simulator, and
// drops it (which waits for every run) before the simulator stops, or lets
// SimServerTest do both around it.
#pragma once

#include <stdlib.h>  // unsetenv

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "catalogue/distribution.h"
#include "catalogue/profile.h"
#include "core/tasks.h"
#include "host/host_client.h"
#include "pipeline/pipeline_env.h"
#include "pipeline/test_documents.h"
#include "pipeline/test_env.h"
#include "records/test_store.h"
#include "sim/simulator.h"

namespace loomcore::testing {

struct SimServer {
  TestStore parts;
  std::shared_ptr<ThreadTaskRunner> tasks = std::make_shared<ThreadTaskRunner>();
  std::unique_ptr<PipelineEnv> srv = std::make_unique<PipelineEnv>();

  explicit SimServer(const sim::Simulator& simulator) : parts("/data") {
    srv->docs = smallDocuments();
    srv->profile = parseProfile(srv->docs.profile).value();
    srv->distribution = parseDistribution(srv->docs.distribution).value();
    srv->store = std::move(parts.store);
    srv->tasks = tasks;
    srv->client = std::make_shared<HostClient>(simulator.baseURL(), std::chrono::seconds(60));
    srv->networkDriveRoot = simulator.networkDrive();
    srv->timings = shortTimings();
  }
  ~SimServer() { tasks->waitIdle(); }
};

// A fixture that starts the simulator and builds the service's state over
// it before each test (the user taken from the request, not the process's
// environment), and after it releases every hold and drops the state, so
// that every run ends before the simulator goes. `Base` is the test class:
// ::testing::Test, or TestWithParam for a table of cases.
template <typename Base = ::testing::Test>
class SimServerTest : public Base {
 protected:
  void SetUp() override {
    ::unsetenv("TIDEWELL_USER_ID");
    ASSERT_TRUE(sim_.start().ok());
    s_ = std::make_unique<SimServer>(sim_);
  }
  void TearDown() override {
    sim_.releaseAll();
    s_.reset();
  }

  sim::Simulator sim_;
  std::unique_ptr<SimServer> s_;
};

}  // namespace loomcore::testing

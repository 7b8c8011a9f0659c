// The service's state (a PipelineEnv) over a record store with fake
// effects, for the tests of the legacy import and of the service floor: a
// settable clock, an in-memory file system and scripted random bytes, a task
// runner that runs background work only when told, and the pinned identity
// the records carry. The test sets the host
// client. Test-only; each test builds its own.
#pragma once

#include <memory>
#include <string>

#include "core/fake_tasks.h"
#include "pipeline/pipeline_env.h"
#include "records/test_store.h"

namespace loomcore::testing {

struct TestServer {
  TestStore parts;
  std::shared_ptr<FakeClock> clock = parts.clock;
  std::shared_ptr<FakeFileSystem> fs = parts.fs;
  std::shared_ptr<FakeRandom> random = parts.random;
  std::shared_ptr<FakeTaskRunner> tasks = std::make_shared<FakeTaskRunner>();
  std::unique_ptr<PipelineEnv> srv = std::make_unique<PipelineEnv>();

  explicit TestServer(std::string dataDir = "/data") : parts(std::move(dataDir)) {
    srv->store = std::move(parts.store);
    srv->tasks = tasks;
    srv->profile.ServiceID = "pellix38-brisknova-loomcore";
    srv->profile.ServedName = "Pellix3.8-Brisknova";
  }
  PipelineEnv& operator*() { return *srv; }
};

}  // namespace loomcore::testing

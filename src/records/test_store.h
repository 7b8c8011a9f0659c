// A record store over fake effects for the tests: a settable clock, an
// in-memory file system and scripted random bytes. Test-only; each test
// builds its own, and the fakes are safe to share between threads.
#pragma once

#include <memory>
#include <string>

#include "core/fake_effects.h"
#include "records/store.h"

namespace loomcore::testing {

struct TestStore {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeFileSystem> fs = std::make_shared<FakeFileSystem>();
  std::shared_ptr<FakeRandom> random = std::make_shared<FakeRandom>();
  std::unique_ptr<RecordStore> store;

  explicit TestStore(std::string dataDir = "/data")
      : store(std::make_unique<RecordStore>(std::move(dataDir), fs, clock, random)) {}
  RecordStore& operator*() { return *store; }
};

}  // namespace loomcore::testing

// A server object over fake effects for the record tests: a settable clock,
// an in-memory file system and scripted random bytes. Test-only; each test
// builds its own, and the fakes are safe to share between threads.
#pragma once

#include <memory>
#include <string>

#include "core/fake_effects.h"
#include "core/server.h"

namespace loomcore::testing {

struct TestServer {
  std::unique_ptr<server> srv = std::make_unique<server>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeFileSystem> fs = std::make_shared<FakeFileSystem>();
  std::shared_ptr<FakeRandom> random = std::make_shared<FakeRandom>();

  explicit TestServer(std::string dataDir = "/data") {
    srv->dataDir = std::move(dataDir);
    srv->clock = clock;
    srv->fs = fs;
    srv->random = random;
    srv->profile.ServiceID = "pellix38-brisknova-loomcore";
    srv->profile.ServedName = "Pellix3.8-Brisknova";
  }
  server& operator*() { return *srv; }
};

}  // namespace loomcore::testing

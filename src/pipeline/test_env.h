// A pipeline environment over fakes for the pipeline's tests: the pinned
// documents parsed, a record store over a settable clock, an in-memory file
// system and scripted random bytes, a scripted host service, and a real task
// runner whose waitIdle() lets a test wait for every task it started.
// Intervals are shortened to milliseconds. Test-only; each test builds its
// own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "catalogue/distribution.h"
#include "catalogue/profile.h"
#include "core/tasks.h"
#include "host/fake_host_service.h"
#include "pipeline/pipeline_env.h"
#include "records/test_store.h"

namespace loomcore::testing {

// The production intervals shortened to milliseconds; every upload read is
// reported.
inline settings::Timings shortTimings() {
  using std::chrono::milliseconds;
  settings::Timings t;
  t.jobPollInterval = milliseconds(5);
  t.servicePollInterval = milliseconds(5);
  t.servicePollLimit = milliseconds(500);
  t.probeInterval = milliseconds(5);
  t.probeExchangeLimit = milliseconds(2000);
  t.uploadReportInterval = milliseconds(0);
  return t;
}

struct TestEnv {
  TestStore parts;
  std::shared_ptr<FakeClock> clock = parts.clock;
  std::shared_ptr<FakeFileSystem> fs = parts.fs;
  std::shared_ptr<FakeRandom> random = parts.random;
  std::shared_ptr<FakeHostService> host = std::make_shared<FakeHostService>();
  std::shared_ptr<ThreadTaskRunner> tasks = std::make_shared<ThreadTaskRunner>();
  std::unique_ptr<PipelineEnv> env = std::make_unique<PipelineEnv>();

  // `docs` defaults to the built-in documents; they must parse.
  explicit TestEnv(PinnedDocuments docs = builtinDocuments()) : parts("/data") {
    env->docs = docs;
    env->profile = parseProfile(docs.profile).value();
    env->distribution = parseDistribution(docs.distribution).value();
    env->store = std::move(parts.store);
    env->client = host;
    env->tasks = tasks;
    env->timings = shortTimings();
  }
  ~TestEnv() { tasks->waitIdle(); }
  PipelineEnv& operator*() { return *env; }
};

}  // namespace loomcore::testing

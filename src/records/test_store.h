// A record store over fake effects for the tests: a settable clock, an
// in-memory file system and scripted random bytes. Test-only; each test
// builds its own, and the fakes are safe to share between threads. With it,
// the few ways tests put records into a store and make one the running one.
#pragma once

#include <functional>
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

// A record of `user` on device "SN1" in `status`, nothing else set.
inline deploymentRecord makeRecord(std::string id, std::string user, std::string status) {
  deploymentRecord r;
  r.ID = std::move(id);
  r.UserID = std::move(user);
  r.Status = std::move(status);
  r.SerialNumber = "SN1";
  return r;
}

// Puts `r` into the store as it is (saving it).
inline void putRecord(RecordStore& store, const deploymentRecord& r) { store.put(r).ignore(); }

// Puts `r` into the store as the record of the running deployment, in its
// attempt, as a run that has begun would have it.
inline void putRunningRecord(
    RecordStore& store, const deploymentRecord& r, std::function<void()> cancel = [] {}) {
  store.put(r).ignore();
  store.beginRun(r.ID, r.StartedAt, std::move(cancel));
}

// Sets members of a stored record as a test's starting point, whatever it
// holds.
inline void editRecord(RecordStore& store, std::string_view id, const RecordChange& change) {
  store.change(id, RecordPremise::any(), change);
}

// Removes every record.
inline void clearRecords(RecordStore& store) {
  for (const deploymentRecord& r : store.all()) store.remove(r.ID, RecordPremise::any());
}

// Sets members of the legacy status.
inline void editLegacyStatus(RecordStore& store, const std::function<void(deployStatus&)>& change) {
  deployStatus s = store.legacyStatus();
  change(s);
  store.setLegacyStatus(std::move(s));
}

}  // namespace loomcore::testing

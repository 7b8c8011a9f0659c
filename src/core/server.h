// server: the composition root. One instance, built by start-up and shared by
// every request handler and every background run.
//
// Fields marked "read-only" are written only while the server is built and
// read afterwards without locking. `mu` guards the store state below it; no
// request to the model-host service is ever made while `mu` is held, and the
// data files are written while it is held. `deployMu` is held by a run from
// its start to its end. Lock order: `deployMu`, then `mu`; nothing waits for
// `deployMu` while holding `mu`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "catalogue/distribution.h"
#include "core/effects.h"
#include "core/profile.h"
#include "core/settings.h"
#include "host/artifact_job.h"
#include "host/host_client.h"
#include "records/legacy_status.h"
#include "records/record.h"

namespace loomcore {

// The five documents built into the program, exactly as stored.
struct PinnedDocuments {
  std::string_view profile;
  std::string_view distribution;
  std::string_view modelManifest;
  std::string_view compose;
  std::string_view landingPage;
};

// The built-in documents.
PinnedDocuments builtinDocuments();

struct server {
  // Read-only after start-up.
  PinnedDocuments docs;
  ::loomcore::profile profile;
  ::loomcore::distribution distribution;
  std::string backend;
  std::string dataDir;
  std::string apiKey{settings::kDefaultModelAPIKey};
  settings::Timings timings;
  std::shared_ptr<HostClient> client;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<FileSystem> fs;
  std::shared_ptr<RandomSource> random;

  std::mutex deployMu;  // held by the one deployment run in progress

  std::mutex mu;
  // --- guarded by mu ---
  deployStatus status;
  std::map<std::string, deploymentRecord> records;
  std::map<std::string, std::function<void()>> active;  // record id -> cancel
  std::string currentID;
  artifactJob currentJob;
  std::string currentJobPath;
  // --- end of the fields guarded by mu ---
};

}  // namespace loomcore

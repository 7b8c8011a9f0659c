// server: the composition root. One instance, built by start-up and shared by
// every request handler and every background run.
//
// Fields marked "read-only" are written only while the server is built and
// read afterwards without locking. The record store keeps its own lock `mu`
// over the records and the run state; no request to the model-host service is
// ever made while `mu` is held. `deployMu` is held by a run from its start to
// its end. Lock order: `deployMu`, then the store's `mu`; nothing waits for
// `deployMu` while holding `mu`.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "catalogue/distribution.h"
#include "catalogue/profile.h"
#include "core/effects.h"
#include "core/settings.h"
#include "core/tasks.h"
#include "host/host_service.h"
#include "pinned/documents.h"
#include "records/store.h"

namespace loomcore {

struct server {
  // Read-only after start-up.
  PinnedDocuments docs;
  ::loomcore::profile profile;
  ::loomcore::distribution distribution;
  std::string backend;
  std::string apiKey{settings::kDefaultModelAPIKey};
  settings::Timings timings;
  std::shared_ptr<HostService> client;  // the model-host service
  std::unique_ptr<RecordStore> store;  // the records and the run state, under its mu

  std::mutex deployMu;  // held by the one deployment run in progress

  // Starts every background task: deployment runs, upload writers, deploy
  // senders. Declared last so that it is destroyed first: its real form
  // joins every task before the state they use goes away.
  std::shared_ptr<TaskRunner> tasks;
};

}  // namespace loomcore

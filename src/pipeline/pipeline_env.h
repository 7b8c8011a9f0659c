// PipelineEnv: what the deployment pipeline needs of the service: the pinned
// data, the settings, the model-host service, the record store, the task
// runner and the run lock. Start-up builds one, and the service's handlers
// take it as it is: nothing of the service lies above it.
//
// Fields marked read-only are written only while the service is built and
// read afterwards without locking. The record store keeps its own lock,
// private to it; `deployMu` is held by a run from its start to its end. Lock
// order: `deployMu`, then the store's lock; no request to the model-host
// service is ever made while the store's lock is held.
#pragma once

#include <memory>
#include <string>

#include "catalogue/distribution.h"
#include "catalogue/profile.h"
#include "core/effects.h"
#include "core/settings.h"
#include "core/tasks.h"
#include "core/thread_annotations.h"
#include "host/host_service.h"
#include "pinned/documents.h"
#include "records/store.h"

namespace loomcore {

struct PipelineEnv {
  // Read-only after start-up.
  PinnedDocuments docs;
  ::loomcore::profile profile;
  ::loomcore::distribution distribution;
  std::string apiKey{settings::kDefaultModelAPIKey};
  // Where the user's network drive is mounted; model files are uploaded
  // from below it, read through `driveFiles`.
  std::string networkDriveRoot{settings::kNetworkDriveRoot};
  std::shared_ptr<FileSystem> driveFiles = makeRealFileSystem();
  settings::Timings timings;
  std::shared_ptr<HostService> client;  // the model-host service
  std::unique_ptr<RecordStore> store;   // the records and the run state, under its lock

  Mutex deployMu;  // held by the one deployment run in progress

  // Starts every background task: deployment runs, upload writers, deploy
  // senders. Declared last so that it is destroyed first: its real form
  // joins every task before the state they use goes away.
  std::shared_ptr<TaskRunner> tasks;
};

}  // namespace loomcore

// server: the composition root. One instance, built by start-up and shared by
// every request handler and every background run. It is the pipeline's
// environment (pinned data, settings, host service, record store, tasks, run
// lock; see pipelineEnv for its locking rules) plus what only the HTTP side
// needs.
#pragma once

#include <string>

#include "pipeline/pipeline_env.h"

namespace loomcore {

struct server : pipelineEnv {
  // Read-only after start-up.
  std::string backend;  // the model-host service's base URL
};

}  // namespace loomcore

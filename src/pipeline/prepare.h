// preparePublicArtifacts: makes sure a device holds the verified model files,
// the pinned runtime image and the warm cache, reusing what is there and
// fetching the rest through one host download job into the network drive,
// uploads of the missing model files, image-load jobs and the cache restore.
//
// Runs on the one deployment run's task; changes the record only through the
// store's writers, so no lock is held across a host request.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/status.h"
#include "pipeline/pipeline_env.h"

namespace loomcore {

// Returns the model directory on the device (the status answer's root joined
// with "target", cleaned), or the first error met: host, job and upload
// errors unchanged, or one of the step's own texts.
Result<std::string> preparePublicArtifacts(PipelineEnv& env, const ContextPtr& ctx,
                                           std::string_view serial, std::string_view userID,
                                           std::string_view hub);

}  // namespace loomcore

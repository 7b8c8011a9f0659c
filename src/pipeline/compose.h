// The model service's Compose file and its start: the cache root of the
// service on a device, the rendering of the pinned template (pure), and the
// deploy request sent while the service's start progress is polled into the
// running record.
//
// renderCompose and cacheRoot are pure. deployServiceWithProgress runs on the
// one deployment run's task and starts one short-lived sender task through
// the environment's task runner; the sender only sends the request and hands
// its outcome over through a one-slot result, so it ends even when nobody
// waits for it any more.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "catalogue/distribution.h"
#include "catalogue/profile.h"
#include "core/context.h"
#include "core/status.h"
#include "pipeline/pipeline_env.h"

namespace loomcore {

// "/var/lib/tdw-ai-agent/cache" joined with the pinned service id and the
// warm cache's fingerprint.
std::string cacheRoot(const profile& prof, const distribution& dist);

// The template with its four placeholders replaced in one pass. Errors:
// "invalid image or model directory", "invalid context length", "Compose
// template lacks runtime placeholders".
Result<std::string> renderCompose(std::string_view composeTemplate, std::string_view image,
                                  std::string_view modelDirectory, std::string_view cacheRootDir,
                                  std::int64_t contextLength);

// Deploys `compose` as the pinned service on the device and, until the
// deploy request ends, polls the start progress every
// `timings.servicePollInterval` (each poll limited to
// `timings.servicePollLimit`) into the service-start band (bands::kServiceStart).
Status deployServiceWithProgress(PipelineEnv& env, const ContextPtr& ctx, std::string_view serial,
                                 std::string_view userID, const std::string& compose);

}  // namespace loomcore

// waitModelReady: the readiness probe of a started model service. It asks the
// device's OpenAI-compatible model API for its model list and, when the served
// model is listed, for one chat completion, through an HTTP client of its own
// whose every exchange is limited to `timings.probeExchangeLimit`; it tries
// again every `timings.probeInterval` until the context ends. Runs on the
// deployment run's task; keeps no state between attempts.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/settings.h"
#include "core/status.h"

namespace loomcore {

// `baseURL` is "http://<device ip>:<api port>" without a trailing "/".
// Returns OK once the model answers, or the context's error when it ends
// first; nothing the model API answers ends the probe with an error.
Status waitModelReady(const ContextPtr& ctx, std::string_view baseURL, std::string_view servedName,
                      const settings::Timings& timings);

}  // namespace loomcore

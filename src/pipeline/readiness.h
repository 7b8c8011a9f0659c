// waitModelReady: the readiness probe of a started model service. It asks the
// device's OpenAI-compatible model API for its model list and, when the served
// model is listed, for one chat completion, through an HTTP client of its own
// whose every exchange is limited to `timings.probeExchangeLimit`; it tries
// again every `timings.probeInterval` until the context ends. Runs on the
// deployment run's task; keeps no state between attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/settings.h"
#include "core/status.h"

namespace loomcore {

// The model API's base address on a device: "http://<ip>:<port>", an IPv6
// literal in brackets.
std::string modelAPIBase(std::string_view ip, std::int64_t port);

// One request of the probe: whether the model API at `baseURL` lists
// `servedName` in its model list within `limit`. Any failure is false.
bool modelListed(const ContextPtr& ctx, std::string_view baseURL, std::string_view servedName,
                 std::chrono::milliseconds limit);

// `baseURL` is "http://<device ip>:<api port>" without a trailing "/".
// Returns OK once the model answers, or the context's error when it ends
// first; nothing the model API answers ends the probe with an error.
Status waitModelReady(const ContextPtr& ctx, std::string_view baseURL, std::string_view servedName,
                      const settings::Timings& timings);

}  // namespace loomcore

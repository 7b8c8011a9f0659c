// Named settings of the implementer: outside host names, fallback domains,
// the fixed model API key, and the intervals and limits of the pipeline.
//
// Host names live here and nowhere else. The `Timings` values are those of
// production; tests and the demo shorten them by building a server with other
// values. Everything here is constant or a plain value: safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <string_view>

namespace loomcore::settings {

// Model hubs that the model-host service downloads from.
inline constexpr std::string_view kHuggingFaceHost = "huggingface.co";
inline constexpr std::string_view kModelScopeHost = "www.modelscope.cn";

// The maker's two image registries; error texts hide references to them.
inline constexpr std::array<std::string_view, 2> kImageRegistryHosts = {"cr.tidewell.cloud",
                                                                        "registry.forgebay.cloud"};

// The platform's alias for the model-host service inside the box; the default
// back end is plain HTTP to it on port 40794.
inline constexpr std::string_view kPlatformHostAlias = "model-host.tidewell.internal";
inline constexpr std::string_view kDefaultBackendURL = "http://model-host.tidewell.internal:40794";

// Where the landing page sends people when the host name tells no box domain.
inline constexpr std::string_view kFallbackBoxDomain = "tidewell.cloud";

// The key every record hands to clients of the model API. The device's model
// API does not check it; it is a setting (environment LOOMCORE_MODEL_API_KEY)
// so that a build can change it without a code change.
inline constexpr std::string_view kDefaultModelAPIKey = "pellixkey";

inline constexpr std::string_view kDefaultDataDir = "/tmp/loomcore-dpk";
inline constexpr std::string_view kNetworkDriveRoot = "/tdwapp/run/mnt/home";
inline constexpr std::string_view kDeviceCacheRoot = "/var/lib/tdw-ai-agent/cache";

// Intervals and limits. Production values; tests shorten them.
struct Timings {
  std::chrono::milliseconds hostExchangeLimit{std::chrono::hours(2)};
  std::chrono::milliseconds runDeadline{std::chrono::hours(36)};
  std::chrono::milliseconds jobPollInterval{std::chrono::seconds(5)};
  std::chrono::milliseconds servicePollInterval{std::chrono::seconds(3)};
  std::chrono::milliseconds servicePollLimit{std::chrono::seconds(3)};
  std::chrono::milliseconds probeInterval{std::chrono::seconds(5)};
  std::chrono::milliseconds probeExchangeLimit{std::chrono::seconds(15)};
  std::chrono::milliseconds probeLimit{std::chrono::minutes(45)};
  std::chrono::milliseconds cancelRequestLimit{std::chrono::seconds(20)};
  std::chrono::milliseconds uploadReportInterval{std::chrono::seconds(1)};
  // The watch of ready models: how often each is looked at, and how long its
  // model list may take to answer (a model that answers at all answers its
  // list in well under a second).
  std::chrono::milliseconds watchInterval{std::chrono::seconds(30)};
  std::chrono::milliseconds watchProbeLimit{std::chrono::seconds(5)};
};

}  // namespace loomcore::settings

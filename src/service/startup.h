// Start-up: the pinned documents checked against each other, the
// environment, the service's one state, the saved state, the route table behind the
// cross-origin wrapper, and the listener on port 8080.
//
// Start-up runs once, alone, before any request; every failure ends the
// process with one log line and exit status 1, and nothing is written or
// opened before the listener. The pieces take their inputs as arguments so
// that tests can feed broken document sets and other environments.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_server.h"
#include "core/settings.h"
#include "core/status.h"
#include "pipeline/pipeline_env.h"
#include "pipeline/watcher.h"

namespace loomcore {

// The warm-cache fingerprint of a build profile digest and a runtime image
// id (a leading "sha256:" is dropped), for GPU compute capability 11.0 and
// cache layout 1.
std::string warmCacheFingerprint(std::string_view profileSHA256, std::string_view runtimeImageID);

// Parses the pinned documents and checks them against each other (the
// distribution validated, image and placeholders, fingerprint, manifest
// digest, Hugging Face source, file count and size). On success fills both
// records; the error is the fatal log text.
Status checkPinnedDocuments(const PinnedDocuments& docs, profile* prof, distribution* dist);

// The configuration from the environment.
struct Environment {
  std::string backend;  // no trailing "/"
  std::string dataDir;  // as given, untrimmed
  std::string apiKey;
  std::string networkDriveRoot;  // where the user's network drive is mounted
};
// Returns the variable's value, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
Environment readEnvironment(const EnvLookup& lookup);
// The model API key every record hands to clients must be nine lower-case
// letters (a-z); the error is the fatal text naming the setting.
Status checkModelAPIKey(std::string_view key);
// The process environment.
EnvLookup processEnvironment();

// What start-up plugs in from the other subsystems. Each may be left empty:
// then that step does nothing (or, for the effects, uses the real forms).
struct StartupHooks {
  // Fills `status` from the data directory; never fails.
  std::function<void(PipelineEnv&)> loadStatus;
  // Fills `records` from the data directory; the error is fatal.
  std::function<Status(PipelineEnv&)> loadRecords;
  // The model-host service; by default a HostClient over the back end.
  std::function<std::shared_ptr<HostService>(const std::string& backend,
                                             std::chrono::milliseconds exchangeLimit)>
      makeClient;
};

// The service's state with its start values, the client made by the hook.
std::unique_ptr<PipelineEnv> buildServer(const PinnedDocuments& docs, profile prof,
                                         distribution dist, const Environment& env,
                                         const settings::Timings& timings,
                                         const StartupHooks& hooks);

// A started service: its state, its listener and the watch of its ready
// models. Members go in reverse order: the watch stops first.
struct RunningService {
  std::unique_ptr<PipelineEnv> srv;
  std::unique_ptr<HttpServer> http;
  std::unique_ptr<ModelWatcher> watcher;
};

// Every start-up step up to a listening socket (the "listening" line is
// logged just before the listener opens). The error is the fatal text; it is
// not logged here.
Result<std::unique_ptr<RunningService>> startService(const PinnedDocuments& docs,
                                                     const EnvLookup& env,
                                                     const StartupHooks& hooks,
                                                     const settings::Timings& timings,
                                                     HttpServerOptions listen);

// Starts and serves until the listener stops. Returns 1 after logging the
// fatal text, which is the only way it returns.
int runService(const PinnedDocuments& docs, const EnvLookup& env, const StartupHooks& hooks,
               HttpServerOptions listen);
// The program: the built-in documents and the process environment, on all
// interfaces, port 8080.
int runService(const StartupHooks& hooks = {});

// Settings for tests and benchmarks that run the program itself as a child
// process; production leaves them unset. LOOMCORE_PORT: the port to listen
// on (0 picks a free one); LOOMCORE_PORT_FILE: once listening, the bound
// port is written there (atomically, decimal, one line feed);
// LOOMCORE_POLL_MS: the interval of the host job, service start and
// readiness polls, in milliseconds (at least 1); LOOMCORE_WATCH_MS: the
// interval of the watch of ready models, in milliseconds (at least 1).
struct ProcessOverrides {
  std::optional<std::uint16_t> port;
  std::string portFile;
  std::optional<std::chrono::milliseconds> pollInterval;
  std::optional<std::chrono::milliseconds> watchInterval;
};
// The error is the fatal text naming the setting.
Result<ProcessOverrides> readProcessOverrides(const EnvLookup& lookup);

}  // namespace loomcore

// Start-up: checks of the pinned documents, the environment, the service's state,
// the saved state, the routes and the listener, in that order. Runs once on
// the main thread before anything is served.
#include "service/startup.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <numeric>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/validate.h"
#include "core/effects.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/package.h"
#include "core/router.h"
#include "host/host_client.h"
#include "service/deployment_actions.h"
#include "service/routes.h"

namespace loomcore {
namespace {

constexpr std::string_view kImageIDPrefix = "sha256:";
// Each of these must occur in the Compose text at least once, or checkPinnedDocuments refuses the
// set.
constexpr std::string_view kPlaceholders[] = {"__RUNTIME_IMAGE__", "__MODEL_DIRECTORY__",
                                              "__CACHE_ROOT__", "__CONTEXT_LENGTH__"};

// Drops the prefix if it is there and returns any other id unchanged. The result is a view into
// the argument, so it must not outlive the text behind it.
std::string_view withoutImagePrefix(std::string_view id) {
  if (id.starts_with(kImageIDPrefix)) id.remove_prefix(kImageIDPrefix.size());
  return id;
}

// A decimal number from `low` to `high`, nothing else around it.
std::optional<std::int64_t> decimalIn(std::string_view text, std::int64_t low, std::int64_t high) {
  // from_chars skips no white space and takes no plus sign or base prefix, and it reports overflow
  // through err. Comparing `at` with `end` refuses trailing text: "80 " stops before the space and
  // "0x50" stops at the x after reading 0. A minus sign does parse, so "-1" is refused by the
  // range check instead.
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, err] = std::from_chars(text.data(), end, value);
  if (text.empty() || err != std::errc() || at != end || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

std::shared_ptr<HostService> defaultClient(const std::string& backend,
                                           std::chrono::milliseconds limit) {
  return std::make_shared<HostClient>(backend, limit);
}

}  // namespace

// Both arguments go in as text and are not checked here. With "p" and "sha256:abc" the hashed body
// ends in "profileSha256":"p","runtimeImageSha256":"abc"}, and passing plain "abc" gives the same
// digest.
std::string warmCacheFingerprint(std::string_view profileSHA256, std::string_view runtimeImageID) {
  // Compact JSON, members in exactly this order, no final line feed.
  nlohmann::ordered_json body;
  body["computeCapability"] = "11.0";
  body["layoutVersion"] = 1;
  body["profileSha256"] = std::string(profileSHA256);
  body["runtimeImageSha256"] = std::string(withoutImagePrefix(runtimeImageID));
  // An indent of -1 gives the compact form. The replace handler substitutes bytes that are not
  // valid UTF-8, where the default handler would throw.
  return sha256Hex(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Stops at the first check that fails, so the order decides which text is reported when several
// things are wrong. Either output pointer may be null, and neither record is written unless every
// check has passed.
Status checkPinnedDocuments(const PinnedDocuments& docs, profile* profOut, distribution* distOut) {
  Result<profile> prof = parseProfile(docs.profile);
  if (!prof.ok()) return prof.status();
  Result<distribution> dist = parseDistribution(docs.distribution);
  if (!dist.ok()) return dist.status();
  if (Status s = valid(*dist); !s.ok()) return s;

  // The image ids are compared whole, prefix included, and case counts. Image, image id and
  // placeholders share one error text, so the flag gathers them before the test below.
  bool agree = dist->Runtime.Image == prof->Image && dist->Runtime.ImageID == prof->ImageID;
  for (std::string_view placeholder : kPlaceholders) {
    agree = agree && docs.compose.find(placeholder) != std::string_view::npos;
  }
  if (!agree) return Status::Error("distribution, Compose and pinned profile disagree");

  // The digest covers the raw profile text, not the parsed record: one added space leaves the JSON
  // equal but changes the digest, and with it the expected fingerprint.
  const std::string profileDigest = sha256Hex(docs.profile);
  if (warmCacheFingerprint(profileDigest, dist->Runtime.ImageID) != dist->Cache.Fingerprint) {
    return Status::Error("warm-cache fingerprint differs from the pinned profile");
  }
  // Checked before the manifest is parsed, so a changed manifest is reported as a digest mismatch
  // even when it is no longer valid JSON.
  if (sha256Hex(docs.modelManifest) != prof->ModelManifestSHA256) {
    return Status::Error("embedded model manifest does not match the pinned profile");
  }

  Result<ModelManifest> manifest = parseModelManifest(docs.modelManifest);
  if (!manifest.ok()) return manifest.status();
  auto hf = dist->Sources.find("huggingface");
  // A distribution without this source is compared as an empty modelSource, so a manifest that
  // names a repository fails below instead of the code reading past the end of the map.
  const modelSource hfSource = hf == dist->Sources.end() ? modelSource{} : hf->second;
  if (manifest->Repository != hfSource.Repository || manifest->Revision != hfSource.Revision ||
      manifest->Repository != prof->Model) {
    return Status::Error("Hugging Face source differs from the pinned model manifest");
  }
  // The std::int64_t{0} start value sets the type of the running sum. A plain 0 would add in int
  // and cut off totals above its range.
  const std::int64_t total =
      std::accumulate(manifest->Files.begin(), manifest->Files.end(), std::int64_t{0},
                      [](std::int64_t sum, const ManifestFile& f) { return sum + f.Size; });
  if (static_cast<std::int64_t>(manifest->Files.size()) != prof->ModelFileCount ||
      total != prof->ModelBytes) {
    return Status::Error("embedded model file count or size differs from the pinned profile");
  }

  // The moves come last because the checks above still read both records.
  if (profOut) *profOut = std::move(prof).value();
  if (distOut) *distOut = std::move(dist).value();
  return Status::OK();
}

// An unset variable and an empty one are treated alike: both get the default.
Environment readEnvironment(const EnvLookup& lookup) {
  auto get = [&lookup](const char* name) { return lookup(name).value_or(std::string()); };
  Environment env;
  env.backend = get("FORGEBAY_BACKEND_URL");
  while (!env.backend.empty() && env.backend.back() == '/') env.backend.pop_back();
  if (env.backend.empty()) env.backend = settings::kDefaultBackendURL;
  env.dataDir = get("TDW_AGENT_DATA_DIR");
  if (env.dataDir.empty()) env.dataDir = settings::kDefaultDataDir;
  env.networkDriveRoot = get("TDW_NETWORK_DRIVE_ROOT");
  if (env.networkDriveRoot.empty()) env.networkDriveRoot = settings::kNetworkDriveRoot;
  env.apiKey = get("LOOMCORE_MODEL_API_KEY");
  if (env.apiKey.empty()) env.apiKey = settings::kDefaultModelAPIKey;
  return env;
}

Status checkModelAPIKey(std::string_view key) {
  // The size test counts bytes, and all_of is true for an empty key, so both conditions are
  // needed. Each byte of a non-ASCII letter falls outside a to z, whether char is signed or not.
  const bool letters =
      std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  if (key.size() != 9 || !letters) {
    return Status::Error("LOOMCORE_MODEL_API_KEY must be nine lower-case letters (a-z)");
  }
  return Status::OK();
}

EnvLookup processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    // getenv returns null for an unset variable and an empty string for one set to nothing; the
    // optional keeps the two apart. The value is copied because later changes to the environment
    // may overwrite the buffer.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// Makes the state but loads nothing into it: the saved status and records come from the hooks that
// startService runs afterwards.
std::unique_ptr<PipelineEnv> buildServer(const PinnedDocuments& docs, profile prof,
                                         distribution dist, const Environment& env,
                                         const settings::Timings& timings,
                                         const StartupHooks& hooks) {
  auto srv = std::make_unique<PipelineEnv>();
  srv->docs = docs;
  srv->profile = std::move(prof);
  srv->distribution = std::move(dist);
  srv->apiKey = env.apiKey;
  srv->networkDriveRoot = env.networkDriveRoot;
  srv->timings = timings;
  srv->client = hooks.makeClient ? hooks.makeClient(env.backend, timings.hostExchangeLimit)
                                 : defaultClient(env.backend, timings.hostExchangeLimit);
  srv->tasks = std::make_shared<ThreadTaskRunner>();
  srv->store = std::make_unique<RecordStore>(env.dataDir, makeRealFileSystem(), makeRealClock(),
                                             makeRealRandom());
  // Needs both the task runner and the store, so it follows the two lines that make them.
  srv->store->saveInBackground(srv->tasks);
  return srv;
}

// The documents and the environment are checked before any state is made, so a bad setting fails
// without touching the data directory or the network. An error return further down destroys the
// partly built service.
Result<std::unique_ptr<RunningService>> startService(const PinnedDocuments& docs,
                                                     const EnvLookup& env,
                                                     const StartupHooks& hooks,
                                                     const settings::Timings& timings,
                                                     HttpServerOptions listen) {
  profile prof;
  distribution dist;
  if (Status s = checkPinnedDocuments(docs, &prof, &dist); !s.ok()) return s;

  const Environment environment = readEnvironment(env);
  if (Status s = checkModelAPIKey(environment.apiKey); !s.ok()) return s;

  auto service = std::make_unique<RunningService>();
  service->srv = buildServer(docs, std::move(prof), std::move(dist), environment, timings, hooks);
  // Refers to the object on the heap, not to the pointer, so it stays valid when `service` is
  // moved out to the caller. The task, the routes and the watcher all work on this one object.
  PipelineEnv& srv = *service->srv;

  // Status first, then records, and both before the task, the routes and the listener below, which
  // work on what has been loaded.
  if (hooks.loadStatus) hooks.loadStatus(srv);
  if (hooks.loadRecords) {
    if (Status s = hooks.loadRecords(srv); !s.ok()) return s;
  }

  // Runs as a task of its own, so start-up does not wait for it to finish; a failure to start it
  // is fatal.
  if (Status s = srv.tasks->start("resolve interrupted actions",
                                  [&srv] { resolveInterruptedActions(srv); });
      !s.ok()) {
    return s;
  }

  // The handler and the lane function each hold a share of this one const table, so a request's
  // lane and its handler are chosen from the same routes.
  auto router = std::make_shared<const Router>(serviceRoutes(srv));
  Handler handler =
      modelAPICORS([router](const Request& req, Reply& reply) { router->route(req, reply); });

  // The server's own refusals (400, 413, 431, 500) carry the same
  // cross-origin headers, so the store page can read them.
  listen.decorateRefusal = modelAPIRefusal;
  listen.laneOf = modelAPILane(router);
  logLine("Loomcore DPK listening on :8080, image=" + srv.profile.ImageID);
  // The connection budget is read off the descriptor limit: as large as the
  // box allows.
  raiseOpenFileLimit();
  // The limit must be raised before this line, since the connection budget depends on it. `listen`
  // is moved here, so its options have to be complete by now.
  service->http = std::make_unique<HttpServer>(std::move(listen), std::move(handler));
  if (Status s = service->http->start(); !s.ok()) return s;
  service->watcher = std::make_unique<ModelWatcher>(srv);
  return service;
}

// The first malformed setting ends the reading, in the order port, poll, watch. An empty value
// counts as unset, and the port file's path is passed on unchecked.
Result<ProcessOverrides> readProcessOverrides(const EnvLookup& lookup) {
  ProcessOverrides out;
  if (auto port = lookup("LOOMCORE_PORT"); port && !port->empty()) {
    auto value = decimalIn(*port, 0, 65535);
    if (!value) return Status::Error("LOOMCORE_PORT must be a port number (0 to 65535)");
    out.port = static_cast<std::uint16_t>(*value);
  }
  out.portFile = lookup("LOOMCORE_PORT_FILE").value_or(std::string());
  if (auto poll = lookup("LOOMCORE_POLL_MS"); poll && !poll->empty()) {
    // Zero is refused here, unlike for the port, where 0 asks for a free one. The upper bound of
    // 3'600'000 is one hour.
    auto value = decimalIn(*poll, 1, 3'600'000);
    if (!value) return Status::Error("LOOMCORE_POLL_MS must be milliseconds (1 to 3600000)");
    out.pollInterval = std::chrono::milliseconds(*value);
  }
  if (auto watch = lookup("LOOMCORE_WATCH_MS"); watch && !watch->empty()) {
    auto value = decimalIn(*watch, 1, 3'600'000);
    if (!value) return Status::Error("LOOMCORE_WATCH_MS must be milliseconds (1 to 3600000)");
    out.watchInterval = std::chrono::milliseconds(*value);
  }
  return out;
}

int runService(const PinnedDocuments& docs, const EnvLookup& env, const StartupHooks& hooks,
               HttpServerOptions listen) {
  Result<ProcessOverrides> overrides = readProcessOverrides(env);
  if (!overrides.ok()) {
    logLine(overrides.status().message());
    return 1;
  }
  settings::Timings timings;
  // An override replaces what the caller put in `listen`; without one the caller's port stands.
  if (overrides->port) listen.port = *overrides->port;
  if (overrides->pollInterval) {
    // One setting drives three intervals. The watch of ready models has its own, so shortening the
    // polls leaves it alone.
    timings.jobPollInterval = timings.servicePollInterval = timings.probeInterval =
        *overrides->pollInterval;
  }
  if (overrides->watchInterval) timings.watchInterval = *overrides->watchInterval;
  Result<std::unique_ptr<RunningService>> service =
      startService(docs, env, hooks, timings, std::move(listen));
  if (!service.ok()) {
    logLine(service.status().message());
    return 1;
  }
  if (!overrides->portFile.empty()) {
    // The port is asked of the running listener, not taken from the options, so that with port 0
    // the file holds the number really bound. Writing it after startService returns means a reader
    // that finds the file can connect.
    const std::string text = std::to_string((*service)->http->port()) + "\n";
    if (Status s = makeRealFileSystem()->writeFileAtomic(overrides->portFile, text,
                                                         package::kDataFileMode);
        !s.ok()) {
      logLine("write port file: " + s.message());
      return 1;
    }
  }
  (*service)->http->wait();
  logLine("http: Server closed");
  return 1;
}

int runService(const StartupHooks& hooks) {
  // All interfaces, port 8080. The listener keeps its deadlines on reading
  // a request and writing a reply so that slow or idle clients cannot hold
  // connections forever; the handlers themselves run without a time limit.
  HttpServerOptions listen;
  listen.address = "::";  // dual-stack: IPv6 and IPv4
  listen.port = 8080;
  return runService(builtinDocuments(), processEnvironment(), hooks, std::move(listen));
}

}  // namespace loomcore

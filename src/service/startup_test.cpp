// Tests of start-up: every fatal text of the document checks (fed broken
// document sets), the environment, and a full start on a loopback port.
#include "service/startup.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hex.h"
#include "core/log.h"
#include "core/thread_annotations.h"
#include "host/host_client.h"

namespace loomcore {
namespace {

// A set of documents that tests may change; `docs()` views the current text.
struct DocumentSet {
  // The members are filled and read by position in pinned() and docs(). All five are strings, so
  // changing the order here alone would still compile and would swap documents.
  std::string profile, distribution, manifest, compose, landing;

  // Copies the built-in texts, so a test can edit its set without touching the shared ones.
  static DocumentSet pinned() {
    const PinnedDocuments d = builtinDocuments();
    return {std::string(d.profile), std::string(d.distribution), std::string(d.modelManifest),
            std::string(d.compose), std::string(d.landingPage)};
  }
  // The views are good only while this set lives and its strings stay unchanged, so call it after
  // the last edit.
  PinnedDocuments docs() const { return {profile, distribution, manifest, compose, landing}; }

  // Recomputes the digests that name other documents, the way
  // tools/pinned_digests.py does: profile from manifest, cache from profile.
  void reseal() {
    // Edits the text in place instead of parsing and dumping it, because the digests cover every
    // byte and a new layout would change them. It finds the first member written with exactly one
    // space after the colon and replaces up to the closing quote.
    auto replaceValue = [](std::string& text, const std::string& member, const std::string& value) {
      const std::string key = "\"" + member + "\": \"";
      const std::size_t at = text.find(key);
      ASSERT_NE(at, std::string::npos) << member;
      const std::size_t start = at + key.size();
      text.replace(start, text.find('"', start) - start, value);
    };
    // The order matters: the manifest's digest is written into the profile, which changes the
    // profile's own digest, and that goes into the fingerprint. The other way round would leave
    // the fingerprint stale.
    replaceValue(profile, "modelManifestSHA256", sha256Hex(manifest));
    const std::string imageID = nlohmann::json::parse(distribution)["runtime"]["imageId"];
    replaceValue(distribution, "fingerprint", warmCacheFingerprint(sha256Hex(profile), imageID));
  }
};

// Changes the first occurrence. The assertion keeps a case from quietly testing an unchanged
// document once the pinned text no longer holds `from`; it leaves this function but not the
// calling test.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

TEST(CheckPinnedDocuments, PinnedSetPasses) {
  profile prof;
  distribution dist;
  Status s = checkPinnedDocuments(builtinDocuments(), &prof, &dist);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(prof.ServiceID, "pellix38-brisknova-loomcore");
  EXPECT_EQ(prof.APIPort, 8888);
  // 71 is the 7 characters of "sha256:" plus 64 hexadecimal digits.
  EXPECT_EQ(prof.ImageID.size(), 71u);
  // rfind with position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(dist.Namespace.rfind(prof.ServiceID + "-", 0), 0u);
}

TEST(CheckPinnedDocuments, FingerprintIsCompactJSONOfFourMembers) {
  const std::string body =
      R"({"computeCapability":"11.0","layoutVersion":1,"profileSha256":"p","runtimeImageSha256":"abc"})";
  // The same digest with and without the prefix shows that the prefix is not part of the hashed
  // text.
  EXPECT_EQ(warmCacheFingerprint("p", "sha256:abc"), sha256Hex(body));
  EXPECT_EQ(warmCacheFingerprint("p", "abc"), sha256Hex(body));
}

// Each case breaks one thing in a fresh copy of the pinned set. Cases that call reseal() get past
// the digest checks to reach a later one; those that do not show the digest checks themselves.
TEST(CheckPinnedDocuments, EveryFatalText) {
  const std::string disagree = "distribution, Compose and pinned profile disagree";
  const std::string fingerprint = "warm-cache fingerprint differs from the pinned profile";
  const std::string manifestDigest = "embedded model manifest does not match the pinned profile";
  const std::string hfSource = "Hugging Face source differs from the pinned model manifest";
  const std::string countOrSize =
      "embedded model file count or size differs from the pinned profile";
  const std::string parserText = "[json.exception.";  // nlohmann's own wording follows

  const DocumentSet pinned = DocumentSet::pinned();
  const std::string hfRevision = nlohmann::json::parse(pinned.manifest)["revision"];
  const std::string image = nlohmann::json::parse(pinned.profile)["image"];
  // Must match the manifest's text byte for byte, indentation and line break included, since it is
  // searched for as plain text.
  const std::string firstEntry = R"(    {
      "path": ".gitattributes",)";

  struct Case {
    const char* name;
    std::function<void(DocumentSet&)> change;
    // An empty text means that the set must pass.
    std::string want;
  };
  const Case cases[] = {
      {"profile not JSON", [](DocumentSet& s) { s.profile.resize(s.profile.size() - 2); },
       parserText},
      {"profile member of another type",
       [](DocumentSet& s) { replaceOnce(s.profile, "8888", "\"8888\""); }, parserText},
      {"distribution not JSON", [](DocumentSet& s) { s.distribution = "{\"namespace\": "; },
       parserText},
      {"distribution invalid",
       [](DocumentSet& s) {
         // Layout 2 is refused while the distribution is validated, before the documents are
         // compared with each other.
         replaceOnce(s.distribution, "\"layoutVersion\": 1", "\"layoutVersion\": 2");
       },
       "invalid pinned warm cache"},
      {"runtime image in other case",
       [&](DocumentSet& s) {
         // Differs from the profile's image in letter case alone, which is enough because the
         // comparison is exact.
         replaceOnce(s.distribution, "\"image\": \"cr.tidewell", "\"image\": \"CR.tidewell");
       },
       disagree},
      {"profile image id differs",
       [](DocumentSet& s) {
         // Puts one extra 0 after the prefix, so the profile's image id no longer equals the
         // distribution's.
         replaceOnce(s.profile, "\"imageId\": \"sha256:", "\"imageId\": \"sha256:0");
       },
       disagree},
      {"Compose without cache root",
       [](DocumentSet& s) {
         // Loops because one remaining occurrence would satisfy the check. 14 is the length of
         // "__CACHE_ROOT__", and the new text does not contain it, so the loop ends.
         for (std::size_t at; (at = s.compose.find("__CACHE_ROOT__")) != std::string::npos;) {
           s.compose.replace(at, 14, "/var/cache");
         }
       },
       disagree},
      {"Compose without context length",
       [](DocumentSet& s) { replaceOnce(s.compose, "\"__CONTEXT_LENGTH__\"", "\"262144\""); },
       disagree},
      {"profile white space changed", [](DocumentSet& s) { replaceOnce(s.profile, "\n}", "\n }"); },
       fingerprint},
      {"profile without final line feed", [](DocumentSet& s) { s.profile.pop_back(); },
       fingerprint},
      {"cache fingerprint of another profile",
       [](DocumentSet& s) {
         // 16 is the length of the key, colon, space and opening quote, which puts the position on
         // the first of the 64 digits.
         s.distribution.replace(s.distribution.find("\"fingerprint\": \"") + 16, 64,
                                std::string(64, 'a'));
       },
       fingerprint},
      {"manifest entries reordered",
       [&](DocumentSet& s) {
         // ordered_json keeps the members in their order, so the two swapped entries are the
         // change under test. The files, their count and their total size stay the same; the
         // digest alone gives it away.
         nlohmann::ordered_json m = nlohmann::ordered_json::parse(s.manifest);
         std::swap(m["files"][0], m["files"][1]);
         s.manifest = m.dump(2) + "\n";
       },
       manifestDigest},
      {"manifest changed, profile not resealed", [](DocumentSet& s) { s.manifest += "\n"; },
       manifestDigest},
      {"manifest not JSON",
       [](DocumentSet& s) {
         s.manifest = "{\"repository\": ";
         // Without this the digest check would fail first and the manifest would not reach the
         // parser.
         s.reseal();
       },
       parserText},
      {"manifest revision differs",
       [&](DocumentSet& s) {
         // Forty characters, the length of a full Git commit id, so the value differs but keeps
         // that shape.
         replaceOnce(s.manifest, hfRevision, std::string(40, 'b'));
         s.reseal();
       },
       hfSource},
      {"manifest repository differs",
       [](DocumentSet& s) {
         replaceOnce(s.manifest, "\"pellix-ai/Pellix-3.8-Brisknova\"", "\"pellix-ai/Pellix-3.8\"");
         s.reseal();
       },
       hfSource},
      {"profile model differs",
       [](DocumentSet& s) {
         // The manifest and the distribution still agree here; it is the profile's model that no
         // longer equals the manifest's repository.
         replaceOnce(s.profile, "\"model\": \"pellix-ai/", "\"model\": \"Pellix-ai/");
         s.reseal();
       },
       hfSource},
      {"manifest one entry short",
       [&](DocumentSet& s) {
         const std::size_t at = s.manifest.find(firstEntry);
         // The search for the next entry starts 4 characters in, on this entry's own brace, so it
         // cannot find the same entry again. Everything up to the next entry is cut, which leaves
         // valid JSON.
         s.manifest.erase(at, s.manifest.find("    {", at + 4) - at);
         s.reseal();
       },
       countOrSize},
      {"manifest size changed",
       [](DocumentSet& s) {
         // One byte more in one file makes the total differ from the profile's while the count
         // still agrees.
         replaceOnce(s.manifest, "\"size\": 1570,", "\"size\": 1571,");
         s.reseal();
       },
       countOrSize},
      {"resealed whitespace change passes",
       [](DocumentSet& s) {
         // The same edit gave the fingerprint error above. It passes once resealed, because the
         // digests tie the texts to each other and not to one fixed layout.
         replaceOnce(s.profile, "\n}", "\n }");
         s.reseal();
       },
       ""},
  };
  for (const Case& c : cases) {
    DocumentSet set = pinned;
    c.change(set);
    // Null outputs are allowed, so the cases need no records to fill.
    Status s = checkPinnedDocuments(set.docs(), nullptr, nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
    } else if (c.want == parserText) {
      // Only the start is compared, so the parser's wording after it may change without breaking
      // the test.
      EXPECT_TRUE(s.message().starts_with(parserText)) << c.name << ": " << s.message();
    } else {
      EXPECT_EQ(s.message(), c.want) << c.name;
    }
  }
}

// The lookup owns its map, so it can outlive the argument. A name missing from the map reads as
// unset, while one mapped to "" reads as set but empty.
EnvLookup fakeEnvironment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Besides the defaults this covers a value that is nothing but slashes and a data directory whose
// spaces are kept. The key "k" comes through because its form is checked later, by
// checkModelAPIKey.
TEST(ReadEnvironment, DefaultsAndEdges) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string backend, dataDir, apiKey;
  } cases[] = {
      {{}, "http://model-host.tidewell.internal:40794", "/tmp/loomcore-dpk", "pellixkey"},
      {{{"FORGEBAY_BACKEND_URL", ""}, {"TDW_AGENT_DATA_DIR", ""}, {"LOOMCORE_MODEL_API_KEY", ""}},
       "http://model-host.tidewell.internal:40794",
       "/tmp/loomcore-dpk",
       "pellixkey"},
      {{{"FORGEBAY_BACKEND_URL", "http://127.0.0.1:9/base///"}},
       "http://127.0.0.1:9/base",
       "/tmp/loomcore-dpk",
       "pellixkey"},
      {{{"FORGEBAY_BACKEND_URL", "///"}},
       "http://model-host.tidewell.internal:40794",
       "/tmp/loomcore-dpk",
       "pellixkey"},
      {{{"TDW_AGENT_DATA_DIR", "  /data dir  "}, {"LOOMCORE_MODEL_API_KEY", "k"}},
       "http://model-host.tidewell.internal:40794",
       "  /data dir  ",
       "k"},
  };
  for (const Case& c : cases) {
    Environment env = readEnvironment(fakeEnvironment(c.vars));
    EXPECT_EQ(env.backend, c.backend);
    EXPECT_EQ(env.dataDir, c.dataDir);
    EXPECT_EQ(env.apiKey, c.apiKey);
  }
}

TEST(ReadProcessOverrides, UnsetByDefaultAndRefusedWhenMalformed) {
  const Result<ProcessOverrides> none = readProcessOverrides(fakeEnvironment({}));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->port || none->pollInterval);
  EXPECT_EQ(none->portFile, "");

  const Result<ProcessOverrides> set =
      readProcessOverrides(fakeEnvironment({{"LOOMCORE_PORT", "0"},
                                            {"LOOMCORE_PORT_FILE", "/run/p"},
                                            {"LOOMCORE_POLL_MS", "20"},
                                            {"LOOMCORE_WATCH_MS", "250"}}));
  ASSERT_TRUE(set.ok()) << set.status().message();
  // Port 0 is a value that was set, which is not the same as an optional without one.
  EXPECT_EQ(set->port, std::uint16_t{0});
  EXPECT_EQ(set->portFile, "/run/p");
  EXPECT_EQ(set->pollInterval, std::chrono::milliseconds(20));
  EXPECT_EQ(set->watchInterval, std::chrono::milliseconds(250));
  EXPECT_FALSE(none->watchInterval);

  const std::string badPort = "LOOMCORE_PORT must be a port number (0 to 65535)";
  const std::string badPoll = "LOOMCORE_POLL_MS must be milliseconds (1 to 3600000)";
  // The ports are one above the range, below it, followed by a space, and in hexadecimal. The
  // intervals are zero, which is under the minimum, and a number with a unit.
  const std::pair<std::map<std::string, std::string>, std::string> refused[] = {
      {{{"LOOMCORE_PORT", "65536"}}, badPort},
      {{{"LOOMCORE_PORT", "-1"}}, badPort},
      {{{"LOOMCORE_PORT", "80 "}}, badPort},
      {{{"LOOMCORE_PORT", "0x50"}}, badPort},
      {{{"LOOMCORE_POLL_MS", "0"}}, badPoll},
      {{{"LOOMCORE_POLL_MS", "5s"}}, badPoll},
      {{{"LOOMCORE_WATCH_MS", "0"}}, "LOOMCORE_WATCH_MS must be milliseconds (1 to 3600000)"},
  };
  for (const auto& [vars, text] : refused) {
    // vars.begin() is the one setting of the case, so a failure prints the refused value.
    EXPECT_EQ(readProcessOverrides(fakeEnvironment(vars)).status().message(), text)
        << vars.begin()->second;
  }
}

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds `this` and may be called from the service's threads, hence the lock. The sink
    // that was there before is kept so that the destructor can put it back.
    previous_ = setLogSink([this](std::string_view line) {
      MutexLock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The destructor's body runs before the members are destroyed, so new lines go elsewhere before
  // mu_ and lines_ disappear.
  ~LogCapture() { setLogSink(previous_); }
  std::vector<std::string> lines() {
    MutexLock lock(mu_);
    // Returns a copy made under the lock, which the caller can read while other threads go on
    // logging.
    return lines_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  LogSink previous_;
};

HttpServerOptions loopback() {
  HttpServerOptions o;
  o.address = "127.0.0.1";
  // The system picks a free port, so tests do not collide with each other or with a running
  // service.
  o.port = 0;
  o.workerThreads = 2;
  return o;
}

TEST(StartService, BuildsTheServerLoadsStateAndListens) {
  // Declared before the service, so it is destroyed after it and still catches lines logged while
  // the service shuts down.
  LogCapture log;
  std::vector<std::string> order;
  StartupHooks hooks;
  // Reading the store here also shows that it exists, with the configured directory, by the time
  // the first hook runs.
  hooks.loadStatus = [&](PipelineEnv& srv) { order.push_back("status " + srv.store->dataDir()); };
  hooks.loadRecords = [&](PipelineEnv&) {
    order.push_back("records");
    return Status::OK();
  };
  std::string clientBackend;
  // Records the address on the way through and still returns a working client, as the default
  // would.
  hooks.makeClient = [&](const std::string& backend, std::chrono::milliseconds limit) {
    clientBackend = backend;
    return std::make_shared<HostClient>(backend, limit);
  };
  settings::Timings timings;
  timings.hostExchangeLimit = std::chrono::seconds(5);

  Result<std::unique_ptr<RunningService>> service =
      startService(builtinDocuments(),
                   fakeEnvironment({{"FORGEBAY_BACKEND_URL", "http://127.0.0.1:1/"},
                                    {"TDW_AGENT_DATA_DIR", "/x"}}),
                   hooks, timings, loopback());
  ASSERT_TRUE(service.ok()) << service.status().message();
  PipelineEnv& srv = *(*service)->srv;
  EXPECT_EQ(order, (std::vector<std::string>{"status /x", "records"}));
  // The slash at the end of the configured address is gone before the hook sees it.
  EXPECT_EQ(clientBackend, "http://127.0.0.1:1");
  EXPECT_EQ(srv.apiKey, "pellixkey");
  EXPECT_EQ(srv.networkDriveRoot, "/tdwapp/run/mnt/home");
  // The hooks here load nothing, so these are the start values of a fresh store.
  EXPECT_EQ(srv.store->legacyStatus().State, "not_deployed");
  EXPECT_TRUE(srv.store->all().empty());
  EXPECT_TRUE(srv.store && srv.client && srv.tasks);

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // Compares the end of the line, leaving room for what the logger puts in front. The text names
  // :8080 although this listener is bound to another port.
  EXPECT_TRUE(lines[0].ends_with("Loomcore DPK listening on :8080, image=" + srv.profile.ImageID))
      << lines[0];

  // The routes answer through the listener, behind the cross-origin wrapper.
  HostClient client("http://127.0.0.1:" + std::to_string((*service)->http->port()),
                    std::chrono::seconds(10));
  Result<nlohmann::json> health = client.getHost(Context::Background(), "/api/v1/health", "u");
  ASSERT_TRUE(health.ok()) << health.status().message();
  EXPECT_EQ((*health)["package"], "cloud.tidewell.forgebay.pellix38-brisknova-loomcore");
  Result<nlohmann::json> descriptor =
      client.getHost(Context::Background(), "/api/v1/descriptor", "u");
  ASSERT_TRUE(descriptor.ok()) << descriptor.status().message();
  EXPECT_EQ((*descriptor)["modelSources"]["models"][0]["fileCount"], 123);
  (*service)->http->stop();
}

TEST(StartService, RecordLoaderErrorIsFatal) {
  LogCapture log;
  StartupHooks hooks;
  hooks.loadRecords = [](PipelineEnv&) { return Status::Error("load deployment records: broken"); };
  Result<std::unique_ptr<RunningService>> service =
      startService(builtinDocuments(), fakeEnvironment({}), hooks, settings::Timings{}, loopback());
  EXPECT_EQ(service.status().message(), "load deployment records: broken");
  EXPECT_TRUE(log.lines().empty());  // nothing listened, nothing logged yet
}

TEST(StartService, AnAPIKeyOtherThanNineLowerCaseLettersIsFatal) {
  // In turn: too short, ten letters, a capital, a hyphen among nine characters, and nine
  // characters that take ten bytes because the last is not ASCII.
  for (const char* key : {"k", "pellixkeys", "Pellixkey", "pellix-ky", "pellixke\xC3\xA9"}) {
    LogCapture log;
    Result<std::unique_ptr<RunningService>> service =
        startService(builtinDocuments(), fakeEnvironment({{"LOOMCORE_MODEL_API_KEY", key}}),
                     StartupHooks{}, settings::Timings{}, loopback());
    EXPECT_EQ(service.status().message(),
              "LOOMCORE_MODEL_API_KEY must be nine lower-case letters (a-z)")
        << key;
    EXPECT_TRUE(log.lines().empty()) << key;
  }
  EXPECT_TRUE(checkModelAPIKey("abcdefghi").ok());
}

TEST(RunService, AMalformedOverrideLogsOneLineAndExitsOne) {
  LogCapture log;
  // The overrides are read before startService is called, so this returns without opening a
  // socket.
  EXPECT_EQ(runService(builtinDocuments(), fakeEnvironment({{"LOOMCORE_POLL_MS", "fast"}}),
                       StartupHooks{}, loopback()),
            1);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" LOOMCORE_POLL_MS must be milliseconds (1 to 3600000)"))
      << lines[0];
}

TEST(RunService, BrokenDocumentsLogOneLineAndExitOne) {
  LogCapture log;
  DocumentSet set = DocumentSet::pinned();
  // A space after the closing brace keeps the profile valid JSON but changes its digest, so the
  // failure comes from the fingerprint and not from the parser.
  set.profile += " ";
  EXPECT_EQ(runService(set.docs(), fakeEnvironment({}), StartupHooks{}, loopback()), 1);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The leading space in the expected text separates the message from whatever the logger writes
  // before it.
  EXPECT_TRUE(lines[0].ends_with(" warm-cache fingerprint differs from the pinned profile"))
      << lines[0];
}

}  // namespace
}  // namespace loomcore

// The simulator over real HTTP: device endpoints, jobs, uploads, service
// start, the model API and faults. Each test owns its simulator; client calls
// run on the test thread (and one helper thread where a call blocks).
#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/hex.h"
#include "sim/test_http.h"

namespace loomcore::sim {
namespace {

using nlohmann::json;
using testing::httpCall;
using testing::httpUpload;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sent as the identity of a request unless a test passes another user.
// AnEarlyRefusalIsAnsweredBeforeTheBody spells the same value out in its raw request text, so the
// two must change together.
constexpr const char* kUser = "user-1";
constexpr const char* kNS = "pellix38-brisknova-loomcore-q4";
// Non-ASCII letters, a space, dots and nested folders in one path: it has to survive the JSON
// request and still name the folder below networkDrive() in which the tests look for files, as
// kStorage/role/name.
constexpr const char* kStorage = "AI 模型/Pellix 3.8/Q4";
const std::string kImage = "reg.example/loomcore/pellix:0.2.2";
const std::string kImageID = "sha256:" + std::string(64, 'a');

// Has the shape of a SHA-256 in hex, 64 lower-case characters, as long as c is a hex digit, but is
// not computed from any content. It therefore suits files the simulator makes up itself, while an
// upload of real bytes needs sha256Hex(). Different characters keep the artifacts of one test
// apart.
std::string fakeDigest(char c) { return std::string(64, c); }

// One entry of a role's list in the prepare and artifacts/status requests. The host in the URL is
// a placeholder: the prepare tests expect success with made-up digests, which no downloaded
// content could match.
json artifact(const std::string& name, std::uint64_t size, const std::string& sha) {
  return json{{"name", name},
              {"size", size},
              {"sha256", sha},
              {"url", "https://hub.example/x/resolve/abc/" + name}};
}

// kCacheRoot is built from this and kFingerprint, and kModelDir from kNS. Globals of one source
// file are initialised from top to bottom, so these strings must stay above the ones that use
// them.
const std::string kSvc = "pellix38-brisknova-loomcore";
const std::string kFingerprint = std::string(64, '6');
const std::string kModelDir = std::string("/var/lib/tdw-ai-agent/artifacts/") + kNS + "/target";
// The folder without the "/cache" that composeFor() appends for the volume; a deployed service
// reports this shorter path as its cacheRoot.
const std::string kCacheRoot = "/var/lib/tdw-ai-agent/cache/" + kSvc + "/" + kFingerprint;

// A Compose text shaped as the service renders it.
std::string composeFor(const std::string& image, const std::string& modelDir = kModelDir,
                       const std::string& cacheRoot = kCacheRoot,
                       const std::string& context = "262144",
                       const std::string& name = "Pellix3.8-Brisknova") {
  // Each parameter lands in a place that the simulator reads back on deploy: the image, the host
  // side of the two volumes, the value after --name and the last command argument as the context
  // length. The indentation is part of the YAML, so a changed line must keep its depth.
  return "services:\n  pellix:\n    image: \"" + image +
         "\"\n    network_mode: host\n    volumes:\n" + "      - \"" + modelDir +
         ":/model:ro\"\n      - \"" + cacheRoot + "/cache:/cache\"\n" +
         "    command:\n      - python3\n      - -c\n      - |\n" +
         "        os.execvp(\"loomcore-native\", [\"loomcore-native\", \"serve\", layout,\n" +
         "            \"--name\", \"" + name + "\",\n            \"--context\", str(context)])\n" +
         "      - \"" + context + "\"\n";
}

// Reads a number from /proc/self/status ("VmRSS", "VmHWM"), in KiB.
long procStatusKiB(const std::string& key) {
  // A line looks like "VmRSS:     1234 kB". The key with its colon must stand at the start of the
  // line, and stol skips the blanks before the number and stops at the unit, giving 1234. A key
  // that is not there gives -1.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// GoogleTest builds a new fixture object for each test, so no devices, faults or files carry over.
// SetUp starts a simulator with default settings, and a test that needs others calls startWith()
// again, which throws away everything set up on the first one.
class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override { startWith(Settings{}); }

  void startWith(Settings s) {
    // The assignment below would build the new simulator first and destroy the old one only
    // afterwards. Resetting here ends the old one before the new one exists.
    sim_.reset();
    // A count of 30 is taken to mean that the test did not choose a duration, and becomes 40 ms;
    // other values pass unchanged. A test therefore cannot get a duration with a count of 30
    // through this helper.
    s.serviceStageDuration = s.serviceStageDuration.count() == 30 ? 40ms : s.serviceStageDuration;
    sim_ = std::make_unique<Simulator>(s);
    // Only this device is kept, because tests need its address for the model API. The other two
    // serve refusals: T5K-OFF belongs to the same user but is offline, and OTHER-1 is online but
    // belongs to user-2.
    thor_ = sim_->addDevice(kUser, makeDevice("T5K-001", "Thor A"));
    sim_->addDevice(kUser, makeDevice("T5K-OFF", "Thor B", std::string(kThorModel), false));
    sim_->addDevice("user-2", makeDevice("OTHER-1", "Orin", "Jetson Orin"));
    // A fatal failure leaves only this function. From SetUp it also keeps the test body from
    // running, but after a call of startWith() in a test body the test goes on.
    ASSERT_TRUE(sim_->start().ok());
  }

  // What a deploy of composeFor() needs on T5K-001: the image loaded, model
  // files of the namespace and the service's warm cache restored.
  void readyToDeploy(const std::string& serial = "T5K-001") {
    // Works on the current simulator only, so it must come after any startWith() of the test.
    // Without the image a deploy is answered 409.
    sim_->setImage(kUser, serial, kImage, kImageID);
    sim_->addStoredFile(kUser, serial, StoredFile{kNS, "target", "a.bin", 1, fakeDigest('1')});
    // The service and fingerprint must be the ones in kCacheRoot, since a compose file that mounts
    // the cache of another fingerprint is refused with 400.
    sim_->setWarmCache(kUser, serial, kSvc, kFingerprint);
  }

  // Prefix of the host API. The model API is not below it: it is reached at the device's own
  // address on port 8888, so those calls build their URL themselves.
  std::string url(const std::string& path) { return sim_->baseURL() + "/model-host/v1/" + path; }
  testing::HttpReply get(const std::string& path, const std::string& user = kUser) {
    return httpCall("GET", url(path), user);
  }
  // The body is a json value and so goes out as well-formed JSON. Tests of malformed text have to
  // call httpCall() directly.
  testing::HttpReply post(const std::string& path, const json& body,
                          const std::string& user = kUser) {
    return httpCall("POST", url(path), user, body.dump());
  }

  // Polls a job until it ends; collects the phases seen.
  json waitJob(const std::string& pollPath, std::vector<std::string>* phases = nullptr) {
    // The deadline is looked at only after a poll has been judged, so a job that ends in time is
    // returned as ended. After 60 s the test is marked as failed and the last unfinished state is
    // returned, so that the caller does not hang.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto r = get(pollPath);
      // EXPECT rather than ASSERT, because the fatal macros return without a value and do not
      // compile in a function that returns json.
      EXPECT_EQ(r.status, 200) << r.body;
      json j = json::parse(r.body);
      // Adds a phase only when it differs from the last one seen, so the list shows the order
      // without repeats. A phase that begins and ends between two polls is missed; a test that
      // asserts on phases must make them last well beyond the 2 ms interval.
      if (phases && (phases->empty() || phases->back() != j["phase"]))
        phases->push_back(j["phase"]);
      std::string st = j["status"];
      if (st == "succeeded" || st == "failed" || st == "canceled") return j;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "job did not end: " << r.body;
        return j;
      }
      std::this_thread::sleep_for(2ms);  // poll interval, not a wait for an event
    }
  }

  std::unique_ptr<Simulator> sim_;
  // Set again by each startWith(), so an address copied from it before a restart belongs to the
  // old simulator.
  Device thor_;
};

// Walks the device endpoints from the client's side and then checks the same stop request in the
// simulator's own log. The offline device is still listed; only requests to it fail.
TEST_F(SimulatorTest, DevicesPerUserAndTheDeviceEndpoints) {
  auto r = get("devices");
  ASSERT_EQ(r.status, 200);
  json list = json::parse(r.body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["serialNumber"], "T5K-001");
  EXPECT_EQ(list[0]["model"], "NVIDIA Thor T5000");
  EXPECT_EQ(list[0]["ip"], thor_.ip);
  EXPECT_EQ(thor_.ip.rfind("127.", 0), 0u);
  EXPECT_EQ(list[1]["online"], false);
  EXPECT_EQ(json::parse(get("devices", "user-2").body).size(), 1u);
  EXPECT_EQ(json::parse(get("devices", "nobody").body), json::array());

  EXPECT_EQ(get("devices", "").status, 401);
  EXPECT_EQ(get("devices/OTHER-1/resources").status, 404);  // another user's device
  EXPECT_EQ(get("devices/T5K-OFF/resources").status, 503);
  auto res = json::parse(get("devices/T5K-001/resources").body);
  EXPECT_TRUE(res.contains("memory") && res.contains("disk") && res.contains("gpu"));

  // "ollama" appears both as a service and in the ollamaPs list, "traefik" only as a service.
  // Stopping "ollama" must remove it from both places and leave "traefik" alone.
  sim_->setProcesses(kUser, "T5K-001",
                     json{{"ollama", json::object()}, {"traefik", json::object()}},
                     json::array({json{{"pkgId", "ollama"}}}));
  auto ps = json::parse(get("devices/T5K-001/process/status").body);
  EXPECT_EQ(ps["services"].size(), 2u);
  EXPECT_EQ(ps["ollamaPs"][0]["pkgId"], "ollama");
  auto stop = post("devices/T5K-001/process/stop", json{{"packageIds", {"ollama"}}});
  ASSERT_EQ(stop.status, 200) << stop.body;
  ps = json::parse(get("devices/T5K-001/process/status").body);
  EXPECT_EQ(ps["services"], json({{"traefik", json::object()}}));
  EXPECT_EQ(ps["ollamaPs"], json::array());

  auto log = sim_->requests(Endpoint::kProcessStop);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].userID, kUser);
  EXPECT_EQ(log[0].serial, "T5K-001");
  EXPECT_EQ(json::parse(log[0].body)["packageIds"][0], "ollama");
  EXPECT_EQ(log[0].status, 200);
}

// Each case names a part of the expected message, so a 400 given for another reason does not pass.
// The deploy case holds an empty services map as well as lacking a member, and the missing member
// is what must be reported.
TEST_F(SimulatorTest, MalformedRequestsAre400WithAMessage) {
  struct Case {
    const char* path;
    std::string body;
    const char* error;
  };
  const std::string target = json::array({artifact("a.bin", 1, fakeDigest('1'))}).dump();
  const Case cases[] = {
      {"devices/T5K-001/artifacts/status", "{not json", "not valid JSON"},
      {"devices/T5K-001/artifacts/status", "[]", "must be a JSON object"},
      {"devices/T5K-001/artifacts/status", R"({"artifacts":{"target":[]},"verifySha256":true})",
       "missing member \"namespace\""},
      {"devices/T5K-001/artifacts/status",
       R"({"namespace":"ns","artifacts":{"target":[]},"verifySha256":"yes"})",
       "\"verifySha256\" must be a boolean"},
      {"devices/T5K-001/process/stop", R"({"packageIds":"ollama"})", "must be an array"},
      {"devices/T5K-001/images/status", R"({"image":7,"imageId":""})",
       "\"image\" must be a string"},
      {"artifacts/prepare",
       R"({"namespace":"ns","storagePath":"../up","artifacts":{},"verifySha256":true})",
       "invalid storagePath"},
      {"artifacts/prepare",
       R"({"namespace":"ns","storagePath":"a","artifacts":{"target":[{"name":"../x","size":1,"sha256":")" +
           fakeDigest('1') + R"(","url":"https://h/x"}]},"verifySha256":true})",
       "invalid artifact name"},
      {"artifacts/prepare",
       R"({"namespace":"ns","storagePath":"a","artifacts":{"target":[{"name":"x","size":-1,"sha256":")" +
           fakeDigest('1') + R"(","url":"https://h/x"}]},"verifySha256":true})",
       "non-negative integer"},
      {"artifacts/prepare",
       R"({"namespace":"ns","storagePath":"a","artifacts":{"other":[]},"verifySha256":true})",
       "unknown artifact role"},
      {"devices/T5K-001/services/deploy",
       R"({"serviceId":"svc","compose":"services: {}","forceRecreate":false})",
       "missing member \"dirOverWrite\""},
  };
  for (const auto& c : cases) {
    // Sent as raw text, since a json value could not carry the first body, "{not json".
    auto r = httpCall("POST", url(c.path), kUser, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    // With exceptions turned off, a reply that is not JSON gives a discarded value. The check
    // below then fails and prints the body, where a throw would have lost it.
    auto j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_NE(j.value("error", "").find(c.error), std::string::npos) << r.body;
  }
  EXPECT_EQ(get("devices/T5K-001/services/progress").status, 400);  // no serviceId
}

// Follows one job from its start answer to the files on the drive, then asks for the same files
// again. Two roles are used, so the file count and byte total must run across both of them.
TEST_F(SimulatorTest, PrepareJobWritesTheDriveAndReportsProgress) {
  Settings s;
  // Worked out: the big file has 104,857,600 bytes and the rate is 419,430,400 bytes per second,
  // so downloading takes a quarter of a second and verifying another quarter. Polling every 2 ms
  // then sees both phases; much faster rates could hide one.
  s.downloadBytesPerSecond = 400 << 20;  // the job lasts about half a second
  s.verifyBytesPerSecond = 400 << 20;
  startWith(s);
  const std::uint64_t big = 100 << 20, small = 1234;
  json req{{"namespace", kNS},
           {"storagePath", kStorage},
           {"artifacts",
            {{"target",
              {artifact("model-00001.safetensors", big, fakeDigest('1')),
               artifact("sub__config.json", small, fakeDigest('2'))}},
             {"runtime-cache", {artifact("cache.tar.zst", 348, fakeDigest('3'))}}}},
           {"verifySha256", true}};
  auto start = post("artifacts/prepare", req);
  ASSERT_EQ(start.status, 200) << start.body;
  json job = json::parse(start.body);
  ASSERT_FALSE(job["jobId"].get<std::string>().empty());
  EXPECT_EQ(job["status"], "running");
  // The start answer already describes the job at its first file, before any poll. The total of 3
  // is two files of "target" plus one of "runtime-cache".
  EXPECT_EQ(job["phase"], "downloading");
  EXPECT_EQ(job["currentFile"], "model-00001.safetensors");
  EXPECT_EQ(job["totalFiles"], 3);

  std::vector<std::string> phases;
  json end = waitJob("artifacts/prepare/" + job["jobId"].get<std::string>(), &phases);
  EXPECT_EQ(end["status"], "succeeded");
  EXPECT_EQ(end["progress"], 100);
  EXPECT_EQ(end["completedFiles"], 3);
  // 104,857,600 + 1,234 + 348 = 104,859,182 bytes over both roles.
  EXPECT_EQ(end["totalBytes"], big + small + 348);
  EXPECT_NE(std::find(phases.begin(), phases.end(), "downloading"), phases.end());
  EXPECT_NE(std::find(phases.begin(), phases.end(), "verifying"), phases.end());

  // The role becomes a folder below the storage path, and the double underscore in a name is kept
  // as it is, not turned into a subfolder.
  fs::path target = fs::path(sim_->networkDrive()) / kStorage / "target";
  EXPECT_EQ(fs::file_size(target / "model-00001.safetensors"), big);
  EXPECT_EQ(fs::file_size(target / "sub__config.json"), small);
  EXPECT_EQ(
      fs::file_size(fs::path(sim_->networkDrive()) / kStorage / "runtime-cache" / "cache.tar.zst"),
      348u);

  // The same request again reuses what the drive holds.
  auto again = json::parse(post("artifacts/prepare", req).body);
  // The answer to the start is itself final: a client must accept "succeeded" here without having
  // polled.
  EXPECT_EQ(again["status"], "succeeded");
  EXPECT_EQ(again["reused"], true);

  // Another user cannot see the job.
  EXPECT_EQ(get("artifacts/prepare/" + job["jobId"].get<std::string>(), "user-2").status, 404);
}

// Covers three ways in which a prepare job gives a client no success: it is canceled, it fails, or
// its start answer has no id to poll.
TEST_F(SimulatorTest, PrepareJobCancelFailAndMissingID) {
  Settings s;
  // The file below has 1,073,741,824 bytes, which at 1,048,576 bytes per second takes 1024
  // seconds, so the job cannot end by itself before the cancel request arrives.
  s.downloadBytesPerSecond = 1 << 20;  // far longer than the test
  startWith(s);
  json req{{"namespace", kNS},
           {"storagePath", kStorage},
           {"artifacts", {{"target", {artifact("m.bin", 1 << 30, fakeDigest('1'))}}}},
           {"verifySha256", true}};
  std::string id = json::parse(post("artifacts/prepare", req).body)["jobId"];
  auto cancel = post("artifacts/prepare/" + id + "/cancel", json::object());
  ASSERT_EQ(cancel.status, 200);
  EXPECT_EQ(json::parse(cancel.body)["status"], "canceled");
  // A later poll must still say "canceled": the state is final and the job can still be looked up.
  EXPECT_EQ(json::parse(get("artifacts/prepare/" + id).body)["status"], "canceled");
  EXPECT_EQ(post("artifacts/prepare/nope/cancel", json::object()).status, 404);

  // A new simulator drops the slow rate, so waitJob() does not face a transfer of 1024 seconds.
  startWith(Settings{});
  // The last argument is the number of requests the fault applies to. With 1 it is used up by the
  // next start, which leaves the endpoint free for the fault set further down.
  sim_->setFault(Endpoint::kPrepareStart, Fault::JobFails("checksum mismatch", 1));
  id = json::parse(post("artifacts/prepare", req).body)["jobId"];
  json end = waitJob("artifacts/prepare/" + id);
  EXPECT_EQ(end["status"], "failed");
  EXPECT_EQ(end["error"], "checksum mismatch");

  // Only the id is missing; the status still says "running". A client that looks at the status
  // alone would go on to poll a path without an id.
  sim_->setFault(Endpoint::kPrepareStart, Fault::NoJobID(1));
  json noID = json::parse(post("artifacts/prepare", req).body);
  EXPECT_EQ(noID["jobId"], "");
  EXPECT_EQ(noID["status"], "running");
}

// The image and the warm cache follow the same pattern: 409 while the archive is not on the drive,
// then success once writeDriveFile() has put it there under the name, size and digest that the
// request gives.
TEST_F(SimulatorTest, ImageLoadStatusAndWarmCache) {
  Settings s;
  s.imageTransferBytesPerSecond = 30 << 20;  // a transfer of about 200 ms
  startWith(s);
  const std::string archive = "pellix-runtime.tar.zst";
  json load{{"storagePath", kStorage},
            {"image", kImage},
            {"imageId", kImageID},
            {"name", archive},
            {"size", 6 << 20},
            {"sha256", fakeDigest('4')},
            {"async", true}};
  // The archive must be on the drive first.
  EXPECT_EQ(post("devices/T5K-001/images/load", load).status, 409);
  ASSERT_TRUE(
      sim_->writeDriveFile(kStorage, "runtime-image", archive, 6 << 20, fakeDigest('4')).ok());

  json status{{"image", kImage}, {"imageId", kImageID}};
  auto unknown = post("devices/T5K-001/images/status", status);
  EXPECT_EQ(unknown.status, 404);  // never loaded: the host does not know it
  EXPECT_NE(unknown.body.find("image not found"), std::string::npos);
  // The start answer gives the total of 6,291,456 bytes at once. At 31,457,280 bytes per second
  // the transfer takes 0.2 seconds, so the job is still in its first phase when it answers.
  json job = json::parse(post("devices/T5K-001/images/load", load).body);
  EXPECT_EQ(job["phase"], "transferring");
  EXPECT_EQ(job["totalBytes"], 6 << 20);
  json end = waitJob("devices/T5K-001/images/load/" + job["jobId"].get<std::string>());
  EXPECT_EQ(end["status"], "succeeded");
  EXPECT_EQ(end["loaded"], true);
  auto st = json::parse(post("devices/T5K-001/images/status", status).body);
  EXPECT_EQ(st["ready"], true);
  EXPECT_EQ(st["imageId"], kImageID);
  // A job of one device is not found under another.
  EXPECT_EQ(get("devices/T5K-OFF/images/load/" + job["jobId"].get<std::string>()).status, 503);

  // The job itself ends as usual and the reference is loaded, but with another id. Only a
  // comparison of ids after the load shows the difference.
  sim_->setFault(Endpoint::kImageLoadStart, Fault::WrongImageID(1));
  job = json::parse(post("devices/T5K-001/images/load", load).body);
  waitJob("devices/T5K-001/images/load/" + job["jobId"].get<std::string>());
  // The dereference relies on the image being known to the device. The fault changes the id and
  // not the presence, and the earlier load had already registered the reference.
  EXPECT_NE(*sim_->imageID(kUser, "T5K-001", kImage), kImageID);

  // The fingerprint equals kFingerprint, and runtimeImageSha256 is kImageID without its "sha256:"
  // prefix.
  json cache{{"storagePath", kStorage},
             {"serviceId", "pellix38-brisknova-loomcore"},
             {"name", "cache.tar.zst"},
             {"size", 348},
             {"sha256", fakeDigest('5')},
             {"fingerprint", fakeDigest('6')},
             {"runtimeImageSha256", std::string(64, 'a')}};
  EXPECT_EQ(post("devices/T5K-001/cache/restore", cache).status, 409);  // not on the drive
  ASSERT_TRUE(
      sim_->writeDriveFile(kStorage, "runtime-cache", "cache.tar.zst", 348, fakeDigest('5')).ok());
  // The two flags are opposites: the first request does the work and reports restored, and the
  // same request again finds the cache in place and reports reused.
  EXPECT_EQ(json::parse(post("devices/T5K-001/cache/restore", cache).body),
            json({{"restored", true}, {"reused", false}}));
  EXPECT_EQ(json::parse(post("devices/T5K-001/cache/restore", cache).body),
            json({{"restored", false}, {"reused", true}}));
}

// A client that dies stops polling; the host's job runs on and loads the
// image all the same, as the next status request shows.
TEST_F(SimulatorTest, AJobNobodyPollsRunsOn) {
  const std::string archive = "pellix-runtime.tar.zst";
  ASSERT_TRUE(
      sim_->writeDriveFile(kStorage, "runtime-image", archive, 6 << 20, fakeDigest('4')).ok());
  auto started = post("devices/T5K-001/images/load", {{"storagePath", kStorage},
                                                      {"image", kImage},
                                                      {"imageId", kImageID},
                                                      {"name", archive},
                                                      {"size", 6 << 20},
                                                      {"sha256", fakeDigest('4')},
                                                      {"async", true}});
  ASSERT_EQ(started.status, 200) << started.body;

  const json status{{"image", kImage}, {"imageId", kImageID}};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // An image that is not loaded yet is answered with 404, so any status but 200 means waiting.
  // Running out of time is not reported here; the check after the loop then fails instead.
  while (post("devices/T5K-001/images/status", status).status != 200 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(sim_->imageID(kUser, "T5K-001", kImage), kImageID);
  // An empty poll log proves that time moves the job on, and not the requests asking about it.
  EXPECT_TRUE(sim_->requests(Endpoint::kImageLoadPoll).empty());
}

// The order of loads is the point: the runtime archive fails without its base, the base is loaded,
// and then the very same runtime request succeeds. A failed load must therefore leave nothing
// behind that blocks a second try.
TEST_F(SimulatorTest, RuntimeArchiveNeedsItsBaseImageLoaded) {
  const std::string base = "reg.example/loomcore/runtime:0.9.4";
  sim_->setBaseImage(kImage, base);
  ASSERT_TRUE(
      sim_->writeDriveFile(kStorage, "runtime-image", "delta.tar.gz", 6000, fakeDigest('4')).ok());
  ASSERT_TRUE(
      sim_->writeDriveFile(kStorage, "runtime-image", "base.tar.gz", 9000, fakeDigest('5')).ok());
  // Starts a load and polls it to its end. A missing base does not refuse the request: the start
  // still returns a job id, and the failure shows only in the state of the finished job.
  auto load = [&](const std::string& image, const std::string& id, const std::string& name,
                  int size, char digest) {
    json req{{"storagePath", kStorage},
             {"image", image},
             {"imageId", id},
             {"name", name},
             {"size", size},
             {"sha256", fakeDigest(digest)},
             {"async", true}};
    json job = json::parse(post("devices/T5K-001/images/load", req).body);
    return waitJob("devices/T5K-001/images/load/" + job["jobId"].get<std::string>());
  };
  json failed = load(kImage, kImageID, "delta.tar.gz", 6000, '4');
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "base image " + base + " of " + kImage + " is not loaded");
  EXPECT_FALSE(sim_->imageID(kUser, "T5K-001", kImage).has_value());

  const std::string baseID = "sha256:" + std::string(64, 'b');
  EXPECT_EQ(load(base, baseID, "base.tar.gz", 9000, '5')["status"], "succeeded");
  EXPECT_EQ(load(kImage, kImageID, "delta.tar.gz", 6000, '4')["status"], "succeeded");
  EXPECT_EQ(sim_->imageID(kUser, "T5K-001", kImage), kImageID);
}

// Adds the form fields and files that uploads need. Multipart fields are text, so the size is sent
// in decimal digits.
class UploadTest : public SimulatorTest {
 protected:
  std::vector<std::pair<std::string, std::string>> fields(const std::string& name,
                                                          std::uint64_t size,
                                                          const std::string& sha) {
    return {{"role", "target"},
            {"namespace", kNS},
            {"name", name},
            {"size", std::to_string(size)},
            {"sha256", sha}};
  }
  // The file lies at the top of the drive folder, outside kStorage, and needs a running simulator.
  // The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
  // before the path is handed to an upload.
  std::string writeTemp(const std::string& name, const std::string& content) {
    fs::path p = fs::path(sim_->networkDrive()) / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
};

// Uses real content of 300,017 bytes and its true digest, so the check on arrival has to pass on
// the bytes themselves. The status request then shows the file as present to a client.
TEST_F(UploadTest, VerifiedUploadMakesTheFilePresent) {
  const std::string content = "real model bytes\n" + std::string(300000, 'x');
  const std::string sha = sha256Hex(content);
  std::string path = writeTemp("tokenizer.json", content);
  auto r = httpUpload(url("devices/T5K-001/artifacts/upload"), kUser,
                      fields("tokenizer.json", content.size(), sha), "tokenizer.json", path);
  ASSERT_EQ(r.code, CURLE_OK);
  ASSERT_EQ(r.status, 200) << r.body;
  auto files = sim_->storedFiles(kUser, "T5K-001");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sha256, sha);
  EXPECT_EQ(files[0].nameSpace, kNS);

  // Asks for two files of which only one was uploaded. The answer is not ready and lists just the
  // absent one, written as role/name.
  json status{{"namespace", kNS},
              {"artifacts",
               {{"target",
                 {artifact("tokenizer.json", content.size(), sha),
                  artifact("other.bin", 5, fakeDigest('1'))}}}},
              {"verifySha256", true}};
  auto st = json::parse(post("devices/T5K-001/artifacts/status", status).body);
  EXPECT_EQ(st["ready"], false);
  EXPECT_EQ(st["root"], std::string("/var/lib/tdw-ai-agent/artifacts/") + kNS);
  EXPECT_EQ(st["missing"], json::array({"target/other.bin"}));

  auto log = sim_->requests(Endpoint::kUpload);
  ASSERT_EQ(log.size(), 1u);
  // Counts the bytes of the file alone, without the boundaries and fields of the multipart body
  // around it.
  EXPECT_EQ(log[0].uploadBytes, content.size());
  EXPECT_EQ(log[0].uploadFileName, "tokenizer.json");
  EXPECT_EQ(log[0].uploadFields.size(), 5u);
  // The headers as sent: a multipart body of undeclared length.
  EXPECT_EQ(log[0].header("content-type").value_or("").rfind("multipart/form-data; boundary=", 0),
            0u);
  EXPECT_EQ(log[0].header("Transfer-Encoding"), "chunked");
  // HTTP/1.1 does not allow a Content-Length next to chunked transfer. The host therefore learns
  // the file size beforehand only from the "size" field.
  EXPECT_FALSE(log[0].header("Content-Length").has_value());
  EXPECT_EQ(log[0].header("x-tw-user-id"), kUser);
}

// The file holds 5,000 bytes and each case breaks one thing: the digest, the declared size of
// 5,001, the form of the digest, the file name, or the set of fields. The order matters, since the
// first recorded upload is examined after the loop.
TEST_F(UploadTest, RefusedUploadsSayWhy) {
  const std::string content(5000, 'y');
  std::string path = writeTemp("f.bin", content);
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    const char* fileName;
    const char* error;
  };
  const Case cases[] = {
      {fields("f.bin", content.size(), fakeDigest('0')), "f.bin", "sha256 mismatch for f.bin"},
      {fields("f.bin", content.size() + 1, sha256Hex(content)), "f.bin", "size mismatch"},
      {fields("f.bin", content.size(), "ABC"), "f.bin", "64 lower-case"},
      {fields("f.bin", content.size(), sha256Hex(content)), "g.bin", "differs from name"},
      {{{"role", "target"}, {"name", "f.bin"}}, "f.bin", "lacks one of the fields"},
  };
  for (const auto& c : cases) {
    auto r = httpUpload(url("devices/T5K-001/artifacts/upload"), kUser, c.fields, c.fileName, path);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
  }
  EXPECT_TRUE(sim_->storedFiles(kUser, "T5K-001").empty());
  auto up = sim_->uploads();
  // Refused uploads are recorded too, one for each of the five cases, although nothing is stored.
  // This count must be taken before the two further uploads below.
  ASSERT_EQ(up.size(), std::size(cases));
  EXPECT_FALSE(up[0].verified);
  // Unknown devices and missing identity are refused before the body counts.
  auto r = httpUpload(url("devices/NOPE/artifacts/upload"), kUser,
                      fields("f.bin", content.size(), sha256Hex(content)), "f.bin", path);
  EXPECT_EQ(r.status, 404);
  r = httpUpload(url("devices/T5K-001/artifacts/upload"), "", {}, "f.bin", path);
  EXPECT_EQ(r.status, 401);
}

// Tests the refusal from both sides: a client that falls silent in the middle of the body, and one
// that goes on sending 3,145,728 bytes. Both must be able to read the 413 and its text.
TEST_F(UploadTest, AnEarlyRefusalIsAnsweredBeforeTheBody) {
  sim_->setFault(Endpoint::kUpload,
                 Fault::RefuseEarly(413, R"({"error":"artifact too large"})", 1));
  // The body is cut short and never finished: only an answer that does not
  // wait for it arrives.
  std::string reply = testing::rawExchange(
      sim_->port(),
      "POST /model-host/v1/devices/T5K-001/artifacts/upload HTTP/1.1\r\nHost: sim\r\n"
      "X-TW-User-ID: user-1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n5\r\n--b\r\n\r\n");
  // The request asked for "100 Continue" before its body. The reply must open with the final
  // status, with no interim answer inviting the client to send. The one chunk sent holds the 5
  // bytes of "--b" and a line end, and no closing chunk follows.
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"({"error":"artifact too large"})"), std::string::npos) << reply;
  EXPECT_EQ(sim_->requests(Endpoint::kUpload).back().status, 413);

  // A client that keeps sending reads the answer too.
  const std::string content(3 << 20, 'z');
  // The first fault was for a single request and is spent, so it has to be set again.
  sim_->setFault(Endpoint::kUpload,
                 Fault::RefuseEarly(413, R"({"error":"artifact too large"})", 1));
  auto r = httpUpload(url("devices/T5K-001/artifacts/upload"), kUser,
                      fields("z.bin", content.size(), sha256Hex(content)), "z.bin",
                      writeTemp("z.bin", content));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":"artifact too large"})");
}

TEST_F(UploadTest, ThrottledAndStalledUploadsArriveWhole) {
  const std::string content(300000, 'q');
  const std::string sha = sha256Hex(content);
  const std::string path = writeTemp("q.bin", content);
  // At 16,777,216 bytes per second the 300,000 bytes take about 18 ms: enough to go through the
  // throttled path without slowing the test.
  sim_->setFault(Endpoint::kUpload, Fault::Throttle(16 << 20, 1).forDevice("T5K-001"));
  auto r = httpUpload(url("devices/T5K-001/artifacts/upload"), kUser,
                      fields("q.bin", content.size(), sha), "q.bin", path);
  EXPECT_EQ(r.status, 200) << r.body;

  // The hold must be in place before the upload starts. It stops the transfer after 100,000 of the
  // 300,000 bytes, so the client blocks in the middle of the body.
  HoldID stall = sim_->holdUpload(kUser, "T5K-001", 100000);
  testing::HttpReply stalled;
  // The call returns only after release(), so it needs a thread of its own. That thread writes the
  // reply, and the test reads it only after join().
  std::thread uploader([&] {
    stalled = httpUpload(url("devices/T5K-001/artifacts/upload"), kUser,
                         fields("q.bin", content.size(), sha), "q.bin", path);
  });
  ASSERT_TRUE(sim_->waitHeld(stall, 30s));
  EXPECT_EQ(sim_->requests(Endpoint::kUpload).back().status, 0);  // unanswered while stalled
  sim_->release(stall);
  uploader.join();
  EXPECT_EQ(stalled.status, 200) << stalled.body;
  auto up = sim_->uploads();
  ASSERT_EQ(up.size(), 2u);
  EXPECT_TRUE(up[1].verified);
}

// Client and simulator share one process, so the measured peak covers both ends of the transfer.
// It would show either of them collecting the file in memory instead of streaming it.
TEST_F(UploadTest, SyntheticDriveFileOfTwoGiBStreamsWithinASmallMemoryBudget) {
  // Sanitizer builds run the same path on a smaller file to stay quick.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const std::uint64_t size = std::uint64_t{256} << 20;
#else
  // The 64-bit operand is needed: 2 << 30 is 2,147,483,648, one more than a 32-bit int can hold.
  const std::uint64_t size = std::uint64_t{2} << 30;
#endif
  const std::string name = "model-00002-of-00004.safetensors";
  // Registers the file under a digest that was not computed from its bytes. An upload with this
  // digest is then accepted as verified, which the last part of the test contrasts with a digest
  // not registered this way.
  ASSERT_TRUE(sim_->writeDriveFile(kStorage, "target", name, size, fakeDigest('7')).ok());
  std::string path = (fs::path(sim_->networkDrive()) / kStorage / "target" / name).string();

  // Taken before the peak is restarted, so the difference below is the growth during the upload.
  // The allowed 65,536 KiB is 64 MiB, one thirty-second of the 2 GiB file.
  long before = procStatusKiB("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // restart the peak (VmHWM) count
  auto r = httpUpload(url("devices/T5K-001/artifacts/upload"), kUser,
                      fields(name, size, fakeDigest('7')), name, path);
  long peak = procStatusKiB("VmHWM");
  ASSERT_EQ(r.code, CURLE_OK);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_LT(peak - before, 64 * 1024) << "peak RSS grew by " << (peak - before) << " KiB";
  auto up = sim_->uploads();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_TRUE(up[0].verified);
  EXPECT_EQ(up[0].file.size, size);

  // The same zero bytes under a digest the simulator never wrote are not
  // accepted: simulated verification is only for its own synthetic files.
  r = httpUpload(url("devices/T5K-001/artifacts/upload"), kUser,
                 fields(name, 1 << 20, fakeDigest('8')), name,
                 writeTemp("z", std::string(1 << 20, '\0')));
  EXPECT_EQ(r.status, 400);
}

// Takes one service through its whole life: refused, started, answering, stopped, deleted. The
// steps build on each other; stopping keeps the service record, and only deleting removes it.
TEST_F(SimulatorTest, DeployStartsTheServiceAndItsModelAPIUntilStopOrDelete) {
  const std::string svc = "pellix38-brisknova-loomcore";
  json deploy{{"serviceId", svc},
              {"compose", composeFor(kImage)},
              {"forceRecreate", false},
              {"dirOverWrite", true}};
  auto refused = post("devices/T5K-001/services/deploy", deploy);
  EXPECT_EQ(refused.status, 409) << refused.body;  // image not loaded
  EXPECT_NE(refused.body.find("not loaded"), std::string::npos);
  json bad = deploy;
  // Sent while no image is loaded, and still answered 400 and not 409, so the compose text is
  // judged before the image is looked up.
  bad["compose"] = "services:\n  web:\n    image: x\n";
  EXPECT_EQ(post("devices/T5K-001/services/deploy", bad).status, 400);

  readyToDeploy();
  testing::HttpReply deployed;
  // The deploy request stays open until the service has started. It runs on a helper thread so
  // that the test thread can read the progress meanwhile.
  std::thread deployer([&] { deployed = post("devices/T5K-001/services/deploy", deploy); });
  std::vector<std::string> stages;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto p = get("devices/T5K-001/services/progress?serviceId=" + svc);
    // Until the host has taken the deploy there may be no progress to report, so other statuses
    // are skipped and not counted as failures.
    if (p.status == 200) {
      std::string stage = json::parse(p.body)["stage"];
      if (stages.empty() || stages.back() != stage) stages.push_back(stage);
      if (stage == "running") break;
    }
    std::this_thread::sleep_for(2ms);  // poll interval
  }
  deployer.join();
  EXPECT_EQ(deployed.status, 200) << deployed.body;
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back(), "running");
  EXPECT_NE(std::find(stages.begin(), stages.end(), "loading-weights"), stages.end());

  // The API belongs to the device and takes no user, so the calls below go to its own address with
  // an empty one.
  const std::string api = "http://" + thor_.ip + ":8888/v1/";
  auto models = httpCall("GET", api + "models", "");
  ASSERT_EQ(models.status, 200) << models.body;
  EXPECT_EQ(json::parse(models.body)["data"][0]["id"], "Pellix3.8-Brisknova");
  json chat{{"model", "Pellix3.8-Brisknova"},
            {"messages", {{{"role", "user"}, {"content", "Reply with OK."}}}},
            {"max_tokens", 8},
            {"temperature", 0}};
  auto answer = httpCall("POST", api + "chat/completions", "", chat.dump());
  ASSERT_EQ(answer.status, 200);
  EXPECT_FALSE(json::parse(answer.body)["choices"].empty());
  auto ps = json::parse(get("devices/T5K-001/process/status").body);
  EXPECT_TRUE(ps["services"].contains(svc));

  sim_->setFault(Endpoint::kModelList, Fault::Status(503, "{\"error\":\"busy\"}", 1));
  EXPECT_EQ(httpCall("GET", api + "models", "").status, 503);
  EXPECT_EQ(httpCall("GET", api + "models", "").status, 200);

  ASSERT_EQ(post("devices/T5K-001/process/stop", json{{"packageIds", {svc}}}).status, 200);
  // After a stop the connection itself must fail. An HTTP error status would mean that something
  // still listens on the port.
  EXPECT_NE(httpCall("GET", api + "models", "").code, CURLE_OK);
  EXPECT_EQ(sim_->service(kUser, "T5K-001", svc)->stage, "stopped");

  auto del = httpCall("DELETE", url("devices/T5K-001/services/" + svc), kUser);
  EXPECT_EQ(del.status, 200);
  del = httpCall("DELETE", url("devices/T5K-001/services/" + svc), kUser);
  // The second delete differs from the first both in status and in text, so a client can tell
  // "already gone" from other failures.
  EXPECT_EQ(del.status, 404);
  EXPECT_NE(del.body.find("service directory not found"), std::string::npos);
  EXPECT_FALSE(sim_->service(kUser, "T5K-001", svc).has_value());
}

// Each case changes one argument of composeFor() and keeps the rest valid, so the refusal can be
// traced to that argument. The last part then accepts a folder outside the usual root, because the
// host itself reported it.
TEST_F(SimulatorTest, DeployRefusesAFileNotRenderedForTheDevice) {
  readyToDeploy();
  struct Case {
    const char* what;
    std::string compose;
    const char* error;
  };
  const Case cases[] = {
      {"another namespace's folder",
       composeFor(kImage, "/var/lib/tdw-ai-agent/artifacts/other/target"),
       "is not a verified artifact root"},
      {"the root without target",
       composeFor(kImage, std::string("/var/lib/tdw-ai-agent/artifacts/") + kNS),
       "is not a verified artifact root"},
      {"another fingerprint",
       composeFor(kImage, kModelDir,
                  "/var/lib/tdw-ai-agent/cache/" + kSvc + "/" + std::string(64, '7')),
       "is not where the warm cache"},
      {"a context that is no number", composeFor(kImage, kModelDir, kCacheRoot, "262144k"),
       "not a context length"},
      {"no model volume", "services:\n  pellix:\n    image: " + kImage + "\n",
       "no model directory"},
  };
  for (const auto& c : cases) {
    auto r = post("devices/T5K-001/services/deploy", json{{"serviceId", kSvc},
                                                          {"compose", c.compose},
                                                          {"forceRecreate", false},
                                                          {"dirOverWrite", true}});
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << c.what << ": " << r.body;
    // A refused deploy must leave no service record, which also means that each case starts from
    // the same state.
    EXPECT_FALSE(sim_->service(kUser, "T5K-001", kSvc).has_value()) << c.what;
  }
  // A root that artifacts/status reported counts, cleaned; the served id is
  // the command's --name.
  sim_->setFault(Endpoint::kArtifactsStatus,
                 Fault::Status(200, R"({"ready":true,"root":"/data/store/","missing":[]})", 1));
  ASSERT_EQ(
      post("devices/T5K-001/artifacts/status", json{{"namespace", kNS},
                                                    {"artifacts", {{"target", json::array()}}},
                                                    {"verifySha256", true}})
          .status,
      200);
  auto r = post("devices/T5K-001/services/deploy",
                json{{"serviceId", kSvc},
                     {"compose",
                      composeFor(kImage, "/data/store//target", kCacheRoot, "300000", "Custom-Id")},
                     {"forceRecreate", false},
                     {"dirOverWrite", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto s = sim_->service(kUser, "T5K-001", kSvc);
  // Paths are compared in cleaned form, where the doubled slash does not matter, but the service
  // keeps the text as it stood in the compose file.
  EXPECT_EQ(s->modelDirectory, "/data/store//target");
  EXPECT_EQ(s->cacheRoot, kCacheRoot);
  EXPECT_EQ(s->contextLength, 300000);
  EXPECT_EQ(s->servedModelID, "Custom-Id");
  auto models = httpCall("GET", "http://" + thor_.ip + ":8888/v1/models", "");
  EXPECT_EQ(json::parse(models.body)["data"][0]["id"], "Custom-Id");
}

// Shows that a deploy can look healthy for a while and still fail: the progress reaches
// "loading-weights" first, and the scripted 500 comes only at the later "health-check".
TEST_F(SimulatorTest, ALateDeployFailureComesAfterTheStartHasAdvanced) {
  readyToDeploy();
  sim_->setFault(Endpoint::kServicesDeploy,
                 Fault::DeployFailsAt("health-check", 500,
                                      R"({"error":"container exited with code 137"})", 1));
  // Set before the deploy is sent, so the start cannot run past this stage unseen. While it is
  // held, the progress query below has one certain answer.
  HoldID weights = sim_->holdService(kUser, "T5K-001", "loading-weights");
  testing::HttpReply deployed;
  std::thread deployer([&] {
    deployed = post("devices/T5K-001/services/deploy", json{{"serviceId", kSvc},
                                                            {"compose", composeFor(kImage)},
                                                            {"forceRecreate", false},
                                                            {"dirOverWrite", true}});
  });
  ASSERT_TRUE(sim_->waitHeld(weights, 30s));
  const std::string progress = "devices/T5K-001/services/progress?serviceId=" + kSvc;
  EXPECT_EQ(json::parse(get(progress).body)["stage"], "loading-weights");
  sim_->release(weights);
  deployer.join();
  EXPECT_EQ(deployed.status, 500);
  EXPECT_EQ(deployed.body, R"({"error":"container exited with code 137"})");
  json after = json::parse(get(progress).body);
  EXPECT_EQ(after["stage"], "failed");
  // The record stays after the failure with its stage set to "failed", while process/status below
  // no longer lists the service.
  EXPECT_EQ(sim_->service(kUser, "T5K-001", kSvc)->stage, "failed");
  EXPECT_NE(httpCall("GET", "http://" + thor_.ip + ":8888/v1/models", "").status, 200);
  EXPECT_FALSE(json::parse(get("devices/T5K-001/process/status").body)["services"].contains(kSvc));
}

// Goes through three kinds of hold: on a job phase, on a service stage and on whole requests. Each
// is placed first, waited for with waitHeld(), examined and then released, so the checks do not
// depend on timing.
TEST_F(SimulatorTest, HoldsStopJobsStartsAndRequestsUntilReleased) {
  // A job held at "verifying" shows that phase for as long as it is held.
  HoldID verifying = sim_->holdJob(kUser, "verifying");
  ASSERT_NE(verifying, 0u);
  // An id of 0 means that no hold was made, here because no such phase exists.
  EXPECT_EQ(sim_->holdJob(kUser, "cooking"), 0u);
  json req{
      {"namespace", kNS},
      {"storagePath", kStorage},
      {"artifacts",
       {{"target",
         {artifact("a.bin", 1000, fakeDigest('1')), artifact("b.bin", 1000, fakeDigest('2'))}}}},
      {"verifySha256", true}};
  std::string id = json::parse(post("artifacts/prepare", req).body)["jobId"];
  ASSERT_TRUE(sim_->waitHeld(verifying, 30s));
  // Asked twice to show that polling does not move a held job on. With two files, the job stands
  // at the first one, a.bin.
  for (int i = 0; i < 2; ++i) {
    json j = json::parse(get("artifacts/prepare/" + id).body);
    EXPECT_EQ(j["phase"], "verifying");
    EXPECT_EQ(j["currentFile"], "a.bin");
    EXPECT_EQ(j["status"], "running");
  }
  EXPECT_TRUE(sim_->release(verifying));
  // A hold can be released once; a second release reports that there was nothing to let go.
  EXPECT_FALSE(sim_->release(verifying));
  EXPECT_EQ(waitJob("artifacts/prepare/" + id)["status"], "succeeded");

  // A start held at "health-check": progress shows it, the model API is not
  // ready and the deploy request waits.
  readyToDeploy();
  const std::string svc = kSvc;
  HoldID health = sim_->holdService(kUser, "T5K-001", "health-check");
  testing::HttpReply deployed;
  std::thread deployer([&] {
    deployed = post("devices/T5K-001/services/deploy", json{{"serviceId", svc},
                                                            {"compose", composeFor(kImage)},
                                                            {"forceRecreate", false},
                                                            {"dirOverWrite", true}});
  });
  ASSERT_TRUE(sim_->waitHeld(health, 30s));
  json progress = json::parse(get("devices/T5K-001/services/progress?serviceId=" + svc).body);
  EXPECT_EQ(progress["stage"], "health-check");
  EXPECT_EQ(progress["phaseProgress"], 0);
  // During the health check the port already accepts connections but answers 503. A client has to
  // tell this from a refused connection as well as from a ready service.
  EXPECT_EQ(httpCall("GET", "http://" + thor_.ip + ":8888/v1/models", "").status, 503);
  EXPECT_EQ(sim_->requests(Endpoint::kServicesDeploy).back().status, 0);  // not answered yet
  sim_->release(health);
  deployer.join();
  EXPECT_EQ(deployed.status, 200) << deployed.body;
  EXPECT_EQ(sim_->service(kUser, "T5K-001", svc)->stage, "running");

  // A held request is handled on release, on the state as it is then.
  HoldID stop = sim_->holdRequests(Endpoint::kProcessStop, kUser);
  testing::HttpReply stopped;
  std::thread stopper([&] {
    stopped = post("devices/T5K-001/process/stop", json{{"packageIds", {svc}}});
  });
  ASSERT_TRUE(sim_->waitForRequest(Endpoint::kProcessStop, 1, 30s));
  EXPECT_TRUE(sim_->waitHeld(stop, 30s));
  // The request has arrived but is still held, so the service must be untouched. This is the state
  // that the stop meets when it is released.
  EXPECT_TRUE(sim_->service(kUser, "T5K-001", svc)->running);
  sim_->releaseAll();
  stopper.join();
  EXPECT_EQ(stopped.status, 200);
  EXPECT_FALSE(sim_->service(kUser, "T5K-001", svc)->running);
}

// Two devices run the same service with the same model name and port, so only the address
// separates them. Faults, served ids and log entries must each stay with the device they were set
// for.
TEST_F(SimulatorTest, EachDeviceHasItsOwnModelAPI) {
  // Added while the simulator is already running, so devices need not all be known at start.
  Device other = sim_->addDevice(kUser, makeDevice("T5K-002", "Thor C"));
  for (const std::string serial : {"T5K-001", "T5K-002"}) {
    readyToDeploy(serial);
    auto r = post("devices/" + serial + "/services/deploy", json{{"serviceId", kSvc},
                                                                 {"compose", composeFor(kImage)},
                                                                 {"forceRecreate", false},
                                                                 {"dirOverWrite", true}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  const std::string one = "http://" + thor_.ip + ":8888/v1/",
                    two = "http://" + other.ip + ":8888/v1/";
  const json chat{{"model", "Pellix3.8-Brisknova"},
                  {"messages", {{{"role", "user"}, {"content", "Reply with OK."}}}},
                  {"max_tokens", 8},
                  {"temperature", 0}};

  // Counts only requests to T5K-002. The call to the first device below uses up neither of the
  // two, so the second device answers 503, 503 and then 200.
  sim_->setFault(Endpoint::kModelList,
                 Fault::Status(503, R"({"error":"loading"})", 2).forDevice("T5K-002"));
  sim_->setFault(
      Endpoint::kModelChat,
      Fault::Status(200, R"({"object":"chat.completion","choices":[]})").forDevice("T5K-001"));
  EXPECT_EQ(httpCall("GET", one + "models", "").status, 200);
  EXPECT_EQ(httpCall("GET", two + "models", "").status, 503);
  EXPECT_EQ(httpCall("GET", two + "models", "").status, 503);
  EXPECT_EQ(httpCall("GET", two + "models", "").status, 200);
  EXPECT_TRUE(
      json::parse(httpCall("POST", one + "chat/completions", "", chat.dump()).body)["choices"]
          .empty());
  EXPECT_FALSE(
      json::parse(httpCall("POST", two + "chat/completions", "", chat.dump()).body)["choices"]
          .empty());

  // One device serving another id (here: another letter case).
  sim_->setServedModelID(kUser, "T5K-002", "pellix3.8-brisknova");
  EXPECT_EQ(json::parse(httpCall("GET", two + "models", "").body)["data"][0]["id"],
            "pellix3.8-brisknova");
  // The request still asks for the name from the compose file. Ids that differ only in letter case
  // do not match, and the chat is refused with 404.
  EXPECT_EQ(httpCall("POST", two + "chat/completions", "", chat.dump()).status, 404);
  // Drops the override; the streamed request below asks for the compose name again and must get
  // 200.
  sim_->setServedModelID(kUser, "T5K-002", "");

  // Streamed, as OpenAI-compatible clients ask for it.
  json streamed = chat;
  streamed["stream"] = true;
  streamed["stream_options"] = {{"include_usage", true}};
  auto r = httpCall("POST", two + "chat/completions", "", streamed.dump());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/event-stream");
  EXPECT_EQ(sim_->requests(Endpoint::kModelChat).back().serial, "T5K-002");
  std::string text, last;
  bool usage = false;
  std::istringstream events(r.body);
  // Events are lines of "data: " plus a payload, with blank lines between them. Six characters are
  // cut off, and the end mark "[DONE]" has to be caught before parsing because it is not JSON.
  for (std::string line; std::getline(events, line);) {
    if (line.empty()) continue;
    ASSERT_EQ(line.rfind("data: ", 0), 0u) << line;
    last = line.substr(6);
    if (last == "[DONE]") break;
    json chunk = json::parse(last);
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    // A chunk that carries only usage may have no choices, and a delta may have no content, so
    // both are checked before the text is joined.
    if (!chunk["choices"].empty()) text += chunk["choices"][0]["delta"].value("content", "");
    usage = usage || chunk.contains("usage");
  }
  EXPECT_EQ(text, "OK.");
  EXPECT_TRUE(usage);
  EXPECT_EQ(last, "[DONE]");
  streamed["stream"] = "yes";
  EXPECT_EQ(httpCall("POST", two + "chat/completions", "", streamed.dump()).status, 400);
}

// Contrasts three failures as a client sees them: an HTTP error with its body, a timeout, and a
// connection closed without a single byte of reply.
TEST_F(SimulatorTest, TransportFaultsAndCounts) {
  sim_->setFault(Endpoint::kDevices, Fault::Status(502, "upstream broke", 2));
  EXPECT_EQ(get("devices").status, 502);
  auto r = get("devices");
  EXPECT_EQ(r.body, "upstream broke");
  EXPECT_EQ(get("devices").status, 200);  // the fault was for two requests

  sim_->setFault(Endpoint::kResources, Fault::Hang());
  // The limit of 300 ms ends the wait on the client's side, since the host does not answer at all.
  r = httpCall("GET", url("devices/T5K-001/resources"), kUser, "", 300);
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
  sim_->setFault(Endpoint::kResources, Fault::Cut());
  r = get("devices/T5K-001/resources");
  EXPECT_EQ(r.code, CURLE_GOT_NOTHING);
  sim_->clearFaults();
  EXPECT_EQ(get("devices/T5K-001/resources").status, 200);
  // A lower bound, as six requests were made by now. The exact number would depend on whether
  // connections are reused.
  EXPECT_GE(sim_->connectionCount(), 5u);
  EXPECT_EQ(sim_->requests(Endpoint::kResources).front().status, 0);  // hung: nothing answered
}

// A cut after the host took the request: the work is done, only the answer
// is lost (a deploy that waits for its start is cut once the service runs).
TEST_F(SimulatorTest, CutAfterDoesTheWorkAndLosesTheAnswer) {
  readyToDeploy();
  sim_->setFault(Endpoint::kServicesDeploy, Fault::CutAfter(1));
  auto r = post("devices/T5K-001/services/deploy", json{{"serviceId", kSvc},
                                                        {"compose", composeFor(kImage)},
                                                        {"forceRecreate", false},
                                                        {"dirOverWrite", true}});
  EXPECT_EQ(r.code, CURLE_GOT_NOTHING);
  // Read straight from the simulator, because the HTTP answer that would have told it is lost. The
  // log entry below keeps status 0 for the same reason.
  auto svc = sim_->service(kUser, "T5K-001", kSvc);
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->stage, "running");
  EXPECT_EQ(sim_->requests(Endpoint::kServicesDeploy).back().status, 0);

  sim_->setFault(Endpoint::kProcessStop, Fault::CutAfter(1));
  EXPECT_EQ(post("devices/T5K-001/process/stop", json{{"packageIds", {kSvc}}}).code,
            CURLE_GOT_NOTHING);
  EXPECT_FALSE(sim_->service(kUser, "T5K-001", kSvc)->running);
}

// A wrong job id: the job starts, but the start names a job the host does
// not know; a poll reports a just-begun job of that id.
TEST_F(SimulatorTest, WrongJobIDNamesAJobTheHostDoesNotKnow) {
  json req{{"namespace", kNS},
           {"storagePath", kStorage},
           {"artifacts", {{"target", {artifact("m.bin", 1000, fakeDigest('1'))}}}},
           {"verifySha256", true}};
  sim_->setFault(Endpoint::kPrepareStart, Fault::WrongJobID(1));
  EXPECT_EQ(json::parse(post("artifacts/prepare", req).body)["jobId"], Fault::kUnknownJobID);
  EXPECT_EQ(get(std::string("artifacts/prepare/") + Fault::kUnknownJobID).status, 404);

  // The fault was for one start only, so this one returns an id that can be polled. The next fault
  // falsifies one poll answer, and the poll after it reports the right id again.
  const std::string id = json::parse(post("artifacts/prepare", req).body)["jobId"];
  sim_->setFault(Endpoint::kPreparePoll, Fault::WrongJobID(1));
  json other = json::parse(get("artifacts/prepare/" + id).body);
  EXPECT_EQ(other["jobId"], Fault::kUnknownJobID);
  EXPECT_EQ(other["status"], "running");
  EXPECT_EQ(json::parse(get("artifacts/prepare/" + id).body)["jobId"], id);
}

TEST_F(SimulatorTest, TargetedFaultsAndScriptedAnswers) {
  sim_->addDevice(kUser, makeDevice("T5K-002", "Thor C"));
  // Services that changed between the check and the run: the second
  // process/status of one device answers otherwise.
  sim_->setFault(
      Endpoint::kProcessStatus,
      Fault::Sequence(
          {Fault::Pass(), Fault::Status(200, R"({"services":{"ollama":{}},"ollamaPs":[]})")})
          .forDevice("T5K-001"));
  EXPECT_EQ(json::parse(get("devices/T5K-002/process/status").body)["services"], json::object());
  EXPECT_EQ(json::parse(get("devices/T5K-001/process/status").body)["services"], json::object());
  EXPECT_TRUE(
      json::parse(get("devices/T5K-001/process/status").body)["services"].contains("ollama"));
  EXPECT_EQ(json::parse(get("devices/T5K-001/process/status").body)["services"], json::object());

  // A fault for one image reference leaves the other alone.
  sim_->setImage(kUser, "T5K-001", kImage, kImageID);
  // Both references share one image id, so only the reference in the request can decide which of
  // them the fault hits.
  sim_->setImage(kUser, "T5K-001", "base:1", kImageID);
  sim_->setFault(Endpoint::kImagesStatus,
                 Fault::Status(404, R"({"error":"gone"})").forImage("base:1"));
  EXPECT_EQ(
      post("devices/T5K-001/images/status", json{{"image", kImage}, {"imageId", kImageID}}).status,
      200);
  EXPECT_EQ(post("devices/T5K-001/images/status", json{{"image", "base:1"}, {"imageId", kImageID}})
                .status,
            404);
  // One user's requests only.
  sim_->setFault(Endpoint::kDevices, Fault::Status(502, "down").forUser("user-2"));
  EXPECT_EQ(get("devices").status, 200);
  EXPECT_EQ(get("devices", "user-2").status, 502);
}

TEST_F(SimulatorTest, StopEndsHungConnections) {
  sim_->setFault(Endpoint::kDevices, Fault::Hang());
  testing::HttpReply r;
  // The client would wait 60,000 ms by itself. Any earlier end is therefore the work of stop(),
  // which is why the timeout code is ruled out at the end.
  std::thread client([&] { r = httpCall("GET", url("devices"), kUser, "", 60000); });
  // stop() may come only after the request has arrived; before that the client could fail just
  // because it found no server.
  ASSERT_TRUE(sim_->waitForRequest(Endpoint::kDevices, 1, 30s));
  // With no time to wait, this asks only for the count so far: one request has arrived, not two.
  EXPECT_FALSE(sim_->waitForRequest(Endpoint::kDevices, 2, 0ms));
  sim_->stop();
  client.join();
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_NE(r.code, CURLE_OPERATION_TIMEDOUT);
}

}  // namespace
}  // namespace loomcore::sim

// The program killed inside each stage of a deployment: the real
// loomcore-dpk runs as a child process against the in-process simulator, a
// hold stops its run inside one stage, SIGKILL ends it there, and a second
// process on the same data directory must apply the restart rule (the
// record "failed" with the restart text, nothing active, a file that
// decodes) and retry into a ready model that reuses what the first run left
// on the device: the simulator's request log counts the uploads and image
// loads of the retry.
//
// The device holds every model file but two or three small ones from the
// start, so that a run uploads megabytes, not the whole model. Each test owns
// its simulator, data directory and child; the child is killed when the test
// ends, and when the test process dies (PR_SET_PDEATHSIG).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/distribution.h"
#include "core/package.h"
#include "core/test_eventually.h"
#include "pinned/documents.h"
#include "sim/simulator.h"
#include "sim/test_http.h"

namespace loomcore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sim::Endpoint;

constexpr const char* kUser = "alice";
constexpr const char* kSerial = "T5K-1";
constexpr auto kLimit = 60s;  // any one wait; a slow sanitizer build stays far below
// The model files the device lacks, in the order a run sends them.
// The file held mid-body is tokenizer.json, 20 MB: far more than the socket
// buffers take in, so the host cannot have the whole of it when the service
// dies.
const std::vector<std::string> kMissing = {"merges.txt", "tokenizer.json", "vocab.json"};

// Polls `done` every 5 ms (each look may ask the service over HTTP) until
// it holds or the limit passes; tells which.
bool eventually(const std::function<bool()>& done) {
  return loomcore::testing::eventually(done, kLimit, 5ms);
}

// One loomcore-dpk process at a time over a data directory.
class ServiceProcess {
 public:
  ServiceProcess(std::vector<std::string> env, fs::path portFile, fs::path logFile)
      : env_(std::move(env)), portFile_(std::move(portFile)), logFile_(std::move(logFile)) {}
  ~ServiceProcess() { kill(); }

  // Starts the program and waits until it listens; false when it did not.
  bool start() {
    fs::remove(portFile_);
    std::vector<char*> envp;
    for (std::string& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = LOOMCORE_DPK_BINARY;
    char* argv[] = {path.data(), nullptr};
    const int log = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(126);
      if (log >= 0) ::dup2(log, STDERR_FILENO);
      ::execve(argv[0], argv, envp.data());
      _exit(127);
    }
    if (log >= 0) ::close(log);
    if (pid_ < 0) return false;
    port_ = 0;
    bool exited = false;
    const bool up = eventually([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) exited = true;
      std::ifstream in(portFile_);
      return exited || (static_cast<bool>(in >> port_) && port_ != 0);
    });
    if (exited) pid_ = 0;
    return up && !exited;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  sim::testing::HttpReply call(const std::string& method, const std::string& path,
                               const std::string& body = "") const {
    return sim::testing::httpCall(method, "http://127.0.0.1:" + std::to_string(port_) + path, kUser,
                                  body);
  }
  std::string log() const {
    std::ifstream in(logFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::vector<std::string> env_;
  fs::path portFile_, logFile_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// Where a run is stopped. `hold` places the hold before the deployment is
// posted and `held` waits until the run stands there.
struct Stage {
  std::string name;
  std::string stage;  // the record's stage while the run is held
  std::function<sim::HoldID(sim::Simulator&)> hold;
  // Waits for the run to reach the hold; by default the hold's own wait.
  std::function<bool(sim::Simulator&, sim::HoldID)> held = {};
  std::vector<std::string> missing = kMissing;  // model files the device lacks
  bool baseLoaded = false;                      // the base image is on the device from the start
  // After the kill and the release, what the host finishes on its own.
  std::function<bool(sim::Simulator&)> settled = {};
  std::vector<std::string> retryUploads = {};  // files the retry sends, in order
  std::size_t retryImageLoads = 0;
  // The download job the killed run followed is cancelled before the retry
  // starts another: two never run side by side.
  bool retryCancelsDownload = false;
};

// The runtime image and its base, as the pinned distribution names them.
const runtimeArchive& runtimeImage() {
  static const distribution dist = parseDistribution(builtinDocuments().distribution).value();
  return dist.Runtime;
}

// Asks the host, as the retry will: the answer shows what its jobs have done
// by now, whether or not anyone polled them.
bool imageLoaded(sim::Simulator& s, const runtimeArchive& image) {
  const std::string path = "/model-host/v1/devices/" + std::string(kSerial) + "/images/status";
  const json body{{"image", image.Image}, {"imageId", image.ImageID}};
  return sim::testing::httpCall("POST", s.baseURL() + path, kUser, body.dump()).status == 200;
}

std::ostream& operator<<(std::ostream& out, const Stage& s) { return out << s.name; }

class CrashStages : public ::testing::TestWithParam<Stage> {
 protected:
  void SetUp() override {
    sim::Settings settings;
    settings.downloadBytesPerSecond = 0;  // instant: a run spends no time on the hub
    settings.verifyBytesPerSecond = 0;
    settings.imageTransferBytesPerSecond = 0;
    sim_ = std::make_unique<sim::Simulator>(settings);
    sim_->addDevice(kUser, sim::makeDevice(kSerial, "Thor A"));
    ASSERT_TRUE(sim_->start().ok());

    const distribution dist = parseDistribution(builtinDocuments().distribution).value();
    auto files = modelArtifacts(dist, builtinDocuments().modelManifest, "modelscope");
    ASSERT_TRUE(files.ok()) << files.status().message();
    std::size_t stored = 0;
    for (const artifactFile& f : *files) {
      const std::vector<std::string>& missing = GetParam().missing;
      if (std::find(missing.begin(), missing.end(), f.Name) != missing.end()) continue;
      ASSERT_TRUE(sim_->addStoredFile(
          kUser, kSerial,
          {dist.Namespace, "target", f.Name, static_cast<std::uint64_t>(f.Size), f.SHA256}));
      ++stored;
    }
    ASSERT_EQ(stored, files->size() - GetParam().missing.size());
    if (GetParam().baseLoaded) {
      const runtimeArchive& base = *runtimeImage().Base;
      sim_->setImage(kUser, kSerial, base.Image, base.ImageID);
    }

    std::string tmpl = (fs::temp_directory_path() / "crash_stages.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    dataDir_ = root_ / "data";
    service_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{
            "FORGEBAY_BACKEND_URL=" + sim_->baseURL(), "TDW_AGENT_DATA_DIR=" + dataDir_.string(),
            "TIDEWELL_USER_ID=" + std::string(kUser),
            "TDW_NETWORK_DRIVE_ROOT=" + sim_->networkDrive(), "LOOMCORE_PORT=0",
            "LOOMCORE_PORT_FILE=" + (root_ / "port").string(), "LOOMCORE_POLL_MS=20"},
        root_ / "port", root_ / "service.log");
  }
  void TearDown() override {
    service_.reset();  // killed before the simulator goes
    sim_.reset();
    if (HasFailure())
      std::cerr << "service log kept in " << root_ << "\n";
    else
      fs::remove_all(root_);
  }

  // The one record of the user, from the running service.
  json record() const {
    auto reply = service_->call("GET", "/api/v1/deployments");
    if (reply.status != 200) return json();
    json list = json::parse(reply.body, nullptr, false);
    return list.is_array() && list.size() == 1 ? list[0] : json();
  }
  std::string status() const {
    const json r = record();
    return r.is_object() ? r.value("status", "") : "";
  }

  std::unique_ptr<sim::Simulator> sim_;
  fs::path root_, dataDir_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_P(CrashStages, RestartFailsTheRecordAndARetryReusesTheDevice) {
  const Stage& stage = GetParam();
  ASSERT_TRUE(service_->start()) << service_->log();
  const sim::HoldID hold = stage.hold(*sim_);
  auto posted =
      service_->call("POST", "/api/v1/deployments", json{{"serialNumbers", {kSerial}}}.dump());
  ASSERT_EQ(posted.status, 202) << posted.body;
  const std::string id = json::parse(posted.body).at("records").at(0).at("id");
  ASSERT_TRUE(stage.held ? stage.held(*sim_, hold) : sim_->waitHeld(hold, kLimit))
      << status() << "\n"
      << service_->log();
  ASSERT_EQ(status(), "deploying");
  // Progress is written around the host calls, so it may trail the hold.
  EXPECT_TRUE(eventually([&] { return record().value("stage", "") == stage.stage; }))
      << record().dump(2);

  if (stage.retryCancelsDownload) {
    // The stage shows before the job's start is answered; the kill comes
    // once the run has noted the job.
    EXPECT_TRUE(eventually([&] {
      std::ifstream in(dataDir_ / "deployments.json");
      const json saved = json::parse(in, nullptr, false);
      return saved.is_array() && saved.size() == 1 && saved[0].contains("job");
    }));
  }
  service_->kill();
  sim_->releaseAll();
  sim_->clearFaults();
  if (stage.settled) {
    ASSERT_TRUE(eventually([&] { return stage.settled(*sim_); }));
  }

  // The file as the killed process left it decodes and still holds the record.
  std::ifstream file(dataDir_ / "deployments.json");
  const json saved = json::parse(file, nullptr, false);
  ASSERT_TRUE(saved.is_array()) << "deployments.json does not decode";
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].at("id"), id);

  ASSERT_TRUE(service_->start()) << service_->log();
  const json restarted = record();
  ASSERT_TRUE(restarted.is_object());
  EXPECT_EQ(restarted.at("status"), "failed");
  EXPECT_EQ(restarted.at("stage"), "failed");
  EXPECT_EQ(restarted.at("message"), "控制服务重启，部署已中断；可重试并复用已下载文件");
  EXPECT_EQ(restarted.at("error"), "控制服务重启，部署已中断；可重试并复用已下载文件");

  sim_->clearRequests();
  auto retried = service_->call("POST", "/api/v1/deployments/" + id + "/retry");
  ASSERT_EQ(retried.status, 202) << retried.body;
  ASSERT_TRUE(eventually([&] {
    const std::string s = status();
    return s == "succeeded" || s == "failed" || s == "canceled";
  })) << record().dump(2);
  ASSERT_EQ(status(), "succeeded") << record().dump(2);

  std::vector<std::string> uploads;
  for (const sim::ReceivedRequest& r : sim_->requests(Endpoint::kUpload)) {
    uploads.push_back(r.uploadFileName);
  }
  EXPECT_EQ(uploads, stage.retryUploads);
  EXPECT_EQ(sim_->requests(Endpoint::kImageLoadStart).size(), stage.retryImageLoads);
  const auto cancels = sim_->requests(Endpoint::kPrepareCancel);
  if (stage.retryCancelsDownload) {
    ASSERT_EQ(cancels.size(), 1u);
    for (const sim::ReceivedRequest& start : sim_->requests(Endpoint::kPrepareStart)) {
      EXPECT_LT(cancels[0].seq, start.seq) << "a second download began beside the first";
    }
  } else {
    EXPECT_TRUE(cancels.empty());
  }
  // A sanitizer build of the program reports into its log and, for data
  // races, goes on running.
  EXPECT_EQ(service_->log().find("Sanitizer"), std::string::npos) << service_->log();
}

sim::HoldID holdRequests(sim::Simulator& s, Endpoint e) {
  return s.holdRequests(e, kUser, kSerial);
}

const std::vector<Stage> kStages = {
    {.name = "ArtifactStatusCheck",
     .stage = "checking",
     .hold = [](sim::Simulator& s) { return holdRequests(s, Endpoint::kArtifactsStatus); },
     .retryUploads = kMissing,
     .retryImageLoads = 2},
    {.name = "ImageStatusCheck",
     .stage = "checking",
     .hold = [](sim::Simulator& s) { return holdRequests(s, Endpoint::kImagesStatus); },
     .retryUploads = kMissing,
     .retryImageLoads = 2},
    {.name = "DownloadJobDownloading",
     .stage = "downloading",
     .hold = [](sim::Simulator& s) { return s.holdJob(kUser, "downloading"); },
     .retryUploads = kMissing,
     .retryImageLoads = 2,
     .retryCancelsDownload = true},
    {.name = "DownloadJobVerifying",
     .stage = "verifying",
     .hold = [](sim::Simulator& s) { return s.holdJob(kUser, "verifying"); },
     .retryUploads = kMissing,
     .retryImageLoads = 2,
     .retryCancelsDownload = true},
    // Inside the first file's body: every file goes again.
    {.name = "UploadFirstFile",
     .stage = "transferring",
     .hold = [](sim::Simulator& s) { return s.holdUpload(kUser, kSerial, 200'000); },
     .missing = {"tokenizer.json", "vocab.json"},
     .retryUploads = {"tokenizer.json", "vocab.json"},
     .retryImageLoads = 2},
    // Inside the second file (the first, 1.7 MB, is on the device by then):
    // that file and the later ones go again.
    {.name = "UploadMidSecondFile",
     .stage = "transferring",
     .hold = [](sim::Simulator& s) { return s.holdUpload(kUser, kSerial, 2'000'000); },
     .retryUploads = {"tokenizer.json", "vocab.json"},
     .retryImageLoads = 2},
    // The host finishes the base image after the kill: only the runtime
    // image is loaded again.
    {.name = "BaseImageLoad",
     .stage = "loading",
     .hold = [](sim::Simulator& s) { return s.holdJob(kUser, "loading", kSerial); },
     .settled = [](sim::Simulator& s) { return imageLoaded(s, *runtimeImage().Base); },
     .retryImageLoads = 1},
    {.name = "RuntimeImageLoad",
     .stage = "loading",
     .hold = [](sim::Simulator& s) { return s.holdJob(kUser, "loading", kSerial); },
     .baseLoaded = true,
     .settled = [](sim::Simulator& s) { return imageLoaded(s, runtimeImage()); },
     .retryImageLoads = 0},
    {.name = "CacheRestore",
     .stage = "restoring_cache",
     .hold = [](sim::Simulator& s) { return holdRequests(s, Endpoint::kCacheRestore); }},
    {.name = "DeployRequest",
     .stage = "starting",
     .hold = [](sim::Simulator& s) { return holdRequests(s, Endpoint::kServicesDeploy); }},
    {.name = "ServiceLoadingWeights",
     .stage = "loading_weights",
     .hold = [](sim::Simulator& s) { return s.holdService(kUser, kSerial, "loading-weights"); }},
    // The model API answers 503 until the kill: the run is in its readiness
    // probe.
    {.name = "Readiness",
     .stage = "health_check",
     .hold =
         [](sim::Simulator& s) {
           s.setFault(Endpoint::kModelList, sim::Fault::Status(503, R"({"error":"loading"})"));
           return sim::HoldID{0};
         },
     .held = [](sim::Simulator& s,
                sim::HoldID) { return s.waitForRequest(Endpoint::kModelList, 2, kLimit); }},
};

INSTANTIATE_TEST_SUITE_P(EveryStage, CrashStages, ::testing::ValuesIn(kStages),
                         [](const ::testing::TestParamInfo<Stage>& row) { return row.param.name; });

// A data directory that cannot be written ends start-up with one line,
// before anything listens, instead of refusing every deployment later.
TEST(StartUp, ADataDirectoryThatCannotBeWrittenEndsStartUp) {
  std::string tmpl = (fs::temp_directory_path() / "crash_stages.XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  // A regular file where a folder of the data directory should be.
  std::ofstream(root / "file") << "x";
  {
    ServiceProcess service({"FORGEBAY_BACKEND_URL=http://127.0.0.1:1",
                            "TDW_AGENT_DATA_DIR=" + (root / "file/data").string(),
                            "TIDEWELL_USER_ID=" + std::string(kUser), "LOOMCORE_PORT=0",
                            "LOOMCORE_PORT_FILE=" + (root / "port").string()},
                           root / "port", root / "service.log");
    EXPECT_FALSE(service.start());
    std::istringstream lines(service.log());
    std::vector<std::string> logged;
    for (std::string line; std::getline(lines, line);) logged.push_back(line);
    ASSERT_EQ(logged.size(), 1u) << service.log();
    EXPECT_NE(
        logged[0].find("data directory " + (root / "file/data").string() + " cannot be written: "),
        std::string::npos)
        << logged[0];
  }
  fs::remove_all(root);
}

// The program killed while an action's host request is at the host, which
// then carries it out: the claim in the file makes the restarted program
// read the device, and the record says what it runs.
class CrashInAction : public CrashStages {
 protected:
  // Deploys, then sends `method path` held at `held`, kills the program
  // while it waits, lets the host carry the request out and starts the
  // program again.
  void killDuring(Endpoint held, const std::string& method, const std::string& action) {
    ASSERT_TRUE(service_->start()) << service_->log();
    auto posted =
        service_->call("POST", "/api/v1/deployments", json{{"serialNumbers", {kSerial}}}.dump());
    ASSERT_EQ(posted.status, 202) << posted.body;
    id_ = json::parse(posted.body).at("records").at(0).at("id");
    ASSERT_TRUE(eventually([&] { return status() == "succeeded"; })) << record().dump(2);

    const sim::HoldID hold = holdRequests(*sim_, held);
    std::thread sender([this, method, action] {
      // The program is killed before it answers; the reply says nothing.
      service_->call(method, "/api/v1/deployments/" + id_ + action);
    });
    ASSERT_TRUE(sim_->waitHeld(hold, kLimit));
    std::ifstream file(dataDir_ / "deployments.json");
    const json saved = json::parse(file, nullptr, false);
    ASSERT_TRUE(saved.is_array() && saved.size() == 1u);
    EXPECT_TRUE(saved[0].contains("claim")) << saved.dump(2);
    service_->kill();
    sender.join();
    sim_->release(hold);
    ASSERT_TRUE(sim_->waitForRequest(held, 1, kLimit));
    ASSERT_TRUE(eventually([&] {
      auto s = sim_->service(kUser, kSerial, std::string(package::kServiceID));
      return !s || !s->running;
    }));
    ASSERT_TRUE(service_->start()) << service_->log();
  }
  std::string id_;
};

TEST_P(CrashInAction, AStopCutOffIsResolvedAgainstTheDevice) {
  ASSERT_NO_FATAL_FAILURE(killDuring(Endpoint::kProcessStop, "POST", "/stop"));
  ASSERT_TRUE(eventually([&] { return status() == "stopped"; })) << record().dump(2);
  EXPECT_FALSE(record().value("accessible", true));
  // And it starts again like any stopped model.
  auto started = service_->call("POST", "/api/v1/deployments/" + id_ + "/start");
  ASSERT_EQ(started.status, 202) << started.body;
  ASSERT_TRUE(eventually([&] { return status() == "succeeded"; })) << record().dump(2);
  auto s = sim_->service(kUser, kSerial, std::string(package::kServiceID));
  EXPECT_TRUE(s && s->running);
}

TEST_P(CrashInAction, ADeleteCutOffIsResolvedAgainstTheDevice) {
  ASSERT_NO_FATAL_FAILURE(killDuring(Endpoint::kServicesDelete, "DELETE", ""));
  ASSERT_TRUE(eventually([&] {
    auto reply = service_->call("GET", "/api/v1/deployments");
    return reply.status == 200 && json::parse(reply.body).empty();
  })) << record().dump(2);
}

INSTANTIATE_TEST_SUITE_P(Deployed, CrashInAction,
                         ::testing::Values(Stage{.name = "Deployed", .stage = "", .hold = {}}),
                         [](const ::testing::TestParamInfo<Stage>& row) { return row.param.name; });

}  // namespace
}  // namespace loomcore

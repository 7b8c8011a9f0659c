// The fault matrix: every model-host endpoint a deployment uses, at every
// place where it is used, meeting one host fault: an error status, 404, a
// hang until the exchange limit, a cut before the host took the request, a
// cut after it did the work, a garbage body, and a wrong job or image id
// where the endpoint has one. Each row is its own test (and CTest entry)
// against its own simulator and server: how the run (or the refused POST, or
// the action) ends and with which text, nothing left active, no
// state-changing request sent twice, and the device takes the next
// deployment. A few hang rows cancel instead of waiting out the limit; the
// last rows hit the actions (stop, delete, cancel) rather than a run.
//
// With LOOMCORE_FAULT_MATRIX_TABLE set, each row prints its outcome as a
// markdown table row; docs/reliability.md holds the table so made.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host_client.h"
#include "service/handlers.h"
#include "service/test_sim_server.h"
#include "sim/simulator.h"

namespace loomcore {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::Endpoint;
using sim::Fault;

constexpr const char* kUser = "alice";
constexpr const char* kSerial = "T5K-1";
// Another model service on the device, which the user confirms stopping.
constexpr const char* kOther = "qwen3-coder-30b";
constexpr auto kLimit = 20s;
// The exchange limits of the rows that hang.
constexpr auto kHangLimit = 500ms;
const std::string kRuntime = "cr.tidewell.cloud/forgebay/pellix38-brisknova-loomcore:test-thor";
const std::string kBase = "cr.tidewell.cloud/forgebay/loomcore-runtime:test-thor";

enum class Kind { k500, k404, kHang, kCutBefore, kCutAfter, kGarbage, kWrongImageID, kWrongJobID };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::k500:
      return "500";
    case Kind::k404:
      return "404";
    case Kind::kHang:
      return "Hang";
    case Kind::kCutBefore:
      return "CutBefore";
    case Kind::kCutAfter:
      return "CutAfter";
    case Kind::kGarbage:
      return "Garbage";
    case Kind::kWrongImageID:
      return "WrongImageID";
    case Kind::kWrongJobID:
      return "WrongJobID";
  }
  return "";
}

// As the table in docs/reliability.md words it.
const char* kindLabel(Kind k) {
  switch (k) {
    case Kind::k500:
      return "500";
    case Kind::k404:
      return "404";
    case Kind::kHang:
      return "hang";
    case Kind::kCutBefore:
      return "cut before";
    case Kind::kCutAfter:
      return "cut after";
    case Kind::kGarbage:
      return "garbage 200";
    case Kind::kWrongImageID:
      return "wrong image id";
    case Kind::kWrongJobID:
      return "wrong job id";
  }
  return "";
}

// Each fault meets one request.
Fault faultOf(Kind k) {
  switch (k) {
    case Kind::k500:
      return Fault::Status(500, R"({"error":"host broke"})", 1);
    case Kind::k404:
      return Fault::Status(404, R"({"error":"not here"})", 1);
    case Kind::kHang:
      return Fault::Hang(1);
    case Kind::kCutBefore:
      return Fault::Cut(1);
    case Kind::kCutAfter:
      return Fault::CutAfter(1);
    case Kind::kGarbage:
      return Fault::Status(200, "<html>oops</html>", 1);
    case Kind::kWrongImageID:
      return Fault::WrongImageID(1);
    case Kind::kWrongJobID:
      return Fault::WrongJobID(1);
  }
  return Fault::Pass();
}

// One place where an endpoint is used.
struct Place {
  const char* id;        // in the test name
  const char* endpoint;  // in the table
  const char* where;     // the stage of the run, "preflight" (the POST) or the action
  Endpoint target;
  Fault (*narrow)(Fault);  // which of the endpoint's requests the fault meets
  bool otherService;       // the device runs kOther, confirmed for stopping
};

Fault first(Fault f) { return f; }
Fault second(Fault f) { return f.startingAt(2); }
Fault runtimeFirst(Fault f) { return f.forImage(kRuntime); }
Fault runtimeSecond(Fault f) { return f.forImage(kRuntime).startingAt(2); }
Fault baseFirst(Fault f) { return f.forImage(kBase); }
Fault baseSecond(Fault f) { return f.forImage(kBase).startingAt(2); }

const Place kDevices{"Devices", "GET devices", "preflight", Endpoint::kDevices, first, false};
const Place kStatusPre{"ProcessStatusPreflight",
                       "GET process/status",
                       "preflight",
                       Endpoint::kProcessStatus,
                       first,
                       false};
const Place kStatusRun{"ProcessStatusChecking",
                       "GET process/status",
                       "checking",
                       Endpoint::kProcessStatus,
                       second,
                       true};
const Place kStopRun{
    "ProcessStopChecking", "POST process/stop", "checking", Endpoint::kProcessStop, first, true};
const Place kArtifactsBefore{"ArtifactsStatusBefore",
                             "POST artifacts/status",
                             "checking",
                             Endpoint::kArtifactsStatus,
                             first,
                             false};
const Place kRuntimeBefore{"ImagesStatusRuntimeBefore",
                           "POST images/status (runtime)",
                           "checking",
                           Endpoint::kImagesStatus,
                           runtimeFirst,
                           false};
const Place kBaseBefore{"ImagesStatusBaseBefore",
                        "POST images/status (base)",
                        "checking",
                        Endpoint::kImagesStatus,
                        baseFirst,
                        false};
const Place kPrepare{
    "Prepare", "POST artifacts/prepare", "downloading", Endpoint::kPrepareStart, first, false};
const Place kPreparePoll{"PreparePoll", "GET artifacts/prepare/{jobId}",
                         "downloading", Endpoint::kPreparePoll,
                         first,         false};
const Place kUpload{"Upload",       "POST artifacts/upload (first file)",
                    "transferring", Endpoint::kUpload,
                    first,          false};
const Place kArtifactsAfter{"ArtifactsStatusAfter",
                            "POST artifacts/status",
                            "transferring",
                            Endpoint::kArtifactsStatus,
                            second,
                            false};
const Place kLoadBase{"ImageLoadBase", "POST images/load (base)",
                      "loading",       Endpoint::kImageLoadStart,
                      baseFirst,       false};
const Place kLoadPoll{"ImageLoadPoll", "GET images/load/{jobId} (base)",
                      "loading",       Endpoint::kImageLoadPoll,
                      first,           false};
const Place kBaseAfter{"ImagesStatusBaseAfter",
                       "POST images/status (base)",
                       "loading",
                       Endpoint::kImagesStatus,
                       baseSecond,
                       false};
const Place kLoadRuntime{"ImageLoadRuntime", "POST images/load (runtime)",
                         "loading",          Endpoint::kImageLoadStart,
                         runtimeFirst,       false};
const Place kRuntimeAfter{"ImagesStatusRuntimeAfter",
                          "POST images/status (runtime)",
                          "loading",
                          Endpoint::kImagesStatus,
                          runtimeSecond,
                          false};
const Place kCache{
    "CacheRestore", "POST cache/restore", "restoring_cache", Endpoint::kCacheRestore, first, false};
const Place kDeploy{"Deploy", "POST services/deploy", "starting", Endpoint::kServicesDeploy, first,
                    false};
const Place kProgress{
    "Progress", "GET services/progress", "starting", Endpoint::kServicesProgress, first, false};
const Place kModels{
    "ModelList", "GET /v1/models (model API)", "health_check", Endpoint::kModelList, first, false};
const Place kChat{"Chat",         "POST /v1/chat/completions (model API)",
                  "health_check", Endpoint::kModelChat,
                  first,          false};
const Place kStopAction{
    "StopAction", "POST process/stop", "stop action", Endpoint::kProcessStop, first, false};
const Place kDeleteAction{"DeleteAction",  "DELETE services/{serviceId}",
                          "delete action", Endpoint::kServicesDelete,
                          first,           false};
const Place kJobCancel{"JobCancel",     "POST images/load/{jobId}/cancel",
                       "cancel action", Endpoint::kImageLoadCancel,
                       first,           false};

// What the row does: a deployment that meets the fault (waiting out a hang
// or cancelling during it), or an action on a deployed record.
enum class Act { kDeploy, kCancelInHang, kStop, kDelete, kCancel };

struct Row {
  const Place* place;
  Kind kind;
  Act act;
  // A run's final status ("failed", "canceled", "succeeded"), or the answer
  // code of a refused POST or of the action.
  const char* outcome;
  // The record's error (or message, when canceled) or the answer's error. A
  // trailing "..." makes it a prefix; "{host}" stands for the simulator's URL.
  const char* text;
  // Actions and cancels: the state-changing requests they send.
  std::vector<std::string> sent = {};
};

std::string rowName(const Row& row) {
  std::string name = std::string(row.place->id) + "_" + kindName(row.kind);
  if (row.act == Act::kCancelInHang) name += "_Canceled";
  return name;
}

void PrintTo(const Row& row, std::ostream* os) { *os << rowName(row); }

// The state-changing requests of a fault-free deployment on a fresh device,
// in order (process/stop comes first when another service is confirmed).
const std::vector<std::string> kDeploySent = {
    "artifacts/status",
    "images/status runtime",
    "images/status base",
    "artifacts/prepare",
    "artifacts/upload config.json",
    "artifacts/upload generation_config.json",
    "artifacts/upload model-00001-of-00003.safetensors",
    "artifacts/upload model-00002-of-00003.safetensors",
    "artifacts/upload model-00003-of-00003.safetensors",
    "artifacts/upload tokenizer__tokenizer.json",
    "artifacts/upload vision__encoder__weights.safetensors",
    "artifacts/upload README.md",
    "artifacts/status",
    "images/load base",
    "images/status base",
    "images/load runtime",
    "images/status runtime",
    "cache/restore",
    "services/deploy",
};

// A request as kDeploySent names it.
std::string keyOf(const sim::ReceivedRequest& r) {
  std::string key(sim::endpointName(r.endpoint));
  // A refused upload is not read: its file is not known.
  if (r.endpoint == Endpoint::kUpload) return key + " " + r.uploadFileName;
  auto body = json::parse(r.body, nullptr, false);
  if (body.is_object() && body.contains("image")) {
    key += body["image"] == kRuntime ? " runtime" : body["image"] == kBase ? " base" : " other";
  }
  return key;
}

bool isHostChange(const sim::ReceivedRequest& r) {
  return (r.method == "POST" || r.method == "DELETE") && r.endpoint != Endpoint::kModelChat &&
         r.endpoint != Endpoint::kModelList;
}

// Replaces every occurrence of `what` in `text`.
std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p)) {
    text.replace(p, what.size(), with);
    p += with.size();
  }
  return text;
}

// Jobs and the service start take a few poll intervals each, so that every
// poll endpoint is asked at least once, and no more than that.
sim::Settings fastSimulator() {
  sim::Settings s;
  s.downloadBytesPerSecond = s.verifyBytesPerSecond = 20 << 20;  // about 25 ms each
  s.imageLoadDuration = 10ms;
  s.serviceStageDuration = 10ms;
  return s;
}

class FaultMatrix : public ::testing::TestWithParam<Row> {
 protected:
  FaultMatrix() : sim_(fastSimulator()) {}
  void TearDown() override {
    sim_.releaseAll();
    s_.reset();  // every run ends before the simulator goes
  }

  void start(const Row& row) {
    ::unsetenv("TIDEWELL_USER_ID");
    sim_.addDevice(kUser, sim::makeDevice(kSerial, "Thor A"));
    if (row.place->otherService) {
      sim_.setProcesses(kUser, kSerial, json{{kOther, {{"status", "running"}}}});
    }
    ASSERT_TRUE(sim_.start().ok());
    s_ = std::make_unique<testing::SimServer>(sim_);
    settings::Timings& t = s_->srv->timings;
    t.hostExchangeLimit = kLimit;
    // A model API that never comes up fails the run within the row's limits.
    t.probeLimit = 3s;
    if (row.kind == Kind::kHang) {
      t.hostExchangeLimit = t.probeExchangeLimit = t.servicePollLimit = t.cancelRequestLimit =
          kHangLimit;
    }
    s_->srv->client = std::make_shared<HostClient>(sim_.baseURL(), t.hostExchangeLimit);
    item_ = handleDeployment(*s_->srv);
    collection_ = handleDeployments(*s_->srv);
  }

  Reply call(const Handler& h, const std::string& method, const std::string& path,
             const std::string& body = {}) {
    Request req;
    req.method = method;
    req.target = req.path = path;
    req.headers.add("X-TW-User-ID", kUser);
    req.body = body;
    if (!body.empty()) req.contentLength = body.size();
    Reply reply;
    h(req, reply);
    return reply;
  }
  // A deployment of the device, confirming the stop of kOther (which
  // changes nothing where it does not run).
  Reply post() {
    return call(collection_, "POST", "/api/v1/deployments",
                json{{"serialNumbers", {kSerial}},
                     {"stopExisting", true},
                     {"stopProtected", true},
                     {"protectedProcessIds", {kOther}}}
                    .dump());
  }
  Reply action(const std::string& name) {
    const std::string item = "/api/v1/deployments/" + id_;
    if (name == "delete") return call(item_, "DELETE", item);
    return call(item_, "POST", item + "/" + name);
  }
  static std::string errorOf(const Reply& r) {
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
  }
  // Posts a deployment; its record id, or empty after a failure.
  std::string deploy() {
    Reply r = post();
    EXPECT_EQ(r.status, 202) << r.body;
    if (r.status != 202) return {};
    return json::parse(r.body)["records"][0]["id"];
  }

  // Polls `done` until it holds or the limit passes; tells which.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  std::optional<deploymentRecord> record() { return s_->srv->store->find(id_); }
  // Nothing of the user waits or runs any more.
  bool settled() {
    const runState run = s_->srv->store->snapshot();
    if (!run.activeIDs.empty() || !run.currentID.empty()) return false;
    for (const deploymentRecord& r : s_->srv->store->listOf(kUser)) {
      if (isActiveStatus(r.Status)) return false;
    }
    return true;
  }
  // Waits for the record's run to end; its status.
  std::string waitEnd() {
    EXPECT_TRUE(eventually([&] { return settled(); })) << "the run did not end";
    auto r = record();
    return r ? r->Status : "gone";
  }
  std::vector<std::string> sentSoFar() {
    std::vector<std::string> keys;
    for (const auto& r : sim_.requests()) {
      if (isHostChange(r)) keys.push_back(keyOf(r));
    }
    return keys;
  }
  void expectText(const std::string& got, const char* want) {
    const std::string shown = replaceAll(got, sim_.baseURL(), "{host}");
    const std::string w(want);
    if (w.size() >= 3 && w.ends_with("...")) {
      EXPECT_TRUE(shown.starts_with(w.substr(0, w.size() - 3))) << shown;
    } else {
      EXPECT_EQ(shown, w);
    }
  }

  sim::Simulator sim_;  // outlives the runs
  std::unique_ptr<testing::SimServer> s_;
  Handler item_;
  Handler collection_;
  std::string id_;
};

// Prints the row of docs/reliability.md when asked to.
void printTableRow(const Row& row, const std::string& outcome, const std::string& text,
                   const std::string& next) {
  if (std::getenv("LOOMCORE_FAULT_MATRIX_TABLE") == nullptr) return;
  std::string shown = replaceAll(text, "|", "\\|");
  std::cout << "| " << row.place->endpoint << " | " << row.place->where << " | "
            << kindLabel(row.kind) << (row.act == Act::kCancelInHang ? ", then cancel" : "")
            << " | " << outcome << " | " << (shown.empty() ? "" : "`" + shown + "`") << " | "
            << next << " |\n";
}

TEST_P(FaultMatrix, EndsCleanlyAndTheDeviceTakesTheNextDeployment) {
  const Row& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(row));
  const bool preflight = std::string(row.place->where) == "preflight";
  std::string outcome, text;
  std::vector<std::string> expectSent;

  if (row.act == Act::kDeploy || row.act == Act::kCancelInHang) {
    sim_.setFault(row.place->target, row.place->narrow(faultOf(row.kind)));
    Reply first = post();
    if (first.status != 202) {
      EXPECT_TRUE(preflight) << first.body;
      outcome = std::to_string(first.status);
      text = errorOf(first);
    } else {
      id_ = json::parse(first.body)["records"][0]["id"];
      if (row.act == Act::kCancelInHang) {
        ASSERT_TRUE(sim_.waitForRequest(row.place->target, 1, kLimit));
        EXPECT_EQ(action("cancel").status, 200);
      }
      outcome = waitEnd();
      const auto r = record();
      ASSERT_TRUE(r);
      text = outcome == "canceled" ? r->Message : r->Error;
    }
    // What the run sent is what a fault-free run sends, up to where it
    // ended, and then what the cancel sent.
    const std::vector<std::string> sent = sentSoFar();
    std::vector<std::string> whole = kDeploySent;
    if (row.place->otherService) whole.insert(whole.begin(), "process/stop");
    const std::size_t n = sent.size() - std::min(sent.size(), row.sent.size());
    ASSERT_LE(n, whole.size()) << ::testing::PrintToString(sent);
    expectSent.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    if (outcome == "succeeded") expectSent = whole;
    expectSent.insert(expectSent.end(), row.sent.begin(), row.sent.end());
    // An upload refused unread matches the file the run sends there.
    std::vector<std::string> matched = sent;
    for (std::size_t i = 0; i < matched.size() && i < expectSent.size(); ++i) {
      if (matched[i] == "artifacts/upload " && expectSent[i].starts_with(matched[i])) {
        matched[i] = expectSent[i];
      }
    }
    EXPECT_EQ(matched, expectSent);
  } else {
    // An action on a deployed record.
    sim::HoldID held = 0;
    if (row.act == Act::kCancel) held = sim_.holdJob(kUser, "loading", kSerial);
    id_ = deploy();
    ASSERT_FALSE(id_.empty());
    if (row.act == Act::kCancel) {
      ASSERT_TRUE(sim_.waitHeld(held, kLimit));
      ASSERT_TRUE(eventually([&] { return !s_->srv->store->snapshot().currentJob.JobID.empty(); }))
          << "the run never followed the image load";
    } else {
      ASSERT_EQ(waitEnd(), "succeeded");
    }
    sim_.clearRequests();
    sim_.setFault(row.place->target, row.place->narrow(faultOf(row.kind)));
    const char* name = row.act == Act::kStop     ? "stop"
                       : row.act == Act::kDelete ? "delete"
                                                 : "cancel";
    Reply answer = action(name);
    outcome = std::to_string(answer.status);
    text = errorOf(answer);
    if (row.act == Act::kCancel) {
      sim_.release(held);
      EXPECT_EQ(waitEnd(), "canceled");
      text = record()->Message;
    } else {
      // The record is as it was: the user may try again, and then it goes.
      ASSERT_TRUE(record());
      EXPECT_EQ(record()->Status, "succeeded");
    }
    EXPECT_EQ(sentSoFar(), row.sent);
    if (row.act == Act::kStop) {
      EXPECT_EQ(action("stop").status, 200);
      EXPECT_EQ(record()->Status, "stopped");
    }
    if (row.act == Act::kDelete) {
      EXPECT_EQ(action("delete").status, 204);
      EXPECT_FALSE(record());
    }
  }

  EXPECT_EQ(outcome, row.outcome);
  expectText(text, row.text);
  std::string shownOutcome = "run " + outcome;
  if (row.act == Act::kDeploy && outcome != "failed" && outcome != "succeeded") {
    shownOutcome = "POST answered " + outcome;
  } else if (row.act == Act::kStop || row.act == Act::kDelete) {
    shownOutcome = std::string(row.act == Act::kStop ? "stop" : "delete") + " answered " + outcome +
                   ", record stays succeeded";
  } else if (row.act == Act::kCancel) {
    shownOutcome = "cancel answered " + outcome + ", run canceled";
  }
  EXPECT_TRUE(settled());

  // The device takes the next deployment, and it succeeds.
  sim_.clearFaults();
  Reply next = post();
  EXPECT_EQ(next.status, 202) << next.body;
  std::string nextOutcome = std::to_string(next.status);
  if (next.status == 202) {
    id_ = json::parse(next.body)["records"][0]["id"];
    nextOutcome = "202, " + waitEnd();
    EXPECT_EQ(record()->Status, "succeeded") << record()->Error;
  }
  printTableRow(row, shownOutcome, replaceAll(text, sim_.baseURL(), "{host}"), nextOutcome);
}

// ROWS
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMatrix,
    ::testing::Values(
        Row{&kDevices, Kind::k500, Act::kDeploy, "502",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kDevices, Kind::k404, Act::kDeploy, "502",
            "Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kDevices, Kind::kHang, Act::kDeploy, "502",
            "GET \"{host}/model-host/v1/devices\": Operation timed out after..."},
        Row{&kDevices, Kind::kCutBefore, Act::kDeploy, "502",
            "GET \"{host}/model-host/v1/devices\": Empty reply from server"},
        Row{&kDevices, Kind::kGarbage, Act::kDeploy, "502",
            "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal; last read: '<'"},
        Row{&kStatusPre, Kind::k500, Act::kDeploy, "502",
            "检查现有模型服务失败: Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kStatusPre, Kind::k404, Act::kDeploy, "502",
            "检查现有模型服务失败: Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kStatusPre, Kind::kHang, Act::kDeploy, "502",
            "检查现有模型服务失败: GET \"{host}/model-host/v1/devices/T5K-1/process/status\": "
            "Operation timed out after..."},
        Row{&kStatusPre, Kind::kCutBefore, Act::kDeploy, "succeeded", ""},
        Row{&kStatusPre, Kind::kGarbage, Act::kDeploy, "502",
            "检查现有模型服务失败: decode host answer: [json.exception.parse_error.101] parse "
            "error at line 1, column 1: syntax error while parsing value - invalid literal; last "
            "read: '<'"},
        Row{&kStatusRun, Kind::k500, Act::kDeploy, "failed",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kStatusRun, Kind::k404, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kStatusRun, Kind::kHang, Act::kDeploy, "failed",
            "GET \"{host}/model-host/v1/devices/T5K-1/process/status\": Operation timed out "
            "after..."},
        Row{&kStatusRun, Kind::kCutBefore, Act::kDeploy, "succeeded", ""},
        Row{&kStatusRun, Kind::kGarbage, Act::kDeploy, "failed",
            "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal; last read: '<'"},
        Row{&kStopRun, Kind::k500, Act::kDeploy, "failed",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kStopRun, Kind::k404, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kStopRun, Kind::kHang, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/process/stop\": Operation timed out "
            "after..."},
        Row{&kStopRun, Kind::kCutBefore, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/process/stop\": Empty reply from server"},
        Row{&kStopRun, Kind::kCutAfter, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/process/stop\": Empty reply from server"},
        Row{&kStopRun, Kind::kGarbage, Act::kDeploy, "succeeded", ""},
        Row{&kArtifactsBefore, Kind::k500, Act::kDeploy, "failed",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kArtifactsBefore, Kind::k404, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kArtifactsBefore, Kind::kHang, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/status\": Operation timed out "
            "after..."},
        Row{&kArtifactsBefore, Kind::kCutBefore, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/status\": Empty reply from "
            "server"},
        Row{&kArtifactsBefore, Kind::kCutAfter, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/status\": Empty reply from "
            "server"},
        Row{&kArtifactsBefore, Kind::kGarbage, Act::kDeploy, "failed",
            "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal; last read: '<'"},
        Row{&kRuntimeBefore, Kind::k500, Act::kDeploy, "failed",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kRuntimeBefore, Kind::k404, Act::kDeploy, "succeeded", ""},
        Row{&kRuntimeBefore, Kind::kHang, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Operation timed out "
            "after..."},
        Row{&kRuntimeBefore, Kind::kCutBefore, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
        Row{&kRuntimeBefore, Kind::kCutAfter, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
        Row{&kRuntimeBefore, Kind::kGarbage, Act::kDeploy, "failed",
            "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal; last read: '<'"},
        Row{&kRuntimeBefore, Kind::kWrongImageID, Act::kDeploy, "succeeded", ""},
        Row{&kBaseBefore, Kind::k500, Act::kDeploy, "failed",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kBaseBefore, Kind::k404, Act::kDeploy, "succeeded", ""},
        Row{&kBaseBefore, Kind::kHang, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Operation timed out "
            "after..."},
        Row{&kBaseBefore, Kind::kCutBefore, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
        Row{&kBaseBefore, Kind::kCutAfter, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
        Row{&kBaseBefore, Kind::kGarbage, Act::kDeploy, "failed",
            "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal; last read: '<'"},
        Row{&kBaseBefore, Kind::kWrongImageID, Act::kDeploy, "succeeded", ""},
        Row{&kPrepare, Kind::k500, Act::kDeploy, "failed",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kPrepare, Kind::k404, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kPrepare, Kind::kHang, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/artifacts/prepare\": Operation timed out after..."},
        Row{&kPrepare, Kind::kCutBefore, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/artifacts/prepare\": Empty reply from server"},
        Row{&kPrepare, Kind::kCutAfter, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/artifacts/prepare\": Empty reply from server"},
        Row{&kPrepare, Kind::kGarbage, Act::kDeploy, "failed",
            "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal; last read: '<'"},
        Row{&kPrepare, Kind::kWrongJobID, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"job not found: job-ffffffffffffffff\"}"},
        Row{&kPreparePoll, Kind::k500, Act::kDeploy, "failed",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kPreparePoll, Kind::k404, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kPreparePoll, Kind::kHang, Act::kDeploy, "failed",
            "GET \"{host}/model-host/v1/artifacts/prepare/job-..."},
        Row{&kPreparePoll, Kind::kCutBefore, Act::kDeploy, "succeeded", ""},
        Row{&kPreparePoll, Kind::kGarbage, Act::kDeploy, "failed",
            "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal; last read: '<'"},
        Row{&kPreparePoll, Kind::kWrongJobID, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"job not found: job-ffffffffffffffff\"}"},
        Row{&kPreparePoll,
            Kind::kHang,
            Act::kCancelInHang,
            "canceled",
            "部署已中止，已下载文件保留供重试",
            {"artifacts/prepare/{jobId}/cancel"}},
        Row{&kUpload, Kind::k500, Act::kDeploy, "failed",
            "model upload config.json: Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kUpload, Kind::k404, Act::kDeploy, "failed",
            "model upload config.json: Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kUpload, Kind::kHang, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/upload\": Operation timed out "
            "after..."},
        Row{&kUpload, Kind::kCutBefore, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/upload\": ..."},
        Row{&kUpload, Kind::kCutAfter, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/upload\": Empty reply from "
            "server"},
        Row{&kUpload, Kind::kGarbage, Act::kDeploy, "failed",
            "device model files are incomplete: [target/config.json]"},
        Row{&kUpload, Kind::kHang, Act::kCancelInHang, "canceled",
            "部署已中止，已下载文件保留供重试"},
        Row{&kArtifactsAfter, Kind::k500, Act::kDeploy, "failed",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kArtifactsAfter, Kind::k404, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kArtifactsAfter, Kind::kHang, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/status\": Operation timed out "
            "after..."},
        Row{&kArtifactsAfter, Kind::kCutBefore, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/status\": Empty reply from "
            "server"},
        Row{&kArtifactsAfter, Kind::kCutAfter, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/artifacts/status\": Empty reply from "
            "server"},
        Row{&kArtifactsAfter, Kind::kGarbage, Act::kDeploy, "failed",
            "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal; last read: '<'"},
        Row{&kLoadBase, Kind::k500, Act::kDeploy, "failed",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kLoadBase, Kind::k404, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kLoadBase, Kind::kHang, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/load\": Operation timed out "
            "after..."},
        Row{&kLoadBase, Kind::kCutBefore, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/load\": Empty reply from server"},
        Row{&kLoadBase, Kind::kCutAfter, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/load\": Empty reply from server"},
        Row{&kLoadBase, Kind::kGarbage, Act::kDeploy, "failed",
            "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal; last read: '<'"},
        Row{&kLoadBase, Kind::kWrongImageID, Act::kDeploy, "failed",
            "imported runtime image ID does not match the pinned image"},
        Row{&kLoadBase, Kind::kWrongJobID, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"job not found: job-ffffffffffffffff\"}"},
        Row{&kLoadPoll, Kind::k500, Act::kDeploy, "failed",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kLoadPoll, Kind::k404, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kLoadPoll, Kind::kHang, Act::kDeploy, "failed",
            "GET \"{host}/model-host/v1/devices/T5K-1/images/load/job-..."},
        Row{&kLoadPoll, Kind::kCutBefore, Act::kDeploy, "succeeded", ""},
        Row{&kLoadPoll, Kind::kGarbage, Act::kDeploy, "failed",
            "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal; last read: '<'"},
        Row{&kLoadPoll, Kind::kWrongJobID, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"job not found: job-ffffffffffffffff\"}"},
        Row{&kLoadPoll,
            Kind::kHang,
            Act::kCancelInHang,
            "canceled",
            "部署已中止，已下载文件保留供重试",
            {"images/load/{jobId}/cancel"}},
        Row{&kBaseAfter, Kind::k500, Act::kDeploy, "failed",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kBaseAfter, Kind::k404, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kBaseAfter, Kind::kHang, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Operation timed out "
            "after..."},
        Row{&kBaseAfter, Kind::kCutBefore, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
        Row{&kBaseAfter, Kind::kCutAfter, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
        Row{&kBaseAfter, Kind::kGarbage, Act::kDeploy, "failed",
            "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal; last read: '<'"},
        Row{&kBaseAfter, Kind::kWrongImageID, Act::kDeploy, "failed",
            "imported runtime image ID does not match the pinned image"},
        Row{&kLoadRuntime, Kind::k500, Act::kDeploy, "failed",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kLoadRuntime, Kind::k404, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kLoadRuntime, Kind::kHang, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/load\": Operation timed out "
            "after..."},
        Row{&kLoadRuntime, Kind::kCutBefore, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/load\": Empty reply from server"},
        Row{&kLoadRuntime, Kind::kCutAfter, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/load\": Empty reply from server"},
        Row{&kLoadRuntime, Kind::kGarbage, Act::kDeploy, "failed",
            "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal; last read: '<'"},
        Row{&kLoadRuntime, Kind::kWrongImageID, Act::kDeploy, "failed",
            "imported runtime image ID does not match the pinned image"},
        Row{&kLoadRuntime, Kind::kWrongJobID, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"job not found: job-ffffffffffffffff\"}"},
        Row{&kRuntimeAfter, Kind::k500, Act::kDeploy, "failed",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kRuntimeAfter, Kind::k404, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kRuntimeAfter, Kind::kHang, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Operation timed out "
            "after..."},
        Row{&kRuntimeAfter, Kind::kCutBefore, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
        Row{&kRuntimeAfter, Kind::kCutAfter, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/images/status\": Empty reply from server"},
        Row{&kRuntimeAfter, Kind::kGarbage, Act::kDeploy, "failed",
            "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal; last read: '<'"},
        Row{&kRuntimeAfter, Kind::kWrongImageID, Act::kDeploy, "failed",
            "imported runtime image ID does not match the pinned image"},
        Row{&kCache, Kind::k500, Act::kDeploy, "failed",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kCache, Kind::k404, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kCache, Kind::kHang, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/cache/restore\": Operation timed out "
            "after..."},
        Row{&kCache, Kind::kCutBefore, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/cache/restore\": Empty reply from server"},
        Row{&kCache, Kind::kCutAfter, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/cache/restore\": Empty reply from server"},
        Row{&kCache, Kind::kGarbage, Act::kDeploy, "failed",
            "decode host answer: [json.exception.parse_error.101] parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal; last read: '<'"},
        Row{&kDeploy, Kind::k500, Act::kDeploy, "failed",
            "Host 500 Internal Server Error: {\"error\":\"host broke\"}"},
        Row{&kDeploy, Kind::k404, Act::kDeploy, "failed",
            "Host 404 Not Found: {\"error\":\"not here\"}"},
        Row{&kDeploy, Kind::kHang, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/services/deploy\": Operation timed out "
            "after..."},
        Row{&kDeploy, Kind::kCutBefore, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/services/deploy\": Empty reply from server"},
        Row{&kDeploy, Kind::kCutAfter, Act::kDeploy, "failed",
            "POST \"{host}/model-host/v1/devices/T5K-1/services/deploy\": Empty reply from server"},
        Row{&kDeploy, Kind::kGarbage, Act::kDeploy, "failed", "context deadline exceeded"},
        Row{&kDeploy,
            Kind::kHang,
            Act::kCancelInHang,
            "canceled",
            "部署已中止，已下载文件保留供重试",
            {"process/stop"}},
        Row{&kProgress, Kind::k500, Act::kDeploy, "succeeded", ""},
        Row{&kProgress, Kind::k404, Act::kDeploy, "succeeded", ""},
        Row{&kProgress, Kind::kHang, Act::kDeploy, "succeeded", ""},
        Row{&kProgress, Kind::kCutBefore, Act::kDeploy, "succeeded", ""},
        Row{&kProgress, Kind::kGarbage, Act::kDeploy, "succeeded", ""},
        Row{&kModels, Kind::k500, Act::kDeploy, "succeeded", ""},
        Row{&kModels, Kind::k404, Act::kDeploy, "succeeded", ""},
        Row{&kModels, Kind::kHang, Act::kDeploy, "succeeded", ""},
        Row{&kModels, Kind::kCutBefore, Act::kDeploy, "succeeded", ""},
        Row{&kModels, Kind::kGarbage, Act::kDeploy, "succeeded", ""},
        Row{&kModels,
            Kind::kHang,
            Act::kCancelInHang,
            "canceled",
            "部署已中止，已下载文件保留供重试",
            {"process/stop"}},
        Row{&kChat, Kind::k500, Act::kDeploy, "succeeded", ""},
        Row{&kChat, Kind::k404, Act::kDeploy, "succeeded", ""},
        Row{&kChat, Kind::kHang, Act::kDeploy, "succeeded", ""},
        Row{&kChat, Kind::kCutBefore, Act::kDeploy, "succeeded", ""},
        Row{&kChat, Kind::kGarbage, Act::kDeploy, "succeeded", ""},
        Row{&kStopAction,
            Kind::k500,
            Act::kStop,
            "502",
            "停止模型失败: Host 500 Internal Server Error: {\"error\":\"host broke\"}",
            {"process/stop"}},
        Row{&kStopAction,
            Kind::kHang,
            Act::kStop,
            "502",
            "停止模型失败: POST \"{host}/model-host/v1/devices/T5K-1/process/stop\": Operation "
            "timed out after...",
            {"process/stop"}},
        Row{&kStopAction,
            Kind::kCutBefore,
            Act::kStop,
            "502",
            "停止模型失败: POST \"{host}/model-host/v1/devices/T5K-1/process/stop\": Empty reply "
            "from server",
            {"process/stop"}},
        Row{&kStopAction,
            Kind::kCutAfter,
            Act::kStop,
            "502",
            "停止模型失败: POST \"{host}/model-host/v1/devices/T5K-1/process/stop\": Empty reply "
            "from server",
            {"process/stop"}},
        Row{&kDeleteAction,
            Kind::k500,
            Act::kDelete,
            "502",
            "删除模型服务失败: Host 500 Internal Server Error: {\"error\":\"host broke\"}",
            {"services/{serviceId}"}},
        Row{&kDeleteAction,
            Kind::kHang,
            Act::kDelete,
            "502",
            "删除模型服务失败: DELETE \"{host}/model-host/v1/devices/T5K-1/services/Pellix 3.8 "
            "Brisknova Loomcore\": Operation timed out after...",
            {"services/{serviceId}"}},
        Row{&kDeleteAction,
            Kind::kCutBefore,
            Act::kDelete,
            "502",
            "删除模型服务失败: DELETE \"{host}/model-host/v1/devices/T5K-1/services/Pellix 3.8 "
            "Brisknova Loomcore\": Empty reply from server",
            {"services/{serviceId}"}},
        Row{&kDeleteAction,
            Kind::kCutAfter,
            Act::kDelete,
            "502",
            "删除模型服务失败: DELETE \"{host}/model-host/v1/devices/T5K-1/services/Pellix 3.8 "
            "Brisknova Loomcore\": Empty reply from server",
            {"services/{serviceId}"}},
        Row{&kJobCancel,
            Kind::k500,
            Act::kCancel,
            "200",
            "部署已中止，已下载文件保留供重试",
            {"images/load/{jobId}/cancel"}},
        Row{&kJobCancel,
            Kind::kHang,
            Act::kCancel,
            "200",
            "部署已中止，已下载文件保留供重试",
            {"images/load/{jobId}/cancel"}},
        Row{&kJobCancel,
            Kind::kCutAfter,
            Act::kCancel,
            "200",
            "部署已中止，已下载文件保留供重试",
            {"images/load/{jobId}/cancel"}}),
    [](const ::testing::TestParamInfo<Row>& p) { return rowName(p.param); });

}  // namespace
}  // namespace loomcore

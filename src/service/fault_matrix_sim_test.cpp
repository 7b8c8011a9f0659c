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

#include "core/package.h"
#include "core/test_eventually.h"
#include "core/test_request.h"
#include "host/host_client.h"
#include "service/handlers.h"
#include "service/test_fault_matrix_rows.h"
#include "service/test_sim_server.h"
#include "sim/simulator.h"

namespace loomcore {
namespace {

using namespace std::chrono_literals;
using faultmatrix::Act;
using faultmatrix::faultOf;
using faultmatrix::kBase;
using faultmatrix::Kind;
using faultmatrix::kindLabel;
using faultmatrix::kRuntime;
using faultmatrix::Row;
using faultmatrix::rowName;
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
    return testing::serve(h, testing::makeRequest(method, path, body, kUser));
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

  static bool eventually(const std::function<bool()>& done) {
    return loomcore::testing::eventually(done, kLimit);
  }
  std::optional<deploymentRecord> record() { return s_->srv->store->find(id_); }
  // Nothing of the user waits or runs any more.
  bool settled() {
    const RunState run = s_->srv->store->snapshot();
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
      ASSERT_TRUE(eventually([&] { return !s_->srv->store->snapshot().currentJob.empty(); }))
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
    } else if (answer.status == 502) {
      // The record is as it was: the user may try again, and then it goes.
      ASSERT_TRUE(record());
      EXPECT_EQ(record()->Status, "succeeded");
    }
    EXPECT_EQ(sentSoFar(), row.sent);
    if (row.act == Act::kStop) {
      if (answer.status == 502) {
        EXPECT_EQ(action("stop").status, 200);
      }
      EXPECT_EQ(record()->Status, "stopped");
    }
    if (row.act == Act::kDelete) {
      if (answer.status == 502) {
        EXPECT_EQ(action("delete").status, 204);
      }
      EXPECT_FALSE(record());
    }
  }

  EXPECT_EQ(outcome, row.outcome);
  expectText(text, row.text);
  // The record agrees with the device: a ready record's model runs, a
  // stopped or deleted one's does not.
  {
    const auto r = record();
    auto svc = sim_.service(kUser, kSerial, std::string(package::kServiceID));
    const bool runs = svc && svc->running;
    if (r && r->Status == "succeeded") {
      EXPECT_TRUE(runs && r->Accessible) << "ready over no model";
    }
    if (!r || r->Status == "stopped") {
      EXPECT_FALSE(runs) << "a model runs behind the record";
    }
  }
  std::string shownOutcome = "run " + outcome;
  if (row.act == Act::kDeploy && outcome != "failed" && outcome != "succeeded") {
    shownOutcome = "POST answered " + outcome;
  } else if (row.act == Act::kStop || row.act == Act::kDelete) {
    shownOutcome = std::string(row.act == Act::kStop ? "stop" : "delete") + " answered " + outcome +
                   (outcome == "502"        ? ", record stays succeeded"
                    : row.act == Act::kStop ? ", record stopped (device read)"
                                            : ", record removed (device read)");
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

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(faultmatrix::rows()),
                         [](const ::testing::TestParamInfo<Row>& p) { return rowName(p.param); });

}  // namespace
}  // namespace loomcore

// The control API over HTTP only: faults, holds, the request log and the
// devices, driven the way a person or a script outside the process drives
// them, and the refusals of bad control calls. Client calls run on the test
// thread and one helper thread.
#include "sim/control_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/test_eventually.h"
#include "sim/simulator.h"
#include "sim/test_http.h"

namespace loomcore::sim {
namespace {

using nlohmann::json;
using testing::httpCall;
using namespace std::chrono_literals;

// The JSON texts and query strings below spell this user out as "u", so a change here has to be
// made in them too.
constexpr const char* kUser = "u";

// Each test gets a fresh simulator with the control API on and one device, so faults, holds and
// log entries do not carry over from one test to the next.
class ControlAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.control = true;
    sim_ = std::make_unique<Simulator>(s);
    sim_->addDevice(kUser, makeDevice("T5K-001", "Thor A"));
    ASSERT_TRUE(sim_->start().ok());
  }

  // `body` is the parsed answer and `text` the raw one, kept for substring checks and for failure
  // messages when parsing gave nothing useful.
  struct Reply {
    long status = 0;
    json body;
    std::string text;
  };
  // `path` begins with a slash and follows the /_sim prefix; the call names no user. Parsing with
  // exceptions off turns a non-JSON answer into a discarded value, so a bad answer fails an
  // expectation instead of throwing here.
  Reply ctl(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = httpCall(method, sim_->baseURL() + "/_sim" + path, "", body);
    return {r.status, json::parse(r.body, nullptr, false), r.body};
  }
  // Calls the model-host service as kUser. Unlike in ctl(), `path` has no leading slash, because
  // the prefix already ends in one.
  testing::HttpReply host(const std::string& method, const std::string& path,
                          const std::string& body = "") {
    return httpCall(method, sim_->baseURL() + "/model-host/v1/" + path, kUser, body);
  }

  std::unique_ptr<Simulator> sim_;
};

TEST_F(ControlAPITest, FaultsChangeAnswers) {
  auto added = ctl("POST", "/faults",
                   R"({"endpoint": "devices", "kind": "status", "status": 503,
                       "body": {"error": "down"}, "count": 1})");
  ASSERT_EQ(added.status, 201) << added.text;
  // The fault's body went in as a JSON object and comes back as a string of compact JSON, the very
  // bytes that the faulted request receives next.
  EXPECT_EQ(ctl("GET", "/faults").body,
            json::parse(R"({"faults": [{"endpoint": "devices", "kind": "status", "status": 503,
                                        "body": "{\"error\":\"down\"}", "count": 1}]})"));
  auto first = host("GET", "devices");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, R"({"error":"down"})");
  EXPECT_EQ(host("GET", "devices").status, 200);  // its one request used up
  // The count went from 1 to 0 with the first request, and a used-up fault leaves the list rather
  // than staying with count 0.
  EXPECT_EQ(ctl("GET", "/faults").body, json::parse(R"({"faults": []})"));

  // A scripted pair for one device, the second a garbage body.
  ASSERT_EQ(ctl("POST", "/faults",
                R"({"endpoint": "resources", "kind": "sequence", "device": "T5K-001",
                    "steps": [{"kind": "pass"}, {"kind": "status", "status": 200,
                                                 "body": "not json{"}]})")
                .status,
            201);
  // Step one of the sequence is "pass", so this request gets the normal answer yet uses up that
  // step; the next request therefore meets the garbage body.
  auto normal = host("GET", "devices/T5K-001/resources");
  EXPECT_EQ(normal.status, 200);
  EXPECT_TRUE(json::parse(normal.body).contains("memory")) << normal.body;
  EXPECT_EQ(host("GET", "devices/T5K-001/resources").body, "not json{");

  // Until cleared, from the k-th request on, for one user.
  ASSERT_EQ(ctl("POST", "/faults",
                R"({"endpoint": "devices", "kind": "cut", "user": "u", "startingAt": 2})")
                .status,
            201);
  // startingAt 2 means one matching request is let through: this one gets 200 and the next is cut.
  // With no count given, the fault would go on until cleared.
  EXPECT_EQ(host("GET", "devices").status, 200);
  // The curl code for a connection closed without a single byte of answer, which tells a cut from
  // an error status.
  EXPECT_EQ(host("GET", "devices").code, CURLE_GOT_NOTHING);
  EXPECT_EQ(ctl("DELETE", "/faults?endpoint=devices").body, json::parse(R"({"faults": []})"));
  EXPECT_EQ(host("GET", "devices").status, 200);
}

TEST_F(ControlAPITest, HoldStopsARequestUntilReleased) {
  auto placed =
      ctl("POST", "/holds", R"({"at": "request", "endpoint": "process/stop", "user": "u"})");
  ASSERT_EQ(placed.status, 201) << placed.text;
  // The id is a JSON number in the answer but part of the path when the hold is released.
  const std::string id = std::to_string(placed.body["hold"]["id"].get<int>());
  EXPECT_EQ(placed.body["hold"]["held"], false);

  // Shared with the helper thread, which assigns it once its call returns. The hold keeps that
  // call open, so the read before the release does not meet the write.
  testing::HttpReply stop;
  std::thread held([&] {
    stop = host("POST", "devices/T5K-001/process/stop", R"({"packageIds": ["ollama"]})");
  });
  // Waits until the request has reached the hold; releasing earlier could let it pass without
  // having been held. The checks up to the join are EXPECTs, as an ASSERT returning early would
  // destroy a joinable thread and end the process.
  EXPECT_TRUE(loomcore::testing::eventually(
      [&] { return ctl("GET", "/holds").body["holds"][0]["held"] == true; }, 20s));
  EXPECT_EQ(stop.status, 0);  // still unanswered
  // The release has to come before the join, which otherwise waits on a request that is still
  // held.
  EXPECT_EQ(ctl("DELETE", "/holds/" + id).body, json::parse(R"({"holds": []})"));
  held.join();
  EXPECT_EQ(stop.status, 200);

  // The log shows it, its JSON body whole, and filters by path and time.
  auto log = ctl("GET", "/requests?path=/model-host/v1/devices/T5K-001/process");
  // The filter stops at "/process" while the request went to "/process/stop", so the leading part
  // of a path is enough to match.
  ASSERT_EQ(log.status, 200) << log.text;
  ASSERT_EQ(log.body["requests"].size(), 1u) << log.text;
  const json& r = log.body["requests"][0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["endpoint"], "process/stop");
  EXPECT_EQ(r["user"], "u");
  EXPECT_EQ(r["body"], json::parse(R"({"packageIds": ["ollama"]})"));
  EXPECT_EQ(r["status"], 200);
  EXPECT_TRUE(r["answeredAt"].is_string());
  // Takes the log's own "now" as the lower bound: the stop request came before it, so nothing is
  // left to list.
  auto later = ctl("GET", "/requests?since=" + log.body["now"].get<std::string>());
  EXPECT_EQ(later.body["requests"], json::array()) << later.text;
  EXPECT_EQ(ctl("DELETE", "/requests").status, 200);
  EXPECT_TRUE(sim_->requests().empty());

  // An upload shows as its size and its five fields (refused here: the
  // digest does not match).
  const std::string file = sim_->networkDrive() + "/a.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // upload reads it. Its text is 3 bytes, which agrees with the "size" field and the logged byte
  // count.
  std::ofstream(file) << "{}\n";
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"role", "target"},
      {"namespace", "ns"},
      {"name", "a.json"},
      {"size", "3"},
      {"sha256", std::string(64, '0')}};
  auto up = testing::httpUpload(sim_->baseURL() + "/model-host/v1/devices/T5K-001/artifacts/upload",
                                kUser, fields, "a.json", file);
  EXPECT_EQ(up.status, 400) << up.body;
  auto uploads = ctl("GET", "/requests?endpoint=artifacts/upload");
  ASSERT_EQ(uploads.body["requests"].size(), 1u) << uploads.text;
  // "bytes" is a number counted from the file, while the fields stay strings as the client sent
  // them, hence 3 beside "3".
  EXPECT_EQ(uploads.body["requests"][0]["upload"], json::parse(R"({"fileName": "a.json", "bytes": 3,
                            "fields": {"role": "target", "namespace": "ns", "name": "a.json",
                                       "size": "3", "sha256": ")" +
                                                               std::string(64, '0') + R"("}})"));
  EXPECT_EQ(uploads.body["requests"][0]["status"], 400);
}

TEST_F(ControlAPITest, DevicesGoOfflineAndGainOrLoseServices) {
  auto off = ctl("POST", "/devices/T5K-001/online", R"({"user": "u", "online": false})");
  ASSERT_EQ(off.status, 200) << off.text;
  // An offline device stays in the user's list, marked as such; calls about the device itself are
  // answered 503.
  EXPECT_EQ(json::parse(host("GET", "devices").body)[0]["online"], false);
  EXPECT_EQ(host("GET", "devices/T5K-001/process/status").status, 503);
  // Back online, or the process/status call below would be answered 503 as well.
  ctl("POST", "/devices/T5K-001/online", R"({"user": "u", "online": true})");

  ASSERT_EQ(ctl("POST", "/devices/T5K-001/services", R"({"user": "u", "id": "qwen3"})").status,
            200);
  ASSERT_EQ(
      ctl("POST", "/devices/T5K-001/services", R"({"user": "u", "id": "llama", "ollama": true})")
          .status,
      200);
  // The "ollama" member decides where a service shows: qwen3 without it under "services", llama
  // with it under "ollamaPs".
  EXPECT_EQ(json::parse(host("GET", "devices/T5K-001/process/status").body),
            json::parse(R"({"services": {"qwen3": {"status": "running"}},
                            "ollamaPs": [{"pkgId": "llama"}]})"));
  // The user goes in the query here, where the POST calls carry it in the body.
  EXPECT_EQ(ctl("DELETE", "/devices/T5K-001/services/llama?user=u").status, 200);
  auto listed = ctl("GET", "/devices?user=u");
  EXPECT_EQ(listed.body["devices"][0]["ollamaPs"], json::array()) << listed.text;
}

TEST_F(ControlAPITest, BadCallsAreRefusedWithJSON) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    long status;
    const char* says;
  };
  // The first row is a good call that lists the calls; the others are refusals. In the nested
  // sequence, "step 1" is the first step, so messages count steps from 1.
  const Case cases[] = {
      {"GET", "/", "", 200, "GET /_sim/faults"},
      {"GET", "/nothing", "", 404, "no control call"},
      {"PUT", "/faults", "", 405, "not allowed"},
      {"POST", "/faults", "{", 400, "not valid JSON"},
      {"POST", "/faults", R"({"endpoint": "nope", "kind": "hang"})", 400, "must be one of devices"},
      {"POST", "/faults", R"({"endpoint": "devices", "kind": "explode"})", 400,
       "unknown fault kind"},
      {"POST", "/faults", R"({"endpoint": "devices", "kind": "hang", "status": 500})", 400,
       "does not belong"},
      {"POST", "/faults", R"({"endpoint": "devices", "kind": "slow"})", 400, "slow needs"},
      {"POST", "/faults", R"({"endpoint": "devices", "kind": "status", "status": 700})", 400,
       "from 100 to 599"},
      {"POST", "/faults", R"({"endpoint": "devices", "kind": "hang", "count": 0})", 400,
       "must not be 0"},
      {"POST", "/faults",
       R"({"endpoint": "devices", "kind": "sequence", "steps": [{"kind": "sequence"}]})", 400,
       "step 1"},
      {"POST", "/faults",
       R"({"endpoint": "services/deploy", "kind": "deploy-fails-at", "stage": "dreaming"})", 400,
       "must be starting, loading-weights"},
      {"POST", "/holds", R"({"at": "job", "phase": "sleeping"})", 400, "downloading"},
      {"POST", "/holds", R"({"at": "request", "endpoint": "artifacts/upload"})", 400,
       "other than the upload"},
      {"POST", "/holds", R"({"at": "upload", "atByte": -1})", 400, "atByte"},
      {"POST", "/holds", R"({"at": "moon"})", 400, "job, service, request or upload"},
      {"DELETE", "/holds/abc", "", 400, "is a number"},
      {"DELETE", "/holds/999", "", 404, "no hold 999"},
      {"GET", "/requests?since=yesterday", "", 400, "RFC 3339"},
      {"GET", "/requests?endpoint=teapot", "", 400, "unknown endpoint"},
      {"GET", "/devices", "", 400, "names the user"},
      {"POST", "/devices/NOPE/online", R"({"user": "u", "online": true})", 404, "no device NOPE"},
      {"POST", "/devices/T5K-001/online", R"({"user": "u", "online": "no"})", 400, "true or false"},
      {"POST", "/devices/T5K-001/online", R"({"user": "u", "online": true, "x": 1})", 400,
       "unknown member"},
      {"DELETE", "/devices/T5K-001/services/ghost?user=u", "", 404, "no service ghost"},
  };
  // EXPECTs let the remaining rows run after one fails, and the message names the row.
  for (const auto& c : cases) {
    auto r = ctl(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.text;
    EXPECT_NE(r.text.find(c.says), std::string::npos) << c.path << ": " << r.text;
    // Also false for an answer that is not JSON, since its parsed value is discarded.
    EXPECT_TRUE(r.body.is_object()) << c.path << ": " << r.text;
  }
  // A refused call must leave nothing behind, so the simulator's own state is read directly.
  EXPECT_TRUE(sim_->faults().empty());
  EXPECT_TRUE(sim_->holds().empty());
  EXPECT_TRUE(sim_->requests().empty());  // control calls are not host requests
}

// Stands outside the fixture because that one turns control on.
TEST(ControlAPIOffTest, WithoutControlThePrefixIsAnUnknownPath) {
  Simulator sim;
  ASSERT_TRUE(sim.start().ok());
  auto r = httpCall("GET", sim.baseURL() + "/_sim/faults", kUser);
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(ControlAPI::owns("/_sim/faults?x=1"));
  // Begins with the same characters as the prefix, but the name runs on, so comparing the leading
  // characters alone would wrongly claim it.
  EXPECT_FALSE(ControlAPI::owns("/_simulated"));
}

}  // namespace
}  // namespace loomcore::sim

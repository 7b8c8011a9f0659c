// The requirements resource and the deployments collection against the
// simulated model-host service on loopback. Runs are started through the
// test server's fake task runner, so queued records stay queued here.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/test_request.h"
#include "host/host_client.h"
#include "pipeline/test_server.h"
#include "service/handlers.h"
#include "sim/simulator.h"

namespace loomcore {
namespace {

using nlohmann::json;
using testing::TestServer;

// Owner of the three simulated devices and the default caller, so a request without an explicit
// user acts on devices it is bound to.
constexpr const char* kUser = "alice";
constexpr const char* kConfirm = "停止现有模型服务前需要确认";

// Fixture with two devices online and one offline, all bound to the same user. Handlers are called
// directly as functions, while their questions about devices go over HTTP to the simulator through
// the HostClient.
class Admission : public ::testing::Test {
 protected:
  // A failed start of the simulator is fatal here: gtest then skips the test body, so no test runs
  // with a missing client or empty handlers. The client takes baseURL() after start() has
  // succeeded.
  void SetUp() override {
    ::unsetenv("TIDEWELL_USER_ID");
    a_ = sim_.addDevice(kUser, sim::makeDevice("T5K-A", "Thor A"));
    b_ = sim_.addDevice(kUser, sim::makeDevice("T5K-B", "Thor B"));
    sim_.addDevice(kUser,
                   sim::makeDevice("T5K-OFF", "Thor off", std::string(sim::kThorModel), false));
    ASSERT_TRUE(sim_.start().ok());
    t_.srv->client = std::make_shared<HostClient>(sim_.baseURL(), std::chrono::seconds(10));
    t_.srv->profile.ServiceID = "pellix38-brisknova-loomcore";
    requirements_ = handleRequirements(*t_);
    deployments_ = handleDeployments(*t_);
  }

  // An empty `user` makes the request anonymous, which the 401 cases use.
  Reply call(const Handler& h, std::string method, std::string target, std::string body = {},
             std::string user = kUser) {
    return testing::serve(
        h, testing::makeRequest(std::move(method), std::move(target), std::move(body), user));
  }
  Reply post(const json& body) {
    return call(deployments_, "POST", "/api/v1/deployments", body.dump());
  }
  // Counts the records of every user, so zero proves that a refused request left nothing behind
  // for anyone.
  std::size_t recordCount() { return t_.srv->store->all().size(); }

  // Members are destroyed in reverse order: the handlers go first, then the server with its
  // client, and the simulator last. Keep it declared first so that it outlives what talks to it.
  sim::Simulator sim_;
  sim::Device a_, b_;
  TestServer t_;
  Handler requirements_, deployments_;
};

TEST_F(Admission, RequirementsStatusRules) {
  EXPECT_EQ(
      call(requirements_, "POST", "/api/v1/deployments/requirements?serialNumber=T5K-A").status,
      405);
  Reply anonymous =
      call(requirements_, "GET", "/api/v1/deployments/requirements?serialNumber=T5K-A", "", "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(json::parse(anonymous.body)["error"], "需要已登录的用户身份");
  // The encoded space is a present but blank serial number, and it must be answered like a missing
  // one.
  EXPECT_EQ(
      json::parse(call(requirements_, "GET", "/api/v1/deployments/requirements?serialNumber=%20")
                      .body)["error"],
      "缺少算力舱序列号");
  // A `want` of 0 marks a refusal, which no accepted length can equal. Both bounds are inclusive:
  // 256000 and 312000 pass, 255999 and 312001 do not. A blank value falls back to 262144, and
  // "26e4" is refused although it would amount to 260000, within the range.
  const std::pair<const char*, int> lengths[] = {
      {"256000", 256000}, {"312000", 312000}, {"+300000", 300000}, {"%20", 262144},
      {"255999", 0},      {"312001", 0},      {"abc", 0},          {"26e4", 0},
  };
  for (const auto& [given, want] : lengths) {
    Reply r = call(
        requirements_, "GET",
        std::string("/api/v1/deployments/requirements?serialNumber=T5K-A&contextLength=") + given);
    if (want == 0) {
      EXPECT_EQ(r.status, 400) << given;
      EXPECT_EQ(json::parse(r.body)["error"],
                "上下文长度必须在 256000 到 312000 之间（默认 262144）");
    } else {
      ASSERT_EQ(r.status, 200) << given;
      EXPECT_EQ(json::parse(r.body)["contextLength"], want) << given;
    }
  }
}

TEST_F(Admission, RequirementsReportDeviceServicesAndFailures) {
  // The two arguments feed different sources of the same answer: "qwen-chat" comes from the
  // process map and "llama" from the package list. The expected list merges them in sorted order
  // and leaves "traefik" out.
  sim_.setProcesses(kUser, "T5K-A", json{{"qwen-chat", {}}, {"traefik", {}}},
                    json::array({json{{"pkgId", "llama"}}}));
  json ok = json::parse(
      call(requirements_, "GET", "/api/v1/deployments/requirements?serialNumber=T5K-A").body);
  EXPECT_EQ(ok["online"], true);
  EXPECT_EQ(ok["maxConcurrency"], 8);
  // 10 GiB, that is 10 * 1024^3 bytes.
  EXPECT_EQ(ok["safeReserveBytes"], 10737418240LL);
  EXPECT_TRUE(ok["resources"].is_object());
  EXPECT_EQ(ok["protectedProcessIds"], (json{"llama", "qwen-chat"}));
  EXPECT_EQ(ok["requiresStop"], true);
  EXPECT_EQ(ok["blockReasons"], ok["reasons"]);
  EXPECT_FALSE(ok.contains("resourceError"));

  json off = json::parse(
      call(requirements_, "GET", "/api/v1/deployments/requirements?serialNumber=T5K-OFF").body);
  EXPECT_EQ(off["online"], false);
  EXPECT_EQ(off["resourceError"], "所选算力舱离线或网络地址无效");
  // With the device offline the keys are absent, not null or false, so a client cannot read a
  // missing requiresStop as "nothing to stop".
  EXPECT_FALSE(off.contains("resources") || off.contains("requiresStop"));

  // A failed resource read followed by a failed service check: only the
  // second text stays, and the device counts as online.
  sim_.setFault(sim::Endpoint::kResources, sim::Fault::Status(500, "disk busy"));
  sim_.setFault(sim::Endpoint::kProcessStatus, sim::Fault::Status(502, "agent down"));
  json both = json::parse(
      call(requirements_, "GET", "/api/v1/deployments/requirements?serialNumber=T5K-B").body);
  EXPECT_EQ(both["online"], true);
  EXPECT_EQ(both["resourceError"], "暂时无法检查模型服务：Host 502 Bad Gateway: agent down");
}

TEST_F(Admission, PostRefusalsInTheirOrderQueueNothing) {
  // Some bodies break several rules, and the expected text shows which check comes first. The
  // "vllm" body also names no device, yet the mode is reported; the nine serial numbers are not
  // bound either, yet their count is reported.
  struct Case {
    json body;
    int status;
    const char* error;
  } cases[] = {
      {json::array(), 400, "部署请求格式无效"},
      {json{{"unknown", 1}}, 400, "部署请求格式无效"},
      {json{{"mode", "vllm"}}, 400, "不支持的运行模式"},
      {json{{"serialNumbers", json::array()}}, 400, "请选择 1 到 8 台算力舱"},
      {json{{"serialNumbers", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}}}, 400,
       "请选择 1 到 8 台算力舱"},
      {json{{"serialNumbers", {"T5K-A", "T5K-A"}}}, 400, "算力舱列表含有空值或重复项"},
      {json{{"serialNumbers", {"T5K-A", ""}}}, 400, "算力舱列表含有空值或重复项"},
      {json{{"serialNumbers", {"T5K-A", "T5K-OFF"}}}, 502, "所选算力舱离线或网络地址无效"},
      {json{{"serialNumbers", {"T5K-A", "NOPE"}}}, 502, "所选算力舱未绑定"},
  };
  for (const Case& c : cases) {
    Reply r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(json::parse(r.body)["error"], c.error) << c.body.dump();
  }
  // Checked once after the loop, this covers all the cases. In the last two T5K-A is usable, so
  // one bad device must refuse the whole request and not leave a record for the good one.
  EXPECT_EQ(recordCount(), 0u);
  Reply put = call(deployments_, "PUT", "/api/v1/deployments");
  EXPECT_EQ(put.status, 405);
  EXPECT_TRUE(put.body.empty());
  EXPECT_EQ(call(deployments_, "GET", "/api/v1/deployments", "", "").status, 401);
}

TEST_F(Admission, TheConfirmationExchangeOverAllDevices) {
  sim_.setProcesses(kUser, "T5K-A", json{{"qwen-chat", {}}});
  sim_.setProcesses(kUser, "T5K-B", json{{"qwen-chat", {}}, {"llama", {}}});
  const json request{{"serialNumbers", {"T5K-A", "T5K-B"}}, {"contextLength", 300000}};
  Reply blocked = post(request);
  ASSERT_EQ(blocked.status, 409) << blocked.body;
  json answer = json::parse(blocked.body);
  EXPECT_EQ(answer["error"], kConfirm);
  // The union over both devices, sorted and without repeats: "qwen-chat" runs on both but is
  // listed once.
  EXPECT_EQ(answer["protectedProcessIds"], (json{"llama", "qwen-chat"}));
  // Braces around a single string build a one-element JSON array, which is the shape expected
  // here.
  EXPECT_EQ(answer["blockReasons"],
            json{"所选算力舱已有其他模型服务；停止它们可能中断正在处理的请求"});

  // Naming the right processes is not enough: with stopProtected false the request is still
  // refused.
  json half = request;
  half["stopExisting"] = true;
  half["stopProtected"] = false;
  half["protectedProcessIds"] = {"llama", "qwen-chat"};
  EXPECT_EQ(post(half).status, 409);
  // Now the flag is right but the list repeats "qwen-chat". Three entries for two processes do not
  // count as a confirmation.
  json twice = half;
  twice["stopProtected"] = true;
  twice["protectedProcessIds"] = {"qwen-chat", "llama", "qwen-chat"};
  EXPECT_EQ(post(twice).status, 409);
  EXPECT_EQ(recordCount(), 0u);

  // The names are in the reverse of the order the 409 gave, so a confirmation may list them in any
  // order.
  json confirmed = half;
  confirmed["stopProtected"] = true;
  confirmed["protectedProcessIds"] = {"qwen-chat", "llama"};
  Reply accepted = post(confirmed);
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  json records = json::parse(accepted.body)["records"];
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["serialNumber"], "T5K-A");
  EXPECT_EQ(records[1]["serialNumber"], "T5K-B");
  EXPECT_EQ(records[0]["status"], "queued");
  EXPECT_EQ(records[0]["contextLength"], 300000);
  EXPECT_FALSE(records[0].contains("userId"));
  // One background run per record. The fake runner notes them without carrying them out, which
  // keeps both devices busy for the next request.
  EXPECT_EQ(t_.tasks->started().size(), 2u);

  // Both devices are now busy for this user.
  Reply busy = post(confirmed);
  // The missing confirmation is a 409 too, so the error text tells the two apart. The body is the
  // one just accepted, which leaves the active deployments as the reason.
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(json::parse(busy.body)["error"], "所选算力舱已有正在进行的部署");
  EXPECT_EQ(recordCount(), 2u);
}

// Bob's r2 has the latest start of all, so it would head the list if records were not filtered by
// user. Of the caller's own, r3 (February) comes before r1 (January).
TEST_F(Admission, ListingShowsOnlyTheCallersRecordsLatestFirst) {
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {"r1", kUser, "2025-01-01T00:00:00Z"},
      {"r2", "bob", "2025-03-01T00:00:00Z"},
      {"r3", kUser, "2025-02-01T00:00:00Z"}};
  // The rows go straight into the store, since a POST would give neither a chosen start time nor a
  // finished status.
  for (const auto& [id, user, when] : rows) {
    deploymentRecord r;
    r.ID = id;
    r.UserID = user;
    r.Status = "succeeded";
    r.StartedAt = *Timestamp::parse(when);
    testing::putRecord(*t_.srv->store, r);
  }
  json list = json::parse(call(deployments_, "GET", "/api/v1/deployments").body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "r3");
  EXPECT_EQ(list[1]["id"], "r1");
  // A user without records gets an empty array, not null or an error.
  EXPECT_EQ(json::parse(call(deployments_, "GET", "/api/v1/deployments", "", "carol").body),
            json::array());

  // A single serialNumber stands in when serialNumbers is empty.
  Reply one = post(json{{"serialNumber", "T5K-B"}, {"serialNumbers", json::array()}});
  // No process was set up on T5K-B in this test, so the request is accepted without a
  // confirmation.
  ASSERT_EQ(one.status, 202) << one.body;
  EXPECT_EQ(json::parse(one.body)["records"][0]["serialNumber"], "T5K-B");
}

}  // namespace
}  // namespace loomcore

// The deployment item resource over a scripted model-host service: the
// routing rules in their order, every status rule, body rule and text of the
// actions, the host requests of cancel, stop and delete, and the
// coding-agent configuration's gate. Runs are started through the test
// server's fake task runner, so they run only when a test says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>

#include "catalogue/distribution.h"
#include "catalogue/profile.h"
#include "core/json_reply.h"
#include "core/tasks.h"
#include "core/test_eventually.h"
#include "core/test_request.h"
#include "host/artifact_job.h"
#include "host/fake_host_service.h"
#include "host/host_paths.h"
#include "pipeline/agent_config.h"
#include "pipeline/runner.h"
#include "pipeline/test_server.h"
#include "records/record_json.h"
#include "service/handlers.h"
#include "service/requirements.h"

namespace loomcore {
namespace {

using nlohmann::json;
using Answer = FakeHostService::Answer;
using testing::TestServer;

constexpr const char* kUser = "alice";
constexpr const char* kSerial = "T5K-1";
// The same id is spelled out at the end of `kItem`, so the two change together. Tests that queue a
// record through `queueRecord` get another id and build their path from it.
constexpr const char* kID = "0123456789abcdef0123456789abcdef";
constexpr const char* kItem = "/api/v1/deployments/0123456789abcdef0123456789abcdef";
// This path and `kServicePath` contain the value of `kSerial`. The service name at the end of
// `kServicePath` is also the one that the stop requests must name in `packageIds`.
constexpr const char* kStopPath = "/model-host/v1/devices/T5K-1/process/stop";
constexpr const char* kServicePath =
    "/model-host/v1/devices/T5K-1/services/pellix38-brisknova-loomcore";
constexpr const char* kNoRecord = "部署记录不存在";

// The device handed to `queueRecord` by the tests that need a queued run. Its serial number is the
// one `device()` lists, so the preflight of a later retry finds the same device.
hostDevice thor() {
  hostDevice d;
  d.SerialNumber = kSerial;
  d.Name = "Thor A";
  d.Model = "NVIDIA Thor T5000";
  d.IP = "127.0.0.9";
  d.Online = true;
  return d;
}

class Item : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TIDEWELL_USER_ID");
    // The server and the test share one fake host, so answers scripted on `host_` later in a test
    // still reach the actions.
    t_.srv->client = host_;
    handler_ = handleDeployment(*t_);
  }

  deploymentRecord put(std::string status, std::string stage = "checking", std::string id = kID,
                       std::string user = kUser) {
    deploymentRecord r;
    r.ID = std::move(id);
    r.UserID = std::move(user);
    r.SerialNumber = kSerial;
    r.DeviceName = "Thor A";
    r.ModelID = "Pellix3.8-Brisknova";
    r.APIKey = "pellixkey";
    r.ContextLength = 262144;
    r.ModelProvider = "huggingface";
    r.Status = std::move(status);
    r.Stage = std::move(stage);
    r.Progress = 40;
    r.Error = r.Status == "failed" ? "Host 500" : "";
    r.APIURL = "http://127.0.0.9:8888/v1";
    r.StartedAt = *Timestamp::parse("2025-03-14T08:00:00Z");
    r.FinishedAt = *Timestamp::parse("2025-03-14T08:30:00Z");
    testing::putRecord(*t_.srv->store, r);
    return r;
  }
  deploymentRecord stored(const std::string& id = kID) { return *t_.srv->store->find(id); }
  bool exists(const std::string& id = kID) { return t_.srv->store->find(id).has_value(); }
  // Makes the record the running one, in its attempt, with a cancel function
  // that counts its calls and the host job the run follows, if any.
  void running(const artifactJob& job = {}, const std::string& jobPath = {}) {
    // Like a real run, a cancelled one leaves at once.
    t_.srv->store->beginRun(kID, stored().StartedAt, [this] {
      ++cancels_;
      t_.srv->store->endRun(kID);
    });
    t_.srv->store->followJob(jobPath, job.JobID);
  }
  // The device list and process status the preflight reads.
  void device(json services = json::object()) {
    host_->script("GET", "/model-host/v1/devices",
                  Answer::Json(json::array({json{{"serialNumber", kSerial},
                                                 {"name", "Thor A"},
                                                 {"model", "NVIDIA Thor T5000"},
                                                 {"ip", "127.0.0.9"},
                                                 {"online", true}}})));
    host_->script("GET", "/model-host/v1/devices/T5K-1/process/status",
                  Answer::Json(json{{"services", std::move(services)}}));
  }

  // Serves one request on the calling thread. No body and an empty body give the same request
  // here, because `nullopt` becomes "". To send a body without a stated length, a test has to
  // build the request itself.
  Reply call(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
             std::string user = kUser, ContextPtr ctx = Context::Background()) {
    Request req = testing::makeRequest(std::move(method), std::move(path), body.value_or(""), user);
    req.ctx = std::move(ctx);
    return testing::serve(handler_, req);
  }
  static std::string errorOf(const Reply& r) {
    // Parses without exceptions: a body that is empty or not JSON gives a discarded value, which
    // is not an object, so the result is "" and the caller's comparison fails with a readable
    // message instead of a throw.
    auto j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : std::string();
  }

  std::shared_ptr<FakeHostService> host_ = std::make_shared<FakeHostService>();
  TestServer t_;
  // Holds a reference to the server inside `t_`. Being declared after `t_`, it is destroyed before
  // it.
  Handler handler_;
  int cancels_ = 0;
};

TEST_F(Item, RoutingRulesInTheirOrder) {
  put("succeeded", "ready");
  // Bob's record really exists, so the 404 that alice gets for it comes from the owner check and
  // not from a missing id.
  put("succeeded", "ready", "bobs", "bob");
  const std::string item = kItem;
  struct Case {
    const char* method;
    std::string path;
    const char* user;
    int status;
    const char* error;  // nullptr: no body
  } cases[] = {
      {"GET", item, "", 401, "需要已登录的用户身份"},
      {"POST", "/api/v1/deployments/a/b/c", "", 401, "需要已登录的用户身份"},
      {"GET", "/api/v1/deployments/", kUser, 404, kNoRecord},
      {"GET", "/api/v1/deployments///", kUser, 404, kNoRecord},
      {"GET", item + "/cancel/more", kUser, 404, kNoRecord},
      {"DELETE", "/api/v1/deployments/nosuchid", kUser, 404, kNoRecord},
      {"POST", "/api/v1/deployments/nosuchid/bogus", kUser, 404, kNoRecord},
      {"GET", "/api/v1/deployments/bobs", kUser, 404, kNoRecord},
      {"POST", "/api/v1/deployments/bobs/cancel", kUser, 404, kNoRecord},
      {"GET", item, kUser, 200, ""},
      {"GET", item + "/", kUser, 200, ""},
      {"PUT", item, kUser, 405, nullptr},
      {"POST", item, kUser, 405, nullptr},
      {"HEAD", item, kUser, 405, nullptr},
      {"GET", item + "/retry", kUser, 405, nullptr},
      {"GET", item + "/bogus", kUser, 405, nullptr},
      {"DELETE", item + "/cancel", kUser, 405, nullptr},
      {"POST", item + "/bogus", kUser, 404, "部署操作不存在"},
      {"POST", item + "/pi-agent-config", kUser, 404, "部署操作不存在"},
      {"POST", item + "/cancel/", kUser, 200, ""},
      {"GET", item + "/pi-agent-config/", kUser, 200, ""},
  };
  // The rows fix the order of the checks. A path with three parts and no user gives 401, so the
  // user comes before the path. "nosuchid/bogus" gives the missing-record text, so the lookup
  // comes before the action name. An action matches by name and method together: GET on "retry"
  // matches nothing and ends as 405, while POST on "pi-agent-config" matches nothing and ends as
  // 404. Slashes at the end are dropped, so "/cancel/" is still the two parts id and "cancel".
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " as '" + c.user + "'");
    Reply r = call(c.method, c.path, std::nullopt, c.user);
    EXPECT_EQ(r.status, c.status);
    if (c.error == nullptr) {
      // A row whose error is "" checks the status alone, since its body is a record or a
      // configuration; a null error demands an empty body.
      EXPECT_TRUE(r.body.empty()) << r.body;
    } else if (*c.error != '\0') {
      EXPECT_EQ(errorOf(r), c.error);
    }
  }
  Reply shown = call("GET", item);
  EXPECT_EQ(shown.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(shown.body, encodeJSON(recordJSON(stored())) + "\n");
  // The table includes two cancels of a "succeeded" or foreign record, and neither may reach the
  // host.
  EXPECT_TRUE(host_->requests().empty());
}

TEST_F(Item, RenameTrimsAndCountsCodePoints) {
  std::string chars80;
  // The limit counts code points, not bytes: 80 of these characters take 240 bytes in UTF-8 and
  // are accepted, and one more makes 81 and is refused.
  for (int i = 0; i < 80; ++i) chars80 += "算";  // 240 bytes
  struct Case {
    std::string body;
    int status;
    const char* error;
    std::string name;  // stored afterwards
  } cases[] = {
      {R"({"deviceName":"  Thor X\u3000"})", 200, nullptr, "Thor X"},
      {json{{"deviceName", chars80}}.dump(), 200, nullptr, chars80},
      {json{{"deviceName", chars80 + "算"}}.dump(), 400, "设备名称长度必须为 1 到 80 字", chars80},
      {json{{"deviceName", " \t "}}.dump(), 400, "设备名称长度必须为 1 到 80 字", chars80},
      {"{}", 400, "设备名称长度必须为 1 到 80 字", chars80},
      {R"({"DEVICENAME":"Thor Y"})", 200, nullptr, "Thor Y"},
      {R"({"deviceName":"Thor Z","status":"stopped"})", 400, "记录修改请求无效", "Thor Y"},
      {R"({"deviceName":5})", 400, "记录修改请求无效", "Thor Y"},
      {"", 400, "记录修改请求无效", "Thor Y"},
  };
  // A running deployment may be renamed too; nothing else changes.
  const deploymentRecord before = put("deploying", "downloading");
  // The rows build on each other, because the record is placed once. A refused row therefore
  // expects the name left by the last accepted one: after the 81-character name, the blank one and
  // "{}", the stored name is still `chars80`. A missing name gets the length error, whereas an
  // unknown member, a wrong type or an empty body gets the invalid-request error. Member names
  // match whatever their case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = call("PATCH", kItem, c.body);
    EXPECT_EQ(r.status, c.status);
    if (c.error != nullptr) {
      EXPECT_EQ(errorOf(r), c.error);
    } else {
      EXPECT_EQ(json::parse(r.body)["deviceName"], c.name);
    }
    EXPECT_EQ(stored().DeviceName, c.name);
  }
  deploymentRecord after = stored();
  // Puts the old name back so that the comparison covers the rest of the record, which five
  // refused and three accepted renames must have left alone.
  after.DeviceName = before.DeviceName;
  EXPECT_EQ(recordJSON(after), recordJSON(before));
}

// Every refusal and every "no change" of the actions: the record stays as it
// was, nothing is asked of the host and no run is started.
TEST_F(Item, StatusRulesOfTheActions) {
  const std::string item = kItem;
  constexpr const char* kNoRetry = "只有失败或已取消的部署可以重试";
  constexpr const char* kNoStart = "只有已停止的模型可以启动";
  constexpr const char* kNoStop = "只有已部署的模型可以停止";
  constexpr const char* kNotDeployed = "模型尚未完成部署";
  struct Case {
    const char* status;
    const char* method;
    const char* action;
    int code;
    const char* error;  // nullptr: 200 with the record unchanged
  } cases[] = {
      {"succeeded", "POST", "retry", 409, kNoRetry},
      {"stopped", "POST", "retry", 409, kNoRetry},
      {"queued", "POST", "retry", 409, kNoRetry},
      {"deploying", "POST", "retry", 409, kNoRetry},
      {"starting", "POST", "retry", 409, kNoRetry},
      {"succeeded", "POST", "start", 200, nullptr},
      {"starting", "POST", "start", 200, nullptr},
      {"failed", "POST", "start", 409, kNoStart},
      {"canceled", "POST", "start", 409, kNoStart},
      {"queued", "POST", "start", 409, kNoStart},
      {"deploying", "POST", "start", 409, kNoStart},
      {"stopped", "POST", "stop", 200, nullptr},
      {"failed", "POST", "stop", 409, kNoStop},
      {"canceled", "POST", "stop", 409, kNoStop},
      {"queued", "POST", "stop", 409, kNoStop},
      {"deploying", "POST", "stop", 409, kNoStop},
      {"starting", "POST", "stop", 409, kNoStop},
      {"succeeded", "POST", "cancel", 200, nullptr},
      {"failed", "POST", "cancel", 200, nullptr},
      {"canceled", "POST", "cancel", 200, nullptr},
      {"stopped", "POST", "cancel", 200, nullptr},
      {"queued", "GET", "pi-agent-config", 409, kNotDeployed},
      {"deploying", "GET", "pi-agent-config", 409, kNotDeployed},
      {"starting", "GET", "pi-agent-config", 409, kNotDeployed},
      {"failed", "GET", "pi-agent-config", 409, kNotDeployed},
      {"canceled", "GET", "pi-agent-config", 409, kNotDeployed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " from " + c.status);
    const deploymentRecord before = put(c.status, c.status);
    const std::size_t writes = t_.fs->writeCount();
    Reply r = call(c.method, item + "/" + c.action);
    EXPECT_EQ(r.status, c.code);
    if (c.error != nullptr) {
      EXPECT_EQ(r.body, encodeJSON(json{{"error", c.error}}) + "\n");
    } else {
      EXPECT_EQ(r.body, encodeJSON(recordJSON(before)) + "\n");
    }
    EXPECT_EQ(recordJSON(stored()), recordJSON(before));
    EXPECT_EQ(t_.fs->writeCount(), writes);
  }
  // Only a start of a "succeeded" record asks the device whether its model
  // service runs (the fake's unscripted answer: the read fails, so the
  // answer is as for a running model).
  for (const auto& q : host_->requests()) {
    EXPECT_EQ(q.method + " " + q.path, "GET /model-host/v1/devices/T5K-1/process/status");
  }
  EXPECT_TRUE(t_.tasks->started().empty());
}

TEST_F(Item, AgentConfigOfAFinishedOrStoppedRecord) {
  for (const char* status : {"succeeded", "stopped"}) {
    const deploymentRecord r = put(status, status);
    Reply reply = call("GET", std::string(kItem) + "/pi-agent-config");
    EXPECT_EQ(reply.status, 200) << status;
    EXPECT_EQ(reply.body, encodeJSON(piAgentConfig(r)) + "\n") << status;
  }
}

TEST_F(Item, RetryAndStartBeginANewAttemptAndARun) {
  struct Case {
    const char* from;
    const char* action;
    const char* status;
    const char* message;
  } cases[] = {
      {"failed", "retry", "queued", "重试部署，复用已下载文件"},
      {"canceled", "retry", "queued", "重试部署，复用已下载文件"},
      {"stopped", "start", "starting", "检查已缓存的模型和运行镜像"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + std::string(" from ") + c.from);
    put(c.from, c.from);
    device();
    // Moves the clock so that each case has its own start time. `now` is read after the step and
    // must equal the new attempt's `StartedAt` exactly.
    t_.clock->advance(std::chrono::minutes(1));
    const Timestamp now = Timestamp::fromSystem(t_.clock->now());
    const std::size_t runs = t_.tasks->started().size();
    Reply reply = call("POST", std::string(kItem) + "/" + c.action);
    ASSERT_EQ(reply.status, 202) << reply.body;
    // The fake runner has recorded the run but not executed it, so the stored record is still as
    // the action left it and can be compared with the reply.
    const deploymentRecord r = stored();
    EXPECT_EQ(reply.body, encodeJSON(recordJSON(r)) + "\n");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Stage, "checking");
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.Progress, 0);
    EXPECT_EQ(r.PhaseProgress, 0);
    EXPECT_TRUE(r.Error.empty());
    EXPECT_EQ(r.StartedAt, now);
    // `put()` stored a finish time, so a zero here shows that the action cleared it.
    EXPECT_TRUE(r.FinishedAt.isZero());
    ASSERT_FALSE(r.Logs.empty());
    EXPECT_EQ(r.Logs.back().message, c.message);
    EXPECT_EQ(t_.tasks->started().size(), runs + 1);
  }
  for (const auto& q : host_->requests()) EXPECT_EQ(q.userID, kUser);
}

TEST_F(Item, RetryAndStartBodiesAndThePreflight) {
  // The inner braces around "qwen" make a one-element JSON array, the list of process ids being
  // confirmed. The refused "start" row sends the same body without `stopProtected`, so this member
  // is what turns its 409 into a 202.
  const json confirm{
      {"stopExisting", true}, {"stopProtected", true}, {"protectedProcessIds", {"qwen"}}};
  struct Case {
    const char* action;
    std::optional<std::string> body;
    json services;  // on the device; null: the device list fails
    int status;
    const char* error;  // as the answer shows it; nullptr: accepted
  } cases[] = {
      {"retry", "{not json", json::object(), 400, "重试请求格式无效"},
      {"start", R"({"bogus":1})", json::object(), 400, "启动请求格式无效"},
      {"retry", std::nullopt, json{{"qwen", json::object()}}, 409, "停止现有模型服务前需要确认"},
      {"start", R"({"stopExisting":true,"protectedProcessIds":["qwen"]})",
       json{{"qwen", json::object()}}, 409, "停止现有模型服务前需要确认"},
      // The host's text is redacted before it is shown.
      {"retry", std::nullopt, json(), 502,
       "Host 500 Internal Server Error: agent down at [网盘]/x"},
      {"start", confirm.dump(), json{{"qwen", json::object()}}, 202, nullptr},
      // Other members of a deployment request are accepted and ignored.
      {"retry", R"({"serialNumber":"elsewhere","contextLength":1})", json::object(), 202, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.body.value_or("(no body)"));
    // Gives each action the status it accepts, so the outcome depends on the body and the
    // preflight alone.
    put(std::string(c.action) == "retry" ? "failed" : "stopped", "failed");
    if (c.services.is_null()) {
      // Only the device list is scripted, because its failure ends the preflight before the
      // process status is read. In the reply "/tdwapp/run/mnt/home/x" has become "[网盘]/x": the
      // mount path is replaced and the rest of the text is kept.
      host_->script("GET", "/model-host/v1/devices",
                    Answer::Http(500, "agent down at /tdwapp/run/mnt/home/x"));
    } else if (c.status != 400) {  // a refused body reaches no host
      device(c.services);
    }
    Reply r = call("POST", std::string(kItem) + "/" + c.action, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error == nullptr) continue;
    EXPECT_EQ(errorOf(r), c.error);
    if (c.status == 409) {  // the confirmation answer's other members
      EXPECT_EQ(r.body, encodeJSON(confirmStopAnswer(
                            {"qwen"}, "算力舱已有其他模型服务；停止它们可能中断正在处理的请求")) +
                            "\n");
    }
  }
  // No scripted answer is left over, so the 409 rows did read both the device list and the process
  // status before they asked for confirmation.
  EXPECT_EQ(host_->pending(), 0u);
  // A body that the request does not state a length for is not read.
  put("failed", "failed");
  device();
  Request req = testing::makeRequest("POST", std::string(kItem) + "/retry", "{not json", kUser);
  // The same text was answered with 400 in the table's first row, where the length was stated.
  // Without a length the request counts as having no body, and the retry goes through.
  req.contentLength.reset();
  Reply reply = testing::serve(handler_, req);
  EXPECT_EQ(reply.status, 202) << reply.body;
}

TEST_F(Item, StopStopsTheModelProcessFirst) {
  put("succeeded", "ready");
  // The first stop fails on the host. The record has to stay "succeeded", since the process may
  // still be running, and the second stop below starts from that same record. The image reference
  // in the host's text is shown as "运行镜像".
  host_->script("POST", kStopPath, Answer::Http(500, "pull cr.tidewell.cloud/loomcore:1 failed"));
  Reply failed = call("POST", std::string(kItem) + "/stop");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(errorOf(failed), "停止模型失败: Host 500 Internal Server Error: pull 运行镜像 failed");
  EXPECT_EQ(stored().Status, "succeeded");

  // Separates the finish time of the stop from the time of the failed try and from the one `put()`
  // stored.
  t_.clock->advance(std::chrono::minutes(5));
  host_->script("POST", kStopPath, Answer::Json(json::object()));
  Reply ok = call("POST", std::string(kItem) + "/stop");
  ASSERT_EQ(ok.status, 200);
  const deploymentRecord r = stored();
  EXPECT_EQ(ok.body, encodeJSON(recordJSON(r)) + "\n");
  EXPECT_EQ(r.Status, "stopped");
  EXPECT_EQ(r.Stage, "stopped");
  EXPECT_EQ(r.Message, "模型已停止，文件和部署记录已保留");
  EXPECT_FALSE(r.Accessible);
  EXPECT_EQ(r.FinishedAt, Timestamp::fromSystem(t_.clock->now()));
  EXPECT_EQ(r.Logs.back().message, "模型已停止，文件和部署记录已保留");
  const auto requests = host_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, kStopPath);
  EXPECT_EQ(requests[1].userID, kUser);
  EXPECT_EQ(requests[1].body, (json{{"packageIds", {"pellix38-brisknova-loomcore"}}}));
}

// An action whose change cannot be saved answers 500 with the redacted
// error instead of 200, sends nothing it would have claimed first, and
// leaves the record as the file holds it.
TEST_F(Item, AnActionWhoseChangeCannotBeSavedAnswers500) {
  const Status full =
      Status::Error("write /tdwapp/var/loomcore/deployments.json.tmp: no space left on device");
  const char* shown = "write [应用数据]/loomcore/deployments.json.tmp: no space left on device";
  struct Case {
    const char* status;
    const char* method;
    const char* action;  // "" for the item itself
    const char* body;
  } cases[] = {
      {"succeeded", "PATCH", "", R"({"deviceName":"书房 Thor"})"},
      {"succeeded", "POST", "/stop", nullptr},
      {"failed", "DELETE", "", nullptr},
      {"deploying", "POST", "/cancel", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + c.action);
    const deploymentRecord before = put(c.status, "downloading");
    if (std::string(c.status) == "deploying") running();
    cancels_ = 0;
    const std::size_t seen = host_->requests().size();
    t_.fs->failWrites(full);
    Reply r = c.body ? call(c.method, std::string(kItem) + c.action, std::string(c.body))
                     : call(c.method, std::string(kItem) + c.action);
    t_.fs->failWrites(Status::OK());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(errorOf(r), shown);
    EXPECT_EQ(recordJSON(stored()), recordJSON(before));
    EXPECT_FALSE(stored().Claim.held());
    EXPECT_EQ(host_->requests().size(), seen);
    EXPECT_EQ(cancels_, 0);
    t_.srv->store->endRun(kID);
  }
}

// Cancel of a running deployment, with the client already gone: the run is
// cancelled, the host job it follows is cancelled on the host, the model
// process is stopped in the service's start stages, and the record ends
// "canceled". A job cancel that hangs ends at its own limit and does not
// keep the process stop from being sent.
TEST_F(Item, CancelEndsTheRunItsHostJobAndTheStartingProcess) {
  // Keeps the row with the hanging job cancel short: that request is given up after 50 ms, and the
  // stop that follows has a limit of its own.
  t_.srv->timings.cancelRequestLimit = std::chrono::milliseconds(50);
  const std::string download = hostpath::artifactsPrepareJobPrefix();
  const std::string imageLoad = hostpath::imagesLoadJobPrefix(kSerial);
  const json stop{{"packageIds", {"pellix38-brisknova-loomcore"}}};
  // `posts` lists the host requests in the order they must arrive, the job cancel before the
  // process stop. The job's path is its prefix, the escaped id and "/cancel", so "job 7" becomes
  // "job%207/cancel". "transferring" has neither a job nor a process to stop and expects no
  // request, while "loading_weights", "starting" and "health_check" expect the stop.
  struct Case {
    const char* status;
    const char* stage;
    const char* jobID;  // "" for none
    std::string jobPath;
    bool hangJobCancel;
    std::vector<std::pair<std::string, json>> posts;  // path, body
  } cases[] = {
      {"deploying",
       "downloading",
       "job 7",
       download,
       false,
       {{"/model-host/v1/artifacts/prepare/job%207/cancel", json::object()}}},
      {"deploying",
       "loading",
       "load-1",
       imageLoad,
       false,
       {{"/model-host/v1/devices/T5K-1/images/load/load-1/cancel", json::object()}}},
      {"deploying", "transferring", "", "", false, {}},
      {"deploying", "loading_weights", "", "", false, {{kStopPath, stop}}},
      {"starting", "starting", "", "", false, {{kStopPath, stop}}},
      {"deploying",
       "health_check",
       "job-9",
       download,
       true,
       {{"/model-host/v1/artifacts/prepare/job-9/cancel", json::object()}, {kStopPath, stop}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " in " + c.stage);
    put(c.status, c.stage);
    artifactJob job;
    job.JobID = c.jobID;
    running(job, c.jobPath);
    cancels_ = 0;
    const std::size_t seen = host_->requests().size();
    // The first entry of `posts` is the job cancel in the row that sets this flag. A blocked
    // request is still logged, so it counts among the expected requests.
    if (c.hangJobCancel) host_->script("POST", c.posts[0].first, Answer::Block());
    t_.clock->advance(std::chrono::seconds(30));
    ContextPtr gone = Context::WithCancel(Context::Background());
    // Cancelled before the request is served. If the actions passed this context on to the host,
    // the expected requests would not be sent properly and the row would fail.
    gone->cancel();
    Reply reply = call("POST", std::string(kItem) + "/cancel", std::nullopt, kUser, gone);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(cancels_, 1);
    const deploymentRecord r = stored();
    EXPECT_EQ(reply.body, encodeJSON(recordJSON(r)) + "\n");
    EXPECT_EQ(r.Status, "canceled");
    EXPECT_EQ(r.Stage, "canceled");
    EXPECT_EQ(r.Message, "部署已中止，已下载文件保留供重试");
    EXPECT_TRUE(r.Error.empty());
    EXPECT_EQ(r.FinishedAt, Timestamp::fromSystem(t_.clock->now()));
    EXPECT_EQ(r.Logs.back().message, "部署已中止，已下载文件保留供重试");
    const auto requests = host_->requests();
    ASSERT_EQ(requests.size(), seen + c.posts.size());
    // The log still holds the requests of earlier rows, so this row's begin at `seen`.
    for (std::size_t i = 0; i < c.posts.size(); ++i) {
      EXPECT_EQ(requests[seen + i].method, "POST");
      EXPECT_EQ(requests[seen + i].path, c.posts[i].first);
      EXPECT_EQ(requests[seen + i].body, c.posts[i].second);
      EXPECT_EQ(requests[seen + i].userID, kUser);
    }
  }
}

TEST_F(Item, CancelOfAQueuedRecordAsksNothingAndItsRunNeverStarts) {
  auto queued = queueRecord(*t_, kUser, "modelscope", 262144, thor(), {});
  ASSERT_TRUE(queued.ok()) << queued.status().message();
  ASSERT_EQ(t_.tasks->pending(), 1u);
  Reply reply = call("POST", "/api/v1/deployments/" + queued->ID + "/cancel");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(stored(queued->ID).Status, "canceled");
  EXPECT_EQ(stored(queued->ID).Stage, "canceled");
  EXPECT_TRUE(host_->requests().empty());

  // Taken after the cancel and before the runner's turn. The run must find its record no longer
  // "queued" and return without a host request or a change to the record.
  const deploymentRecord before = stored(queued->ID);
  t_.tasks->runAll();  // its turn comes
  EXPECT_TRUE(host_->requests().empty());
  EXPECT_EQ(recordJSON(stored(queued->ID)), recordJSON(before));
}

TEST_F(Item, DeleteCancelsARunningDeploymentAndRemovesTheService) {
  struct Case {
    const char* status;
    std::optional<Answer> serviceDelete;  // nullopt: the host's 404, which counts as gone
    bool saveFails;
    int code;
    const char* error;
    const char* left;  // the record's status afterwards; nullptr: removed
  } cases[] = {
      {"deploying", std::nullopt, false, 204, nullptr, nullptr},
      {"succeeded", Answer::Json(json::object()), false, 204, nullptr, nullptr},
      {"deploying", Answer::Http(500, "rm /var/lib/tdw-ai-agent/x: busy"), false, 502,
       "删除模型服务失败: Host 500 Internal Server Error: rm [设备缓存]/x: busy", "canceled"},
      // The claim cannot be saved: nothing is sent, the record stays.
      {"failed", std::nullopt, true, 500, "disk full", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " -> " + std::to_string(c.code));
    put(c.status, "downloading");
    running();
    cancels_ = 0;
    host_->script("DELETE", kServicePath, c.serviceDelete.value_or(Answer::Http(404, "not found")));
    t_.fs->failWrites(c.saveFails ? Status::Error("disk full") : Status::OK());
    const std::size_t seen = host_->requests().size();
    Reply reply = call("DELETE", kItem);
    t_.fs->failWrites(Status::OK());
    EXPECT_EQ(reply.status, c.code);
    if (c.error == nullptr) {
      EXPECT_TRUE(reply.body.empty());
    } else {
      EXPECT_EQ(errorOf(reply), c.error);
    }
    EXPECT_EQ(cancels_, std::string(c.status) == "deploying" ? 1 : 0);
    const auto requests = host_->requests();
    if (c.saveFails) {
      EXPECT_EQ(requests.size(), seen);
    } else {
      ASSERT_EQ(requests.size(), seen + 1);
      EXPECT_EQ(requests.back().method, "DELETE");
      EXPECT_EQ(requests.back().path, kServicePath);
      EXPECT_EQ(requests.back().userID, kUser);
    }
    if (c.left == nullptr) {
      EXPECT_FALSE(exists());
      EXPECT_TRUE(t_.srv->store->snapshot().activeIDs.empty());
    } else {
      ASSERT_TRUE(exists());
      EXPECT_EQ(stored().Status, c.left);
    }
  }
}

// A retry sent right after a cancel, while the cancelled run is still held
// inside a host request: when that run unwinds, it must leave the new
// attempt alone, and the retry's run must then deploy it.
TEST_F(Item, ARetryRightAfterACancelIsNotLost) {
  auto tasks = std::make_shared<ThreadTaskRunner>();
  PipelineEnv& srv = *t_;
  srv.tasks = tasks;
  srv.docs = builtinDocuments();
  srv.profile = parseProfile(srv.docs.profile).value();
  srv.distribution = parseDistribution(srv.docs.distribution).value();
  // The run's first host request waits, after it has arrived, until the
  // test lets it go; whatever happens below, it is let go before the test
  // ends.
  auto arrived = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  std::future<void> reached = arrived->get_future();
  std::shared_future<void> released = release->get_future().share();
  host_->script("POST", "/model-host/v1/devices/T5K-1/artifacts/status",
                Answer::Block().onArrival([arrived, released](const FakeHostService::Request&) {
                  arrived->set_value();
                  released.wait();
                }));
  struct Releaser {
    std::shared_ptr<std::promise<void>> p;
    void operator()() {
      if (p) p->set_value();
      p.reset();
    }
    ~Releaser() { (*this)(); }
  } releaseRun{release};
  auto queued = queueRecord(*t_, kUser, "modelscope", 262144, thor(), {});
  ASSERT_TRUE(queued.ok()) << queued.status().message();
  const std::string item = "/api/v1/deployments/" + queued->ID;
  ASSERT_EQ(reached.wait_for(std::chrono::minutes(1)), std::future_status::ready)
      << "the run never reached its first host request";

  // The cancel is decided at once, then waits for the run it ended; the
  // run's host request answers only now.
  std::future<int> canceled =
      std::async(std::launch::async, [&] { return call("POST", item + "/cancel").status; });
  ASSERT_TRUE(loomcore::testing::eventually([&] { return stored(queued->ID).Status == "canceled"; },
                                            std::chrono::minutes(1)));
  releaseRun();
  ASSERT_EQ(canceled.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  ASSERT_EQ(canceled.get(), 200);
  device();
  ASSERT_EQ(call("POST", item + "/retry").status, 202);
  // The retry's run may have begun already: nothing else waits for the lock.
  EXPECT_TRUE(isActiveStatus(stored(queued->ID).Status)) << stored(queued->ID).Status;
  tasks->waitIdle();

  // The retry's run asked for the artifact status again and failed at the
  // unscripted answer: the attempt was neither cancelled again nor skipped.
  const deploymentRecord r = stored(queued->ID);
  EXPECT_EQ(r.Status, "failed");
  EXPECT_NE(r.Error.find("404"), std::string::npos) << r.Error;
  std::size_t statusChecks = 0;
  for (const auto& q : host_->requests()) {
    if (q.path == "/model-host/v1/devices/T5K-1/artifacts/status") ++statusChecks;
  }
  EXPECT_EQ(statusChecks, 2u);
}

}  // namespace
}  // namespace loomcore

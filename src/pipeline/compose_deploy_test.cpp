// Tests of the service start over the scripted host: the deploy request, the
// start-progress polls written into the running record, and the ways out
// (the deploy's outcome, a cancel while the deploy still hangs).
#include <algorithm>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/host_paths.h"
#include "core/test_eventually.h"
#include "pipeline/compose.h"
#include "pipeline/test_env.h"
#include "records/store.h"

namespace loomcore {
namespace {

using nlohmann::json;
using Answer = FakeHostService::Answer;

// Runs deployServiceWithProgress against a scripted host and reads back the running record it
// updates. A rig stores one deploying record and queues the poll answers; the deploy request is
// held until a chosen number of polls has arrived, so the polls get their turn before the outcome
// ends the step. The tests then compare the record, the logged requests or the returned status.
// The cancel test replaces that hold with two latches, which fix the order of arrival, cancel,
// return and release.
constexpr char kUser[] = "user-1";
constexpr char kSerial[] = "T5K/001";  // escaped in every path
constexpr char kRecordID[] = "0123456789abcdef0123456789abcdef";
constexpr char kCompose[] = "services:\n  pellix:\n    image: \"img\"\n";
constexpr char kStarting[] = "启动并加载模型";

// A test environment with one record deploying as the running deployment.
struct DeployRig {
  testing::TestEnv te;
  // A reference into te, and serviceID is read from it too, so te has to stay declared before
  // both: members are initialised in declaration order.
  FakeHostService& host = *te.host;
  std::string serviceID = te.env->profile.ServiceID;

  DeployRig() {
    deploymentRecord r;
    r.ID = kRecordID;
    r.UserID = kUser;
    r.Status = std::string(kStatusDeploying);
    // Stage and progress start at values that no test expects afterwards (the expected overall
    // progress is 93 or more), so a matching record proves that a poll was written into it.
    r.Stage = "restoring_cache";
    r.Progress = 90;
    testing::putRunningRecord(*te.env->store, r);
  }

  deploymentRecord record() { return getRecord(*te.env->store, kRecordID, kUser).value(); }

  // Repeated calls queue answers for the same path, and the polls receive them in the order they
  // were scripted.
  void scriptPoll(Answer a) {
    host.script("GET", hostpath::servicesProgress(kSerial, serviceID), std::move(a));
  }
  // The deploy answers `a` once `polls` progress polls have arrived.
  void scriptDeploy(std::size_t polls, Answer a) {
    // The handler runs after this function has returned, so it takes the host pointer and the
    // count by value.
    FakeHostService* h = &host;
    host.script("POST", hostpath::servicesDeploy(kSerial),
                std::move(a).onArrival([h, polls](const FakeHostService::Request&) {
                  // Bounded, so that a step that never polls fails instead of hanging.
                  ContextPtr limit =
                      Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
                  // The deploy request counts as one of the awaited requests: with polls = 1 the
                  // wait ends at two. The result is ignored, so after the time limit the deploy
                  // still answers and the test's own checks report the missing poll.
                  h->awaitRequests(1 + polls, limit).ignore();
                }));
  }
  Status deploy(const ContextPtr& ctx = Context::Background()) {
    return deployServiceWithProgress(*te.env, ctx, kSerial, kUser, kCompose);
  }
};

TEST(DeployServiceTest, MapsEachProgressAnswerIntoTheRecord) {
  struct Case {
    const char* name;
    json answer;
    std::string stage;
    std::int64_t phase;
    std::int64_t overall;
    std::string message;
  };
  // Stage names are compared without regard to case, with hyphens read as underscores, and an
  // unknown one becomes "starting". A phaseProgress of 0 gives way to progress (0 and 40 give 40),
  // while a non-zero one wins (50 and 90 give 50). A missing or empty message becomes the default
  // text. In the last case the image reference and the device folder are replaced, but the rest of
  // the path, /cache/weights, stays.
  const std::vector<Case> cases = {
      {"weights in capitals, progress in place of phase progress",
       {{"stage", "LOADING-WEIGHTS"}, {"phaseProgress", 0}, {"progress", 40}},
       "loading_weights",
       40,
       95,
       kStarting},
      {"health check, phase progress wins, message trimmed",
       {{"stage", "Health_Check"},
        {"phaseProgress", 50},
        {"progress", 90},
        {"message", " \u3000waiting for the model\n"}},
       "health_check",
       50,
       96,
       "waiting for the model"},
      {"the top of the band",
       {{"stage", "health-check"}, {"progress", 100}},
       "health_check",
       100,
       99,
       kStarting},
      {"unknown stage, empty message",
       {{"stage", "pulling"}, {"status", "running"}, {"message", ""}, {"estimated", true}},
       "starting",
       0,
       93,
       kStarting},
      {"nothing at all", json::object(), "starting", 0, 93, kStarting},
      {"message redacted",
       {{"stage", "loading_weights"},
        {"phaseProgress", 30},
        {"message",
         "mmap cr.tidewell.cloud/forgebay/x:1 at /var/lib/tdw-ai-agent/cache/weights failed"}},
       "loading_weights",
       30,
       94,
       "mmap 运行镜像 at [设备缓存]/cache/weights failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so no stage or message is carried over from the case before.
    DeployRig rig;
    rig.scriptPoll(Answer::Json(c.answer));
    rig.scriptDeploy(1, Answer::Json(nullptr));
    ASSERT_TRUE(rig.deploy().ok());
    const deploymentRecord r = rig.record();
    EXPECT_EQ(r.Stage, c.stage);
    EXPECT_EQ(r.PhaseProgress, c.phase);
    EXPECT_EQ(r.Progress, c.overall);
    EXPECT_EQ(r.Message, c.message);
    // A successful deploy leaves the record deploying; this step does not finish it.
    EXPECT_EQ(r.Status, kStatusDeploying);
  }
}

TEST(DeployServiceTest, SendsTheDeployAndIgnoresPollsThatFailOrDoNotDecode) {
  DeployRig rig;
  rig.scriptPoll(Answer::Http(503, "busy"));
  rig.scriptPoll(Answer::Fail(Status::Error("connection reset")));
  rig.scriptPoll(Answer::Json(json::array({1, 2})));
  // The stage is valid here and in the next answer, but one member of the wrong type makes the
  // whole answer undecodable.
  rig.scriptPoll(Answer::Json({{"stage", "loading-weights"}, {"progress", "forty"}}));
  rig.scriptPoll(Answer::Json({{"stage", "loading-weights"}, {"estimated", "yes"}}));
  rig.scriptPoll(Answer::Json({{"stage", "loading-weights"}, {"phaseProgress", 20}}));
  // Six polls: the five unusable answers and then the good one. The deploy thus cannot succeed
  // before the good one was asked for.
  rig.scriptDeploy(6, Answer::Json(nullptr));

  ASSERT_TRUE(rig.deploy().ok());
  const deploymentRecord r = rig.record();
  EXPECT_EQ(r.Stage, "loading_weights");
  EXPECT_EQ(r.PhaseProgress, 20);
  EXPECT_EQ(r.Progress, 94);

  // The deploy is sent from its own task while the polls run here, so the
  // first poll may be logged before it.
  const auto requests = rig.host.requests();
  // Six polls and the deploy make seven; more polls may go out before the step sees the deploy's
  // outcome.
  ASSERT_GE(requests.size(), 7u);
  const auto isPost = [](const FakeHostService::Request& q) { return q.method == "POST"; };
  // Has to hold before the next line, which dereferences the found element without checking for
  // the end.
  ASSERT_EQ(std::count_if(requests.begin(), requests.end(), isPost), 1);
  const FakeHostService::Request& post = *std::find_if(requests.begin(), requests.end(), isPost);
  EXPECT_EQ(post.path, "/model-host/v1/devices/T5K%2F001/services/deploy");
  EXPECT_EQ(post.userID, kUser);
  EXPECT_FALSE(post.wantResult);
  // JSON objects compare equal whatever their member order, but an additional member would fail
  // the check.
  EXPECT_EQ(post.body, (json{{"serviceId", rig.serviceID},
                             {"compose", kCompose},
                             {"forceRecreate", false},
                             {"dirOverWrite", true}}));
  for (const FakeHostService::Request& poll : requests) {
    if (isPost(poll)) continue;
    EXPECT_EQ(poll.method, "GET");
    EXPECT_EQ(poll.path, hostpath::servicesProgress(kSerial, rig.serviceID));
    EXPECT_EQ(poll.userID, kUser);
  }
}

TEST(DeployServiceTest, HostErrorFailsTheStepAfterALaterStageWasPolled) {
  DeployRig rig;
  rig.scriptPoll(Answer::Json({{"stage", "health-check"}, {"phaseProgress", 80}}));
  rig.scriptDeploy(1, Answer::Http(500, "compose up failed: exit status 1\n"));

  Status s = rig.deploy();
  // The message is built from the status code, its reason phrase and the body, whose trailing line
  // feed is dropped.
  EXPECT_EQ(s.message(), "Host 500 Internal Server Error: compose up failed: exit status 1");
  EXPECT_FALSE(s.isCanceled());
  // The failure is reported only through the returned status; the stage written by the poll stays
  // in the record.
  EXPECT_EQ(rig.record().Stage, "health_check");
}

TEST(DeployServiceTest, CancelReturnsWhileTheDeployStillHangsAndTheSenderEndsLater) {
  DeployRig rig;
  ContextPtr ctx = Context::WithCancel(Context::Background());
  // The request handler holds both latches by reference, so they must outlive the sender's task,
  // not just the call to deploy.
  std::latch arrived(1), release(1);
  // The sender is held inside the request until the step has returned; only
  // then does its answer (which ends with the context) come.
  rig.host.script("POST", hostpath::servicesDeploy(kSerial),
                  Answer::Block().onArrival([&](const FakeHostService::Request&) {
                    arrived.count_down();
                    EXPECT_TRUE(testing::latchReleased(release, std::chrono::seconds(30)))
                        << "the test never let the deploy request go";
                  }));
  // Needs a thread of its own because deploy blocks the test thread. Waiting for the arrival first
  // makes sure that the cancel meets a request already in flight.
  std::thread canceller([&] {
    EXPECT_TRUE(testing::latchReleased(arrived, std::chrono::seconds(30)))
        << "the deploy request never reached the host";
    ctx->cancel();
  });

  Status s = rig.deploy(ctx);
  // Reached only once deploy has returned. A step that waited for its sender would keep the
  // handler waiting until its 30 seconds ran out, and the expectation in the handler would fail.
  release.count_down();
  canceller.join();
  EXPECT_TRUE(s.isCanceled()) << s.message();
  // The wait also keeps the latches and the rig alive until the sender no longer uses them.
  rig.te.tasks->waitIdle();  // the sender has delivered into a slot nobody reads
}

}  // namespace
}  // namespace loomcore

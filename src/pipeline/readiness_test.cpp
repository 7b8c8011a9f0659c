// Tests of the readiness probe against the simulator's model API on a
// device: the rendered pinned Compose file is deployed there first (through
// deployServiceWithProgress and the real host client), then the probe asks
// the device's API, whose answers the simulator's faults bend.
#include "pipeline/readiness.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/test_sim_host.h"
#include "pipeline/compose.h"
#include "pipeline/test_env.h"
#include "sim/simulator.h"

namespace loomcore {
namespace {

using nlohmann::json;
using sim::Endpoint;
using sim::Fault;

constexpr char kUser[] = "user-1";
constexpr char kSerial[] = "T5K-001";

class ReadinessTest : public ::testing::Test {
 protected:
  // Starts a simulator and deploys the pinned Compose file on its one
  // device, whose model API then lists the id the file names, or
  // `servedModelID` when that is given.
  void startModel(const std::string& servedModelID = "") {
    sim::Settings settings;
    host_ = std::make_unique<testing::SimHost>(settings);
    ASSERT_TRUE(host_->start(kUser, sim::makeDevice(kSerial, "Thor A")));
    if (!servedModelID.empty()) {
      ASSERT_TRUE(sim().setServedModelID(kUser, kSerial, servedModelID));
    }
    PipelineEnv& env = *te_.env;
    // The device holds what a finished preparation leaves there: the image,
    // a verified model file of the namespace and the restored warm cache,
    // so that the file rendered for it passes the host's deploy check.
    sim().setImage(kUser, kSerial, env.profile.Image, env.profile.ImageID);
    ASSERT_TRUE(sim().addStoredFile(kUser, kSerial,
                                    sim::StoredFile{env.distribution.Namespace, "target",
                                                    "config.json", 2, std::string(64, '0')}));
    sim().setWarmCache(kUser, kSerial, env.profile.ServiceID, env.distribution.Cache.Fingerprint);
    env.client = host_->client;

    const std::string modelDirectory =
        settings.deviceArtifactRoot + "/" + env.distribution.Namespace + "/target";
    Result<std::string> compose =
        renderCompose(env.docs.compose, env.profile.Image, modelDirectory,
                      cacheRoot(env.profile, env.distribution), env.profile.Context);
    ASSERT_TRUE(compose.ok()) << compose.status().message();
    Status deployed =
        deployServiceWithProgress(env, Context::Background(), kSerial, kUser, *compose);
    ASSERT_TRUE(deployed.ok()) << deployed.message();
    base_ = "http://" + host_->device.ip + ":" + std::to_string(settings.modelAPIPort);
    sim().clearRequests();
  }

  Status probe(const ContextPtr& ctx = Context::Background()) {
    return waitModelReady(ctx, base_, te_.env->profile.ServedName, te_.env->timings);
  }
  std::size_t count(Endpoint e) const { return sim().requests(e).size(); }

  sim::Simulator& sim() const { return host_->sim; }

  std::unique_ptr<testing::SimHost> host_;  // outlives the tasks of te_
  testing::TestEnv te_;
  std::string base_;
};

TEST_F(ReadinessTest, ReadyOnceTheServedModelIsListedAndAnswersAChat) {
  ASSERT_NO_FATAL_FAILURE(startModel());
  ASSERT_TRUE(probe().ok());

  const auto lists = sim().requests(Endpoint::kModelList);
  const auto chats = sim().requests(Endpoint::kModelChat);
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(lists[0].method, "GET");
  EXPECT_EQ(chats[0].method, "POST");
  EXPECT_EQ(lists[0].userID, "");  // the model API is not the model-host service
  EXPECT_EQ(chats[0].userID, "");
  EXPECT_EQ(json::parse(chats[0].body),
            (json{{"model", "Pellix3.8-Brisknova"},
                  {"messages", json::array({{{"role", "user"}, {"content", "Reply with OK."}}})},
                  {"max_tokens", 8},
                  {"temperature", 0}}));
}

TEST_F(ReadinessTest, NotReadyUntilTheExactServedNameIsListed) {
  for (const char* listed : {"pellix3.8-brisknova", "Pellix3.8-Brisknova-draft"}) {
    SCOPED_TRACE(listed);
    ASSERT_NO_FATAL_FAILURE(startModel(listed));
    ContextPtr ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    Status s = probe(ctx);
    EXPECT_TRUE(s.isDeadlineExceeded()) << s.message();
    EXPECT_GE(count(Endpoint::kModelList), 2u);  // it kept asking
    EXPECT_EQ(count(Endpoint::kModelChat), 0u);  // but never chatted with another model
  }
}

TEST_F(ReadinessTest, EmptyChoicesAreNotReadyAndTheProbeAsksAgain) {
  ASSERT_NO_FATAL_FAILURE(startModel());
  sim().setFault(Endpoint::kModelChat,
                 Fault::Status(200, R"({"object":"chat.completion","choices":[]})", 2));
  ASSERT_TRUE(probe().ok());
  EXPECT_EQ(count(Endpoint::kModelList), 3u);
  EXPECT_EQ(count(Endpoint::kModelChat), 3u);
}

TEST_F(ReadinessTest, UnavailableModelListThenReadyInTheFirstGoodAttempt) {
  ASSERT_NO_FATAL_FAILURE(startModel());
  sim().setFault(Endpoint::kModelList,
                 Fault::Status(503, R"({"error":{"message":"model is loading"}})", 3));
  ASSERT_TRUE(probe().ok());
  EXPECT_EQ(count(Endpoint::kModelList), 4u);
  EXPECT_EQ(count(Endpoint::kModelChat), 1u);
}

TEST_F(ReadinessTest, AHangingExchangeIsGivenUpAtTheProbesOwnLimit) {
  te_.env->timings.probeExchangeLimit = std::chrono::milliseconds(100);
  ASSERT_NO_FATAL_FAILURE(startModel());
  sim().setFault(Endpoint::kModelList, Fault::Hang(1));
  ASSERT_TRUE(probe().ok());
  EXPECT_EQ(count(Endpoint::kModelList), 2u);
}

TEST_F(ReadinessTest, OnlyTheEndOfTheContextEndsIt) {
  ASSERT_NO_FATAL_FAILURE(startModel());
  sim().setFault(Endpoint::kModelList, Fault::Hang());
  Status s = probe(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200)));
  EXPECT_TRUE(s.isDeadlineExceeded());
  EXPECT_EQ(s.message(), "context deadline exceeded");

  ContextPtr canceled = Context::WithCancel(Context::Background());
  canceled->cancel();
  sim().clearRequests();
  s = probe(canceled);
  EXPECT_TRUE(s.isCanceled());
  EXPECT_EQ(count(Endpoint::kModelList), 0u);
}

}  // namespace
}  // namespace loomcore

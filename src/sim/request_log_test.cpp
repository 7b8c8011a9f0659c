// The simulator's request log: numbers, times and answers of the requests,
// also when the log is cleared while a request is still unanswered. The
// client calls run on the test thread and one helper thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim/simulator.h"
#include "sim/test_http.h"

namespace loomcore::sim {
namespace {

using testing::httpCall;
using namespace std::chrono_literals;

TEST(RequestLogTest, AnswerAfterClearDoesNotMarkALaterRequest) {
  Simulator sim;
  sim.addDevice("u", makeDevice("T5K-001", "Thor"));
  ASSERT_TRUE(sim.start().ok());
  const std::string base = sim.baseURL() + "/model-host/v1/";

  HoldID h = sim.holdRequests(Endpoint::kProcessStop, "u");
  testing::HttpReply stop;
  std::thread held([&] {
    stop = httpCall("POST", base + "devices/T5K-001/process/stop", "u", R"({"packageIds":[]})");
  });
  ASSERT_TRUE(sim.waitHeld(h, 10s));
  sim.clearRequests();
  sim.setFault(Endpoint::kProcessStop, Fault::Status(500, R"({"error":"boom"})"));
  EXPECT_EQ(httpCall("GET", base + "devices", "u").status, 200);
  sim.release(h);
  held.join();
  EXPECT_EQ(stop.status, 500);

  auto log = sim.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/model-host/v1/devices");
  EXPECT_EQ(log[0].status, 200);  // not the held request's 500
  EXPECT_EQ(log[0].seq, 2u);      // numbering goes on across the clear
  EXPECT_GT(log[0].receivedAt.time_since_epoch().count(), 0);
  EXPECT_GE(log[0].answeredAt, log[0].receivedAt);
}

}  // namespace
}  // namespace loomcore::sim

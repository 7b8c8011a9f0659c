// A host that takes requests and never answers must not stall the store
// page: 300 device lists wait on it, and the deployment list and a cancel,
// which only read and change the records, are still answered; the host
// requests beyond the bound are answered 503 at once. Over HTTP through the
// service's route table and lanes, against the simulator.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_server.h"
#include "core/router.h"
#include "core/test_eventually.h"
#include "pipeline/runner.h"
#include "pipeline/test_sim_device.h"
#include "service/routes.h"
#include "service/test_sim_server.h"
#include "sim/simulator.h"
#include "sim/test_http.h"

namespace loomcore {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sim::Endpoint;

constexpr const char* kUser = "alice";
constexpr const char* kSerial = "T5K-1";
constexpr auto kLimit = 20s;

// A client connection that sends one request and reads nothing: a waiter.
class Waiter {
 public:
  Waiter(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
  }
  ~Waiter() { ::close(fd_); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(SlowHost, TheStorePageIsAnsweredWhileDeviceListsWaitOnAHungHost) {
  ::unsetenv("TIDEWELL_USER_ID");
  raiseOpenFileLimit();
  sim::Simulator sim;
  const sim::Device device = sim.addDevice(kUser, sim::makeDevice(kSerial, "Thor A"));
  ASSERT_TRUE(sim.start().ok());
  auto s = std::make_unique<testing::SimServer>(sim);
  // A running deployment, held in its image load, for the cancel.
  const sim::HoldID load = sim.holdJob(kUser, "loading", kSerial);
  auto queued =
      queueRecord(*s->srv, kUser, "modelscope", 262144, testing::selectedDeviceOf(device), {});
  ASSERT_TRUE(queued.ok()) << queued.status().message();
  ASSERT_TRUE(sim.waitHeld(load, kLimit));
  ASSERT_TRUE(loomcore::testing::eventually(
      [&] { return s->srv->store->find(queued->ID)->Job.held(); }, kLimit));

  HttpServerOptions o;  // the production pools and bounds
  o.address = "127.0.0.1";
  o.port = 0;
  auto router = std::make_shared<const Router>(serviceRoutes(*s->srv));
  o.laneOf = modelAPILane(router);
  auto http = std::make_unique<HttpServer>(
      o, [router](const Request& req, Reply& reply) { router->route(req, reply); });
  ASSERT_TRUE(http->start().ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(http->port());

  sim.setFault(Endpoint::kDevices, sim::Fault::Hang());
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < 300; ++i) {
    waiters.push_back(std::make_unique<Waiter>(
        http->port(), "GET /api/v1/devices HTTP/1.1\r\nHost: h\r\nX-TW-User-ID: alice\r\n\r\n"));
    ASSERT_TRUE(waiters.back()->ok());
  }
  // As many as the bound admits reach the host and wait there.
  ASSERT_TRUE(sim.waitForRequest(Endpoint::kDevices, o.maxHostRequests, kLimit));

  // Beyond the bound: 503 at once, with the reason.
  const auto busy = sim::testing::httpCall("GET", base + "/api/v1/devices", kUser, "", 10000);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(json::parse(busy.body, nullptr, false).value("error", ""),
            "服务繁忙：正在等待设备服务应答的请求过多，请稍后再试");
  // The list and a cancel only touch the records: they do not queue.
  const auto list = sim::testing::httpCall("GET", base + "/api/v1/deployments", kUser, "", 10000);
  EXPECT_EQ(list.status, 200);
  const auto cancel = sim::testing::httpCall(
      "POST", base + "/api/v1/deployments/" + queued->ID + "/cancel", kUser, "", 10000);
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(json::parse(cancel.body, nullptr, false).value("status", ""), "canceled");

  waiters.clear();  // the clients leave; their requests' contexts end
  sim.releaseAll();
  http->stop();
  s.reset();
}

}  // namespace
}  // namespace loomcore

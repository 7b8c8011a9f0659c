// The device list resource and device selection against the simulated
// model-host service on loopback.
#include "host/devices.h"
#include "service/handlers.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/test_request.h"
#include "host/host_client.h"
#include "pipeline/test_server.h"
#include "sim/simulator.h"

namespace loomcore {
namespace {

using nlohmann::json;
using testing::TestServer;

constexpr const char* kUser = "alice";

// The defaults describe an online device that selection accepts, so a test names only what
// differs. Designated initializers must follow the order of these members.
struct DeviceSpec {
  std::string serial{};
  std::string model = "NVIDIA Thor T5000";
  std::string ip{};  // empty: the simulator assigns a loopback address
  bool online = true;
  // When false, the simulator keeps ip as given, even if empty, which is how a device without an
  // address is described.
  bool assignIP = true;
  std::string name{};
};

sim::Device simDevice(const DeviceSpec& spec) {
  sim::Device d;
  d.serialNumber = spec.serial;
  d.name = spec.name;
  d.model = spec.model;
  d.ip = spec.ip;
  d.assignIP = spec.assignIP;
  d.online = spec.online;
  return d;
}

// Makes the simulator answer with exactly this body and status 200, so a test can send text that
// no simulated device list would produce. The host failure test changes the status afterwards.
sim::Fault answer(std::string body) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::kStatus;
  f.status = 200;
  f.body = std::move(body);
  return f;
}

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TIDEWELL_USER_ID");
    // Kept because the simulator chooses the address, which the expected JSON and the legacy API
    // URL need.
    thor_ = sim_.addDevice(kUser, simDevice({.serial = "T5K-1", .name = "Thor A"}));
    sim_.addDevice(kUser, simDevice({.serial = "T5K-2", .name = "Thor B"}));
    sim_.addDevice(kUser, simDevice({.serial = "T5K-3", .online = false}));
    ASSERT_TRUE(sim_.start().ok());
    // Made after start(), from the base URL of the running simulator, with a ten second exchange
    // limit.
    t_.srv->client = std::make_shared<HostClient>(sim_.baseURL(), std::chrono::seconds(10));
  }

  Reply get(const std::string& user) {
    return testing::serve(handleDevices(*t_),
                          testing::makeRequest("GET", "/api/v1/devices", {}, user));
  }

  // Puts a record straight into the store, without a deployment. Serial number and status are the
  // only fields markModelReady compares once the store has picked out the user's records.
  void addRecord(const std::string& id, const std::string& user, const std::string& serial,
                 const std::string& status) {
    deploymentRecord r;
    r.ID = id;
    r.UserID = user;
    r.SerialNumber = serial;
    r.Status = status;
    testing::putRecord(*t_.srv->store, r);
  }

  // Calls the selection directly, with no HTTP handler between, so a test sees its status text as
  // it is.
  Result<hostDevice> select(const std::string& serial, const std::string& user = kUser) {
    return selectedDevice(*t_.srv->client, Context::Background(), user, serial);
  }

  // Declared before t_ and so destroyed after it: the server and its client go while the simulator
  // still exists.
  sim::Simulator sim_;
  sim::Device thor_;
  TestServer t_;
};

TEST_F(DevicesTest, NoUserIs401WithoutAskingTheHost) {
  // A user name of blanks alone counts as none, and that includes the no-break space, which a trim
  // of ASCII blanks would leave in place.
  for (const std::string user : {"", "   ", "\u00A0"}) {  // no-break space
    Reply reply = get(user);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, "{\"error\":\"authenticated Tidewell user is required\"}\n");
  }
  // The user is checked before the host is asked, so the simulator must have received nothing.
  EXPECT_TRUE(sim_.requests(sim::Endpoint::kDevices).empty());
}

TEST_F(DevicesTest, ListsDevicesInOrderWithModelReadyFromThisUsersRecords) {
  // Each record tests one rule: "stopped" counts as ready, "failed" does not, bob's success says
  // nothing about alice's device, and a serial in another case matches no device.
  addRecord("r1", kUser, "T5K-1", "stopped");
  addRecord("r2", kUser, "T5K-2", "failed");
  addRecord("r3", "bob", "T5K-2", "succeeded");
  addRecord("r4", kUser, "t5k-3", "succeeded");  // serials compare exactly
  Reply reply = get(kUser);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/json; charset=utf-8");
  // Compared as text because parsing would lose the field order. The prefix ends at the comma
  // after the first device; the others are checked through the parsed list.
  const std::string want =
      R"([{"serialNumber":"T5K-1","name":"Thor A","model":"NVIDIA Thor T5000","ip":")" + thor_.ip +
      R"(","online":true,"modelReady":true},)";
  EXPECT_EQ(reply.body.substr(0, want.size()), want);
  json list = json::parse(reply.body);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]["serialNumber"], "T5K-2");
  EXPECT_EQ(list[1]["modelReady"], false);
  EXPECT_EQ(list[2]["serialNumber"], "T5K-3");
  EXPECT_EQ(list[2]["online"], false);
  EXPECT_EQ(list[2]["modelReady"], false);

  // T5K-2 now has a failed and a succeeded record. One ready record is enough, and the failed one
  // doesn't hide it.
  addRecord("r5", kUser, "T5K-2", "succeeded");
  list = json::parse(get(kUser).body);
  EXPECT_EQ(list[1]["modelReady"], true);

  auto seen = sim_.requests(sim::Endpoint::kDevices);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].userID, kUser);
}

TEST_F(DevicesTest, HostAnswerDecoding) {
  struct Case {
    const char* body;
    const char* want;  // the device list answered, or nullptr for a 502
  };
  // A null list reads as empty and a null element as a device with default fields. Unknown fields
  // are dropped, and a modelReady sent by the host stays true although alice has no records here,
  // since the handler only ever sets it. A wrong type anywhere refuses the whole answer.
  const Case cases[] = {
      {"[]", "[]"},
      {"null", "[]"},
      {R"([{"serialNumber":"X","extra":{"a":1},"modelReady":true},null])",
       R"([{"serialNumber":"X","name":"","model":"","ip":"","online":false,"modelReady":true},)"
       R"({"serialNumber":"","name":"","model":"","ip":"","online":false,"modelReady":false}])"},
      {R"({"devices":[]})", nullptr},
      {R"([{"online":"yes"}])", nullptr},
      {R"([1])", nullptr},
  };
  for (const auto& c : cases) {
    sim_.setFault(sim::Endpoint::kDevices, answer(c.body));
    Reply reply = get(kUser);
    if (c.want == nullptr) {
      EXPECT_EQ(reply.status, 502) << c.body;
      // Only the presence of a text is required, so the wording of the decoding error may change.
      EXPECT_FALSE(json::parse(reply.body)["error"].get<std::string>().empty());
    } else {
      EXPECT_EQ(reply.status, 200) << c.body;
      EXPECT_EQ(reply.body, std::string(c.want) + "\n");
    }
  }
}

TEST_F(DevicesTest, HostFailureIs502WithTheHostErrorUnredacted) {
  const std::string body = "model-host down at /tdwapp/var/x for pellix38-brisknova-loomcore";
  sim::Fault fault = answer(body);
  fault.status = 503;
  sim_.setFault(sim::Endpoint::kDevices, fault);
  // Asks the same host path directly to learn the client's own error text. The fault stays in
  // force, so the handler and the selection below meet the same failure and must pass that text on
  // unchanged.
  auto direct = t_.srv->client->getHost(Context::Background(), "/model-host/v1/devices", kUser);
  ASSERT_FALSE(direct.ok());
  Reply reply = get(kUser);
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(json::parse(reply.body), json({{"error", direct.status().message()}}));
  EXPECT_NE(reply.body.find(body), std::string::npos);

  auto selected = select("T5K-1");
  ASSERT_FALSE(selected.ok());
  EXPECT_EQ(selected.status().message(), direct.status().message());
}

TEST_F(DevicesTest, SelectionAcceptsOnlyABoundOnlineThorWithAnAddress) {
  struct Case {
    DeviceSpec device;
    std::string_view want;  // empty: accepted
  };
  const Case cases[] = {
      {{.serial = "A", .model = "NVIDIA THOR"}, ""},
      {{.serial = "A", .model = "Forgebay T5000-X"}, ""},
      {{.serial = "A", .model = "Jetson Orin"}, kDeviceNotThorT5000},
      {{.serial = "A", .model = "Jetson Orin", .online = false}, kDeviceOfflineOrBadAddress},
      {{.serial = "A", .online = false}, kDeviceOfflineOrBadAddress},
      {{.serial = "A", .ip = "", .assignIP = false}, kDeviceOfflineOrBadAddress},
      {{.serial = "A", .ip = "thor-a.local", .assignIP = false}, kDeviceOfflineOrBadAddress},
      {{.serial = "A", .ip = "10.0.0.256", .assignIP = false}, kDeviceOfflineOrBadAddress},
      {{.serial = "A", .ip = "10.0.0.01", .assignIP = false}, kDeviceOfflineOrBadAddress},
      {{.serial = "A", .ip = "fe80::1%eth0", .assignIP = false}, kDeviceOfflineOrBadAddress},
      {{.serial = "A", .ip = "fd00::2", .assignIP = false}, ""},
      {{.serial = "A", .ip = "10.0.0.0", .assignIP = false}, ""},
  };
  for (const auto& c : cases) {
    // Serial "A" is used again in each row and must replace the row before, because selection
    // takes the first match.
    sim::Device added = sim_.addDevice("carol", simDevice(c.device));
    auto got = select("A", "carol");
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.device.model << " " << added.ip << ": " << got.status().message();
      EXPECT_EQ(got->SerialNumber, "A");
      EXPECT_EQ(got->Model, c.device.model);
      // Compared with the device the simulator returned, since rows without an ip get an assigned
      // one.
      EXPECT_EQ(got->IP, added.ip);
      EXPECT_TRUE(got->Online);
    } else {
      ASSERT_FALSE(got.ok()) << c.device.model << " " << added.ip;
      EXPECT_EQ(got.status().message(), c.want) << c.device.model << " " << added.ip;
    }
  }
}

TEST_F(DevicesTest, SelectionNeedsTheExactSerialAndTheFirstMatchDecides) {
  auto found = select("T5K-1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Name, "Thor A");
  // Neither case nor a trailing blank is forgiven, and an empty serial selects nothing rather than
  // the first device.
  for (const char* serial : {"t5k-1", "T5K-1 ", "", "T5K-9"}) {
    auto missing = select(serial);
    ASSERT_FALSE(missing.ok()) << serial;
    EXPECT_EQ(missing.status().message(), kDeviceNotBound);
  }
  // Another user's device is not bound to this user.
  sim_.addDevice("bob", simDevice({.serial = "B-1"}));
  EXPECT_EQ(select("B-1").status().message(), kDeviceNotBound);

  // The first "D" has no online field and so counts as offline; the second would be accepted.
  // Selection must stop at the first and report it, not search on for a usable one.
  sim_.setFault(sim::Endpoint::kDevices,
                answer(R"([{"serialNumber":"D","model":"Thor","ip":"10.0.0.1"},
                           {"serialNumber":"D","model":"Thor","ip":"10.0.0.2","online":true}])"));
  EXPECT_EQ(select("D").status().message(), kDeviceOfflineOrBadAddress);
  sim_.setFault(sim::Endpoint::kDevices, answer("[]"));
  EXPECT_EQ(select("D").status().message(), kDeviceNotBound);
}

TEST(AddressLiteral, Table) {
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"10.1.2.3", true},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"01.2.3.4", false},
      {"1.2.3.00", false},
      {"1..2.3", false},
      {"1.2.3.4 ", false},
      {" 1.2.3.4", false},
      {"+1.2.3.4", false},
      {"1.2.3.4/24", false},
      {"", false},
      {"localhost", false},
      {"::1", true},
      {"::", true},
      {"2001:db8::8a2e:370:7334", true},
      {"::ffff:10.0.0.1", true},
      {"::ffff:10.0.0.01", false},
      {"fe80::1%eth0", false},
      {"fe80::1%", false},
      {"[::1]", false},
      {"1.2.3.4:80", false},
      {"2001:db8:::1", false},
      {"12345::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAddressLiteral(c.ip), c.want) << c.ip;
}

TEST_F(DevicesTest, TheDeviceListRequestRunsTheLegacyImport) {
  // Sets only the old single status; the store gets no record from the test. The handler runs the
  // import before it marks devices, so this same reply already shows the result.
  testing::editLegacyStatus(*t_.srv->store, [&](deployStatus& legacy) {
    legacy.State = "succeeded";
    legacy.SerialNumber = "T5K-1";
    legacy.APIURL = "http://" + thor_.ip + ":8888/v1";
  });
  json list = json::parse(get(kUser).body);
  // The device is model-ready through the record imported by this request.
  EXPECT_EQ(list[0]["modelReady"], true);
  EXPECT_EQ(t_.srv->store->all().size(), 1u);
  // The old status is marked as migrated, and the store holds exactly one record made from it.
  EXPECT_EQ(t_.srv->store->legacyStatus().State, "migrated");
}

}  // namespace
}  // namespace loomcore

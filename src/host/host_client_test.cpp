// Tests of the model-host client against the simulator over loopback: the
// success and error rules, escaping, limits, cancellation and the streamed
// upload. A tiny canned server covers what the simulator cannot send (a reason
// phrase of the host's own, an endless body).
#include "host/host_client.h"
#include "host/device_state.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "core/hex.h"
#include "host/canned_server.h"
#include "host/test_sim_host.h"
#include "sim/simulator.h"

namespace loomcore {
namespace {

using nlohmann::json;
using sim::Endpoint;
using sim::Fault;

constexpr char kUser[] = "user-1";
constexpr char kSerial[] = "SN-1";

// Gives each test its own simulator with one device and a client pointed at it. googletest builds
// a new fixture per test, so faults and recorded requests do not carry over.
class HostClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Device device;
    device.serialNumber = kSerial;
    device.name = "box";
    device.ip = "127.0.0.1";
    device.assignIP = false;
    // A fatal failure here makes googletest skip the test body, so the tests can use the client
    // without checking that it exists.
    ASSERT_TRUE(host_.start(kUser, device));
  }

  // An answer of the given status and body for every request to `e`.
  void answer(Endpoint e, int status, std::string body) {
    Fault f;
    f.kind = Fault::Kind::kStatus;
    f.status = status;
    f.body = std::move(body);
    // Setting a fault again replaces the earlier one for that endpoint, which the table tests rely
    // on as they go from row to row.
    sim_.setFault(e, f);
  }

  // Waits until the simulator has received a request for `e` (bounded).
  void awaitRequest(Endpoint e) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sim_.requests(e).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(sim_.requests(e).empty());
  }

  ContextPtr bg() { return Context::Background(); }

  testing::SimHost host_;
  // Declared after `host_` because members are initialised in order and these two refer into it.
  // `client_` refers to the pointer itself and does not copy it, so a client stored there later by
  // start() is seen.
  sim::Simulator& sim_ = host_.sim;
  std::shared_ptr<HostClient>& client_ = host_.client;
};

TEST_F(HostClientTest, GetPostAndDeleteReachTheHostAsTheUser) {
  Result<json> devices = client_->getHost(bg(), hostpath::devices(), kUser);
  ASSERT_TRUE(devices.ok()) << devices.status().message();
  ASSERT_TRUE(devices->is_array());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].value("serialNumber", ""), kSerial);

  json stop = {{"packageIds", {"other-model", "中文模型"}}};
  Result<json> stopped =
      client_->postHost(bg(), hostpath::processStop(kSerial), stop, kUser, false);
  ASSERT_TRUE(stopped.ok()) << stopped.status().message();
  // Without wantResult the answer is not decoded, so the value is null whatever the host sent.
  EXPECT_TRUE(stopped->is_null());

  Status deleted = client_->deleteHost(bg(), hostpath::service(kSerial, "svc"), kUser);
  EXPECT_TRUE(deleted.ok()) << deleted.message();

  auto seen = sim_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[1].method, "POST");
  // Compares parsed values, so the check does not depend on key order or on how the non-ASCII
  // model name is written on the wire.
  EXPECT_EQ(json::parse(seen[1].body), stop);
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].endpoint, Endpoint::kServicesDelete);
  for (const auto& r : seen) EXPECT_EQ(r.userID, kUser);
}

TEST_F(HostClientTest, PostDecodesTheAnswerWhenAsked) {
  // A status of 202 shows that a success other than 200 is decoded too.
  answer(Endpoint::kPrepareStart, 202, R"({"jobId":"job-7","status":"running"})");
  Result<json> job =
      client_->postHost(bg(), hostpath::artifactsPrepare(), json::object(), kUser, true);
  ASSERT_TRUE(job.ok()) << job.status().message();
  EXPECT_EQ(job->value("jobId", ""), "job-7");
}

// Statuses outside 2xx: the error text and the status it keeps, 404 and the
// not-found phrases on DELETE, the 32 KiB and 4 KiB cuts before trimming.
TEST_F(HostClientTest, StatusRules) {
  // Tells the order of cutting and trimming apart. Cut at 32768 first, this leaves 32760 letters
  // and 8 spaces, and the trim removes the spaces. Trimmed first, the "zzz" would protect the
  // spaces and the 8 would stay in the message.
  const std::string padded = std::string(32760, 'a') + std::string(20, ' ') + "zzz";
  // Puts the phrase behind 5000 other bytes, past the 4096 that a DELETE keeps of an error body,
  // so the 502 must remain an error.
  const std::string longPhrase = std::string(5000, 'x') + " service directory not found";
  // `error` is the whole expected message and is compared only in rows where `ok` is false.
  struct Case {
    const char* name;
    std::string method;
    int status;
    std::string body;
    bool ok;
    std::string error;
  } cases[] = {
      {"get 404", "GET", 404, "no such device\n", false, "Host 404 Not Found: no such device"},
      {"post 404", "POST", 404, "{\"error\":\"gone\"}", false,
       "Host 404 Not Found: {\"error\":\"gone\"}"},
      {"delete 404", "DELETE", 404, "no such service", true, ""},
      {"get 502 trimmed", "GET", 502, " \r\n\t upstream broke \n\u3000", false,
       "Host 502 Bad Gateway: upstream broke"},
      {"get 500 empty", "GET", 500, "", false, "Host 500 Internal Server Error: "},
      {"get 32 KiB cut then trim", "GET", 503, padded, false,
       "Host 503 Service Unavailable: " + std::string(32760, 'a')},
      {"post 32 KiB cut", "POST", 500, std::string(40000, 'b'), false,
       "Host 500 Internal Server Error: " + std::string(32768, 'b')},
      {"delete 502 phrase in capitals", "DELETE", 502,
       "{\"error\":\"SERVICE DIRECTORY NOT FOUND\"}", true, ""},
      {"delete 400 misspelt phrase", "DELETE", 400, "error: Service direcory not found: x", true,
       ""},
      {"delete 500 phrase", "DELETE", 500, "SERVICE DIRECTORY NOT FOUND", false,
       "Host 500 Internal Server Error: SERVICE DIRECTORY NOT FOUND"},
      {"delete 502 phrase past 4 KiB", "DELETE", 502, longPhrase, false,
       "Host 502 Bad Gateway: " + std::string(4096, 'x')},
      {"delete 409", "DELETE", 409, "  busy  ", false, "Host 409 Conflict: busy"},
      {"delete 204", "DELETE", 204, "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s;
    // Each method gets an endpoint of its own, so the fault set for a row is the one its request
    // meets.
    if (c.method == "GET") {
      answer(Endpoint::kResources, c.status, c.body);
      s = client_->getHost(bg(), hostpath::deviceResources(kSerial), kUser).status();
    } else if (c.method == "POST") {
      answer(Endpoint::kProcessStop, c.status, c.body);
      s = client_->postHost(bg(), hostpath::processStop(kSerial), json::object(), kUser, true)
              .status();
    } else {
      answer(Endpoint::kServicesDelete, c.status, c.body);
      s = client_->deleteHost(bg(), hostpath::service(kSerial, "svc"), kUser);
    }
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (!c.ok) {
      EXPECT_EQ(s.message(), c.error);
      // The answer's code stays with the error, so callers need not read it.
      EXPECT_EQ(s.httpStatus(), c.status);
      // Reached with 404 by the GET and POST rows alone, since the DELETE row with 404 expects
      // success.
      EXPECT_EQ(s.isNotFound(), c.status == 404);
      // The host did answer, so the caller knows the request was refused. A stalled read, which
      // got no answer, is the opposite case.
      EXPECT_FALSE(outcomeUnknown(s));
    }
  }
}

// 2xx answers: the first JSON value in at most 1 MiB decodes; anything else
// gives the decoder's error.
TEST_F(HostClientTest, DecodeRules) {
  const std::size_t kLimit = 1048576;
  // The text around the x's takes 8 bytes, 6 before and 2 after, so n = 10 gives two x's. `n` must
  // be at least 8, or the unsigned subtraction wraps.
  auto valueOfLength = [](std::size_t n) {  // {"p":"xxx"} of exactly n bytes
    return "{\"p\":\"" + std::string(n - 8, 'x') + "\"}";
  };
  // In the limit rows a value of exactly 1048576 bytes decodes although as much white space again
  // follows it, while one byte more loses its closing brace to the cut. The binary row states its
  // length of 4 because its first byte is NUL, which would otherwise end the string.
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
  } cases[] = {
      {"object then garbage", 200, R"({"jobId":"j"} <html>trailing)", true},
      {"array after white space", 201, " \n [1,2,3]", true},
      {"value ends at the limit", 200, valueOfLength(kLimit) + std::string(kLimit, ' '), true},
      {"value ends past the limit", 200, valueOfLength(kLimit + 1), false},
      {"empty", 200, "", false},
      {"html", 200, "<html>Bad gateway</html>", false},
      {"truncated", 200, R"({"jobId":"j)", false},
      {"binary", 200, std::string("\x00\xff\xfe{", 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(Endpoint::kPreparePoll, c.status, c.body);
    Result<json> r =
        client_->getHost(bg(), hostpath::job(hostpath::artifactsPrepareJobPrefix(), "j"), kUser);
    EXPECT_EQ(r.ok(), c.ok) << r.status().message();
    if (!c.ok) {
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix and leaves the decoder's own wording open.
      EXPECT_EQ(r.status().message().rfind("decode host answer: ", 0), 0u) << r.status().message();
    }
  }
}

// Odd serials, service ids and job ids arrive as one path segment (or one
// query value) and are not taken apart or normalised on the way.
TEST_F(HostClientTest, InsertedValuesArriveWhole) {
  // Each value would change the URL if inserted raw: "a/b" would add a segment, "a?b#c" would
  // start a query, ".." could be folded away. "x%2Fy" holds a real percent sign, so it must be
  // escaped as well and decoded once, not twice.
  const std::string odd[] = {"a b", "a/b", "a?b#c", "100%", "算力舱-1", "..", "x%2Fy"};
  for (const std::string& v : odd) {
    SCOPED_TRACE(v);
    // Empties the record so that indexes 0 to 2 below belong to this value.
    sim_.clearRequests();
    // Results are ignored because most of these devices and services do not exist; what counts is
    // how the requests arrived.
    client_->getHost(bg(), hostpath::deviceResources(v), kUser).status().ignore();
    client_->deleteHost(bg(), hostpath::service(kSerial, v), kUser).ignore();
    client_->getHost(bg(), hostpath::servicesProgress(v, v), kUser).status().ignore();
    auto seen = sim_.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].endpoint, Endpoint::kResources);
    EXPECT_EQ(seen[0].serial, v);
    EXPECT_EQ(seen[1].endpoint, Endpoint::kServicesDelete);
    // The simulator reports the path decoded, so "a/b" shows up with its slash. That it was still
    // routed to the delete endpoint, checked above, shows that it travelled as one segment.
    EXPECT_EQ(seen[1].path, "/model-host/v1/devices/" + std::string(kSerial) + "/services/" + v);
    EXPECT_EQ(seen[2].endpoint, Endpoint::kServicesProgress);
    EXPECT_EQ(seen[2].serial, v);
    // Kept in a named string because the parsed reference is a view into it; a temporary would be
    // gone before the parameters are read.
    const std::string target = "?" + seen[2].query;
    auto query = boost::urls::parse_relative_ref(target);
    ASSERT_TRUE(query.has_value()) << seen[2].query;
    auto it = query->params().find("serviceId");
    ASSERT_NE(it, query->params().end()) << seen[2].query;
    // Iterating over the parameters yields decoded values, so this compares with the raw `v`.
    EXPECT_EQ((*it).value, v);
  }
}

TEST_F(HostClientTest, UnsafeUserIDIsRefusedBeforeSending) {
  // The CR LF would end the header's line and begin a second user header.
  Result<json> r = client_->getHost(bg(), hostpath::devices(), "u\r\nX-TW-User-ID: admin");
  EXPECT_FALSE(r.ok());
  // An error alone could also come from the host; the empty record shows that nothing was sent.
  EXPECT_TRUE(sim_.requests().empty());
}

// Reads share kept-alive connections; each request that changes the host's
// state opens its own.
TEST_F(HostClientTest, ReadsReuseConnectionsAndChangesOpenTheirOwn) {
  // Opens the connection that the later reads share, so that the count taken next already includes
  // it.
  ASSERT_TRUE(client_->getHost(bg(), hostpath::devices(), kUser).ok());
  std::uint64_t before = sim_.connectionCount();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client_->getHost(bg(), hostpath::devices(), kUser).ok());
  }
  EXPECT_EQ(sim_.connectionCount(), before);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(client_->getHost(bg(), hostpath::devices(), kUser).ok());
    ASSERT_TRUE(client_
                    ->postHost(bg(), hostpath::processStop(kSerial),
                               json{{"packageIds", json::array()}}, kUser, false)
                    .ok());
  }
  // Five rounds of one GET and one POST add five connections, one for each POST. The GETs in
  // between still use the kept one, or the count would rise by more.
  EXPECT_EQ(sim_.connectionCount(), before + 5);
}

TEST_F(HostClientTest, CallsFromSeveralThreadsShareOneClient) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Captures locals by reference, so the threads are joined before anything is checked. Failures
    // are counted in an atomic and asserted on the main thread.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (!client_->getHost(bg(), hostpath::devices(), kUser).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Six threads with ten calls each make 60 requests, so none was lost or sent twice.
  EXPECT_EQ(sim_.requests(Endpoint::kDevices).size(), 60u);
}

TEST_F(HostClientTest, CancellingAHungExchangeReturnsTheContextError) {
  Fault hang;
  hang.kind = Fault::Kind::kHang;
  sim_.setFault(Endpoint::kDevices, hang);
  ContextPtr ctx = Context::WithCancel(bg());
  // Cancels only once the request has arrived. Cancelling earlier could stop the call before it
  // sends anything, which is a different case with its own test. Should the wait time out,
  // cancel() still runs and the main thread is not left hanging.
  std::thread canceller([&] {
    awaitRequest(Endpoint::kDevices);
    ctx->cancel();
  });
  Result<json> r = client_->getHost(ctx, hostpath::devices(), kUser);
  // Joined before the first fatal assertion: returning early with a joinable thread would
  // terminate the whole test program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().isCanceled()) << r.status().message();
  EXPECT_EQ(r.status().message(), "context canceled");
}

TEST_F(HostClientTest, DeadlineEndsAHungExchangeWithTheDeadlineError) {
  Fault hang;
  hang.kind = Fault::Kind::kHang;
  sim_.setFault(Endpoint::kServicesDelete, hang);
  // The hang never ends by itself, so the 200 ms deadline is what lets the call return, and the
  // error must say so.
  ContextPtr ctx = Context::WithTimeout(bg(), std::chrono::milliseconds(200));
  Status s = client_->deleteHost(ctx, hostpath::service(kSerial, "svc"), kUser);
  EXPECT_TRUE(s.isDeadlineExceeded()) << s.message();
}

TEST_F(HostClientTest, AnEndedContextSendsNothing) {
  ContextPtr ctx = Context::WithCancel(bg());
  ctx->cancel();
  EXPECT_TRUE(client_->getHost(ctx, hostpath::devices(), kUser).status().isCanceled());
  EXPECT_TRUE(sim_.requests().empty());
}

// A host that takes a request and closes the connection unanswered may have
// done the work; sending the request again on a new connection would do it
// twice. The kept-alive connection of the GET before is where curl would
// otherwise retry.
TEST_F(HostClientTest, ACutStateChangingRequestIsNeverSentAgain) {
  struct Case {
    std::string name;
    Endpoint endpoint;
    // Wraps the call so that both methods can go through the same loop below.
    std::function<bool()> send;
  } cases[] = {
      {"POST", Endpoint::kProcessStop,
       [&] {
         return client_
             ->postHost(bg(), hostpath::processStop(kSerial), json{{"packageIds", json::array()}},
                        kUser, false)
             .ok();
       }},
      {"DELETE", Endpoint::kServicesDelete,
       [&] { return client_->deleteHost(bg(), hostpath::service(kSerial, "svc"), kUser).ok(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.clearRequests();
    // Leaves a kept-alive connection in the client's pool, the situation in which a resend could
    // happen.
    ASSERT_TRUE(client_->getHost(bg(), hostpath::devices(), kUser).ok());
    // Cuts one request and lets the following ones through, so the second send below can succeed
    // without clearing the fault.
    sim_.setFault(c.endpoint, Fault::CutAfter(1));
    EXPECT_FALSE(c.send());
    // The check that matters: a silent resend would be recorded as a second request, and might
    // even have made the call succeed.
    EXPECT_EQ(sim_.requests(c.endpoint).size(), 1u);
    // The next one goes out, once.
    EXPECT_TRUE(c.send());
    EXPECT_EQ(sim_.requests(c.endpoint).size(), 2u);
  }
}

TEST_F(HostClientTest, ExchangeLimitAndCutConnectionsAreTransportErrors) {
  Fault hang;
  hang.kind = Fault::Kind::kHang;
  sim_.setFault(Endpoint::kDevices, hang);
  // A client of its own with a 300 ms exchange limit, as the fixture's client should not be tied
  // to such a short one.
  HostClient shortLimit(sim_.baseURL(), std::chrono::milliseconds(300));
  Result<json> slow = shortLimit.getHost(bg(), hostpath::devices(), kUser);
  ASSERT_FALSE(slow.ok());
  // The client's own limit ran out, not the caller's context, so the error must not pass for the
  // context's deadline.
  EXPECT_FALSE(slow.status().isDeadlineExceeded());
  // The message names the method and the URL, so that a transport error can be traced to its call.
  EXPECT_NE(slow.status().message().find("GET \"" + sim_.baseURL()), std::string::npos)
      << slow.status().message();

  Fault cut;
  cut.kind = Fault::Kind::kCut;
  sim_.setFault(Endpoint::kProcessStatus, cut);
  Result<json> r = client_->getHost(bg(), hostpath::processStatus(kSerial), kUser);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.status().isCanceled());

  // Nothing is expected to listen on port 1 of the loopback address, so connecting fails without a
  // simulator being involved.
  HostClient nobody("http://127.0.0.1:1", std::chrono::seconds(5));
  EXPECT_FALSE(nobody.getHost(bg(), hostpath::devices(), kUser).ok());
}

// A read from a host that takes the request and never sends a byte ends at
// the stall limit, long before the exchange limit; a request that changes
// the host's state keeps waiting on its exchange limit (a deploy answers
// once the service is up).
TEST_F(HostClientTest, AReadEndsWhenNoByteArrivesForTheStallLimit) {
  Fault hang;
  hang.kind = Fault::Kind::kHang;
  sim_.setFault(Endpoint::kDevices, hang);
  sim_.setFault(Endpoint::kProcessStop, hang);
  // Stall limit 1 s, context 30 s, exchange limit 60 s: they lie far enough apart for the checks
  // below to tell which one ended the read.
  HostClient client(sim_.baseURL(), std::chrono::seconds(60), std::chrono::seconds(1));
  // Without the stall limit the context's 30 s would end it.
  ContextPtr readBound = Context::WithTimeout(bg(), std::chrono::seconds(30));
  Result<json> read = client.getHost(readBound, hostpath::devices(), kUser);
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(read.status().isDeadlineExceeded()) << read.status().message();
  // The request went out and no answer came back, so the caller cannot tell what the host did with
  // it.
  EXPECT_TRUE(outcomeUnknown(read.status()));
  EXPECT_NE(read.status().message().find("GET \"" + sim_.baseURL()), std::string::npos)
      << read.status().message();

  // Three times the stall limit. If that limit applied to a POST, the call would end after about 1
  // s with a transport error and not with this deadline.
  ContextPtr bounded = Context::WithTimeout(bg(), std::chrono::seconds(3));
  Result<json> change = client.postHost(bounded, hostpath::processStop(kSerial),
                                        json{{"packageIds", json::array()}}, kUser, false);
  EXPECT_TRUE(change.status().isDeadlineExceeded()) << change.status().message();
}

// ---- answers the simulator does not give ----

using hosttest::CannedServer;

// A phrase sent by the host is kept, a missing one is filled in from the standard phrases, and a
// code without a standard phrase gives the number alone, with no extra space before the colon.
TEST(HostClientStatusLine, ReasonPhraseIsTheHostsOwnOrTheStandardOne) {
  struct Case {
    std::string statusLine;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 502 Upstream Broke", "Host 502 Upstream Broke: oops"},
      {"HTTP/1.1 503", "Host 503 Service Unavailable: oops"},
      {"HTTP/1.1 555", "Host 555: oops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statusLine);
    // The declared length of 4 matches "oops", so the body is complete when the connection closes.
    CannedServer server(c.statusLine + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\n", "oops",
                        false);
    HostClient client(server.url(), std::chrono::seconds(30));
    Result<json> r = client.getHost(Context::Background(), hostpath::devices(), kUser);
    EXPECT_EQ(r.status().message(), c.error);
  }
}

TEST(HostClientLimits, EndlessBodiesAreCutAtTheLimits) {
  {
    // A stream of spaces never begins a JSON value, so the decoder would wait forever. The read
    // must stop at the decode limit and report a decoding error, not run into the 30 s exchange
    // limit.
    CannedServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(65536, ' '),
                        true);
    HostClient client(server.url(), std::chrono::seconds(30));
    Result<json> r = client.getHost(Context::Background(), hostpath::devices(), kUser);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message().rfind("decode host answer: ", 0), 0u);
  }
  {
    CannedServer server("HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n",
                        std::string(65536, 'e'), true);
    HostClient client(server.url(), std::chrono::seconds(30));
    Status s = client.deleteHost(Context::Background(), hostpath::service("s", "v"), kUser);
    // Exactly 4096 bytes are kept, the cut for DELETE, even though the server goes on sending.
    EXPECT_EQ(s.message(), "Host 500 Internal Server Error: " + std::string(4096, 'e'));
  }
}

// ---- streamed upload ----

class HostUploadTest : public HostClientTest {
 protected:
  void SetUp() override {
    HostClientTest::SetUp();
    // The process id and the test's name keep test processes that run at the same time out of each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("host_upload_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The 17 extra bytes make the size, 3145745, no multiple of a power-of-two buffer, so the last
    // piece of data is a short one.
    content_.resize(3 * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < content_.size(); ++i) {
      // The i / 7 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte
      // 256 is 36. A piece that was lost, repeated or moved therefore changes the hash.
      content_[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    path_ = (dir_ / "weights.bin").string();
    // The temporary stream is closed at the end of the statement, so the data is in the file
    // before a test opens it.
    std::ofstream(path_, std::ios::binary)
        .write(content_.data(), static_cast<std::streamsize>(content_.size()));
  }
  // Runs before the members are destroyed, so files in `opened_` may still be open; POSIX allows
  // them to be removed.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The declared size and hash come from the content in memory, so the simulator can verify what
  // it received against them.
  std::vector<MultipartField> fields() const {
    return {{"role", "target"},
            {"namespace", "pellix"},
            {"name", "weights.bin"},
            {"size", std::to_string(content_.size())},
            {"sha256", sha256Hex(content_)}};
  }
  // The file part over a fresh open of `path`, kept open by the fixture.
  MultipartFile file(const std::string& path) {
    // Opened anew for each upload, because an earlier upload leaves its file at the end.
    opened_.push_back(std::move(files_->openRead(path)).value());
    MultipartFile f;
    f.fieldName = "file";
    f.fileName = "weights.bin";
    // A plain pointer, owned by `opened_`. It stays valid when that vector grows, as growing moves
    // the owning pointers and not the files.
    f.source = opened_.back().get();
    return f;
  }

  // Declared before `opened_`, so it is destroyed after the files that were opened through it.
  std::unique_ptr<FileSystem> files_ = makeRealFileSystem();
  std::vector<std::unique_ptr<ReadableFile>> opened_;

  std::filesystem::path dir_;
  std::string content_;
  std::string path_;
};

TEST_F(HostUploadTest, StreamsFieldsThenTheFileAndReportsReads) {
  MultipartFile f = file(path_);
  std::vector<std::pair<std::int64_t, bool>> reads;
  // Records each call, so the order and the final totals can be checked once the upload is over.
  f.onRead = [&](std::int64_t n, bool atEnd) { reads.emplace_back(n, atEnd); };
  Result<UploadAnswer> a =
      client_->uploadMultipart(bg(), hostpath::artifactsUpload(kSerial), kUser, fields(), f, 32768);
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->status / 100, 2) << a->statusLine << " " << a->body;

  auto uploads = sim_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].verified) << uploads[0].error;
  auto seen = sim_.requests(Endpoint::kUpload);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].userID, kUser);
  // Compares the list in order, so fields that arrive complete but rearranged fail too.
  EXPECT_EQ(seen[0].uploadFields, (std::vector<std::pair<std::string, std::string>>{
                                      {"role", "target"},
                                      {"namespace", "pellix"},
                                      {"name", "weights.bin"},
                                      {"size", std::to_string(content_.size())},
                                      {"sha256", sha256Hex(content_)}}));
  EXPECT_EQ(seen[0].uploadFileName, "weights.bin");
  EXPECT_EQ(seen[0].uploadBytes, content_.size());

  ASSERT_GE(reads.size(), 2u);  // read in pieces, never whole
  // Totals may repeat but not fall: the read that finds the end adds no bytes, so the last two
  // calls carry the same total.
  for (std::size_t i = 1; i < reads.size(); ++i) EXPECT_GE(reads[i].first, reads[i - 1].first);
  EXPECT_EQ(reads.back(), std::make_pair(static_cast<std::int64_t>(content_.size()), true));
  // With the check above, this shows that the end is reported by the last call and not already by
  // the one before it.
  EXPECT_FALSE(reads[reads.size() - 2].second);
}

// The host stores the file, then the connection closes unanswered.
TEST_F(HostUploadTest, AnUploadCutAfterTheHostTookItIsNeverSentAgain) {
  // Puts a kept-alive connection in the pool first, as in the POST and DELETE test above.
  ASSERT_TRUE(client_->getHost(bg(), hostpath::devices(), kUser).ok());
  sim_.setFault(Endpoint::kUpload, Fault::CutAfter(1));
  Result<UploadAnswer> a = client_->uploadMultipart(bg(), hostpath::artifactsUpload(kSerial), kUser,
                                                    fields(), file(path_), 32768);
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(sim_.requests(Endpoint::kUpload).size(), 1u);
  // One stored file together with a failed call shows that the host kept the upload although the
  // client could not learn of it.
  EXPECT_EQ(sim_.uploads().size(), 1u);
}

TEST_F(HostUploadTest, ErrorAnswersReturnTheBodyUpToTheLimit) {
  answer(Endpoint::kUpload, 413, "file too large\n");
  Result<UploadAnswer> a = client_->uploadMultipart(bg(), hostpath::artifactsUpload(kSerial), kUser,
                                                    fields(), file(path_), 32768);
  // An error status is an answer, not a failed call, so the Result is OK and the status has to be
  // read from it.
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->status, 413);
  EXPECT_EQ(a->statusLine, "413 Payload Too Large");
  // The line break is still there: upload bodies are returned untrimmed, unlike the error texts of
  // the other calls.
  EXPECT_EQ(a->body, "file too large\n");

  answer(Endpoint::kUpload, 500, std::string(50000, 'q'));
  a = client_->uploadMultipart(bg(), hostpath::artifactsUpload(kSerial), kUser, fields(),
                               file(path_), 32768);
  ASSERT_TRUE(a.ok()) << a.status().message();
  // The 50000 bytes sent are cut to the 32768 passed as the limit.
  EXPECT_EQ(a->body, std::string(32768, 'q'));
}

TEST_F(HostUploadTest, FileErrorsAreReturned) {
  // A directory opens but does not read: the read error ends the upload.
  Result<UploadAnswer> unreadable = client_->uploadMultipart(
      bg(), hostpath::artifactsUpload(kSerial), kUser, fields(), file(dir_.string()), 32768);
  ASSERT_FALSE(unreadable.ok());
  // The file's own message comes back as it is, without the method and URL that transport errors
  // carry.
  EXPECT_EQ(unreadable.status().message(), "read " + dir_.string() + ": Is a directory");
}

TEST_F(HostUploadTest, CancellingMidwayReturnsTheContextError) {
  ContextPtr ctx = Context::WithCancel(bg());
  MultipartFile f = file(path_);
  std::int64_t last = 0;
  f.onRead = [&](std::int64_t n, bool) {
    last = n;
    // Cancels from inside the upload, on the thread's own callback, at the first read that brought
    // data, so the point of cancelling does not depend on timing.
    if (n > 0) ctx->cancel();
  };
  Result<UploadAnswer> a =
      client_->uploadMultipart(ctx, hostpath::artifactsUpload(kSerial), kUser, fields(), f, 32768);
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.status().isCanceled()) << a.status().message();
  // The last total reported stays below 3145745, so the upload stopped early and did not read the
  // file to its end first.
  EXPECT_LT(last, static_cast<std::int64_t>(content_.size()));
  // The client stays usable afterwards.
  EXPECT_TRUE(client_->getHost(bg(), hostpath::devices(), kUser).ok());
}

}  // namespace
}  // namespace loomcore

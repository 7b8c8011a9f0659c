// The HTTP listener through real sockets on loopback with ephemeral ports:
// framing, deadlines, refusals, blocked handlers and the listening address.
// Each test owns its server; the handlers under test run on the server's
// worker threads, or on its I/O threads where the test says they never wait.
#include "core/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/thread_annotations.h"

namespace loomcore {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// Generous bounds for things that must happen at all; no test measures time.
constexpr auto kBound = 20s;

// A raw client socket, so that tests can send anything, half a request or
// nothing at all.
class Conn {
 public:
  // Accepts a numeric address only: IPv4 is tried first, then IPv6. Text that is neither leaves
  // `fd_` at -1 and `ok_` false, so tests that care check `ok()`.
  explicit Conn(std::uint16_t port, const char* ip = "127.0.0.1") {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET, ip, &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      // A blocking connect returns once the kernel has finished the handshake, which can be before
      // the server accepts. `ok_` therefore proves a listening socket, not a session.
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0;
    } else if (::inet_pton(AF_INET6, ip, &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0;
    }
  }
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Lets a vector of Conn grow: the -1 left behind keeps the old element's destructor from closing
  // the socket that moved. `buf_` does not travel, so a Conn is moved only when it holds no unread
  // bytes; the tests with vectors add elements only then.
  Conn(Conn&& o) noexcept : fd_(o.fd_), ok_(o.ok_) { o.fd_ = -1; }

  bool ok() const { return ok_; }
  void close() {
    // The reset to -1 makes a second call harmless. Tests close by hand and the destructor closes
    // again; without it that second close could hit a number the process has since reused.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Loops because a socket may take only part of the data. MSG_NOSIGNAL turns a write to a closed
  // peer into a false result instead of a SIGPIPE that would end the whole test run. The tests
  // ignore the result, as a server that refuses early may close while they still send; they judge
  // by the reply.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what arrives until `done(text)` holds, the peer closes, or the
  // bound passes. `closed` tells whether the peer closed.
  template <class Done>
  std::string readUntil(Done done, bool* closed = nullptr,
                        std::chrono::milliseconds bound = kBound) {
    // One deadline covers the whole wait, so a peer that trickles bytes cannot extend it.
    auto until = Clock::now() + bound;
    if (closed) *closed = false;
    // The predicate is tried before the first poll: a response left in `buf_` by an earlier read
    // is found without waiting on a socket that may have nothing more to deliver.
    while (!done(buf_)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll is not an end in itself; the loop goes round and the time
      // left decides.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero is an orderly close and a negative result an error such as a reset, which a peer
      // causes when it closes with unread input. Both count as closed.
      if (n <= 0) {
        if (closed) *closed = true;
        break;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    // A copy of everything buffered. Nothing is consumed here; `readResponse` is what removes
    // bytes.
    return buf_;
  }

  // One whole response (headers and Content-Length body, none for a HEAD),
  // taken off the buffer; empty when none arrived.
  std::string readResponse(bool head = false) {
    // The caller has to say that it sent a HEAD: the response states a length but carries no body,
    // so waiting for that many bytes would last until the bound.
    auto complete = [head](const std::string& b) {
      return responseLength(b, head) != std::string::npos;
    };
    readUntil(complete);
    // Measured again because `readUntil` also returns on a close or a timeout, with a partial
    // response or none.
    std::size_t n = responseLength(buf_, head);
    if (n == std::string::npos) return {};
    std::string out = buf_.substr(0, n);
    // Removes just this response, so the next of several pipelined ones stays at the front for the
    // next call.
    buf_.erase(0, n);
    return out;
  }

  // True when the server closes the connection (after whatever it sends).
  bool closedByServer() {
    // The predicate never holds, so only a close or the bound ends the read. False therefore means
    // the connection was still open after `kBound`.
    bool closed = false;
    readUntil([](const std::string&) { return false; }, &closed);
    return closed;
  }

 private:
  // Gives the size of the first response in `b`, or npos while it is incomplete. For "HTTP/1.1 200
  // OK", "Content-Length: 5" and "hello", the blank line is found at 34, so the result is 34 + 4 +
  // 5 = 43.
  static std::size_t responseLength(const std::string& b, bool head) {
    std::size_t end = b.find("\r\n\r\n");
    if (end == std::string::npos) return std::string::npos;
    std::size_t body = 0;
    std::size_t cl = b.find("Content-Length: ");
    // A match past `end` belongs to the body or to a later response and is ignored. 16 is the
    // length of "Content-Length: "; stoul stops at the line end. With no such header the response
    // ends at the blank line, which suits 100 and 204.
    if (cl != std::string::npos && cl < end && !head) body = std::stoul(b.substr(cl + 16));
    if (b.size() < end + 4 + body) return std::string::npos;
    return end + 4 + body;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

// An empty response gives an empty line, so a reply that never came shows up as a failed
// comparison.
std::string statusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string bodyOf(const std::string& response) {
  std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The value of header `name` in a response ("" when absent).
std::string headerOf(const std::string& response, const std::string& name) {
  // The search text starts with a line break and ends with ": ", so a longer name ending in `name`
  // does not match, nor does text in the body, which lies past `end`. The match is case-sensitive.
  std::size_t end = response.find("\r\n\r\n");
  std::size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos || at >= end) return {};
  // Skips the line break and the ": ", two characters each, besides the name. The last header
  // works too: its value ends at the first half of the blank line.
  at += name.size() + 4;
  return response.substr(at, response.find("\r\n", at) - at);
}

// Echoes what the server made of the request; "/block" waits until its
// request's context ends and reports that.
struct Fixture {
  // A promise can be set once and gives out its future once, so a test may send "/block" only once
  // per Fixture.
  std::promise<void> blockStarted;
  std::promise<Status> blockEnded;
  // Atomic because handlers run on several threads while the test reads it.
  std::atomic<int> handled{0};

  // The handler holds a pointer to this Fixture, which must outlive the server. The tests declare
  // the Fixture first, so that the server is destroyed before it.
  Handler handler() {
    return [this](const Request& req, Reply& reply) {
      // Counted before any branch, so "/block" and "/throw" count too, and a test that has read a
      // handler's reply already sees its request in the count.
      ++handled;
      if (req.path == "/block") {
        // Set before the wait, so that the test knows a thread is now occupied by this handler.
        blockStarted.set_value();
        req.ctx->wait();
        blockEnded.set_value(req.ctx->err());
        return;
      }
      if (req.path == "/throw") throw std::runtime_error("boom");
      reply.headers.set("Content-Type", "text/plain");
      // The value carries a line break on purpose: if it were written out as it stands, the client
      // would see a separate Set-Cookie line.
      reply.headers.set("X-Injected", "a\r\nSet-Cookie: evil=1");
      // With an empty query, body and user ID the echo still keeps its punctuation, so "GET /now"
      // gives "GET /now ? [] " with a trailing space that the expected strings must include.
      reply.write(req.method + " " + req.path + " ?" + req.rawQuery + " [" + req.body + "] " +
                  req.headers.get("x-tw-user-id"));
    };
  }
};

// Port 0 lets the kernel choose, so tests do not collide with each other or with a running
// service. The IPv4 loopback matches the default of Conn and needs no IPv6 on the machine.
HttpServerOptions testOptions() {
  HttpServerOptions o;
  o.address = "127.0.0.1";
  o.port = 0;
  o.workerThreads = 4;
  return o;
}

TEST(HttpServer, ServesKeepAliveAndPipelinedRequests) {
  Fixture f;
  HttpServer server(testOptions(), f.handler());
  ASSERT_TRUE(server.start().ok());
  Conn c(server.port());
  ASSERT_TRUE(c.ok());
  // The path reaches the handler percent-decoded, while the query stays raw: "%20" becomes a space
  // but "%2F" in the query remains as sent.
  c.send("GET /a%20b/%E5%AE%89?x=1&y=%2F HTTP/1.1\r\nHost: h\r\nX-TW-User-ID: u1\r\n\r\n");
  std::string r1 = c.readResponse();
  EXPECT_EQ(statusLine(r1), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(r1), "GET /a b/安 ?x=1&y=%2F [] u1");
  // Header text from a handler cannot add header lines of its own.
  EXPECT_EQ(r1.find("\r\nSet-Cookie"), std::string::npos) << r1;

  // Two requests in one write, one with a body, answered in order.
  c.send(
      "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string r2 = c.readResponse();
  EXPECT_EQ(bodyOf(r2), "POST /p ? [hello] ");
  // The echo would be "HEAD /h ? [] ", 13 characters, which is the length the header must state
  // although no body follows.
  std::string r3 = c.readResponse(/*head=*/true);
  EXPECT_EQ(statusLine(r3), "HTTP/1.1 200 OK");
  // HEAD: the length of the body it would have, and no body.
  EXPECT_NE(r3.find("Content-Length: 13\r\n"), std::string::npos) << r3;

  // A chunked body and "Connection: close".
  Conn d(server.port());
  // The handler must see the two chunks joined, 3 + 2 = 5 bytes, without their size lines.
  d.send(
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(bodyOf(d.readResponse()), "POST /c ? [abcde] ");
  EXPECT_TRUE(d.closedByServer());
}

TEST(HttpServer, ExpectContinueGetsTheGoAhead) {
  Fixture f;
  HttpServer server(testOptions(), f.handler());
  ASSERT_TRUE(server.start().ok());
  Conn c(server.port());
  // The three body bytes are held back until the interim reply arrives. A server that waited for
  // the body first would leave both sides waiting.
  c.send("PUT /e HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  std::string interim = c.readResponse();
  EXPECT_EQ(statusLine(interim), "HTTP/1.1 100 Continue");
  c.send("xyz");
  EXPECT_EQ(bodyOf(c.readResponse()), "PUT /e ? [xyz] ");
}

TEST(HttpServer, BlockedHandlerDelaysNobodyAndSeesTheClientLeave) {
  Fixture f;
  HttpServer server(testOptions(), f.handler());
  ASSERT_TRUE(server.start().ok());
  Conn blocked(server.port());
  blocked.send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  // Without this wait the second request could be answered before the first handler had begun to
  // block, and the test would prove nothing.
  ASSERT_EQ(f.blockStarted.get_future().wait_for(kBound), std::future_status::ready);

  Conn other(server.port());
  other.send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(statusLine(other.readResponse()), "HTTP/1.1 200 OK");

  // The client hangs up: the handler's context ends.
  auto ended = f.blockEnded.get_future();
  // The handler is blocked and writes nothing, so the server can learn of this only by watching
  // the socket while the handler runs.
  blocked.close();
  ASSERT_EQ(ended.wait_for(kBound), std::future_status::ready);
  // Canceled, as opposed to a context that ended for another reason such as a deadline.
  EXPECT_TRUE(ended.get().isCanceled());
}

TEST(HttpServer, RequestsThatNeverWaitAreAnsweredWithoutThePool) {
  Fixture f;
  HttpServerOptions o = testOptions();
  // With a single worker held by "/block", a reply to any other request can only have come from
  // outside the host pool.
  o.workerThreads = 1;
  o.laneOf = [](const Request& req) { return req.path != "/block" ? Lane::kInline : Lane::kHost; };
  HttpServer server(o, f.handler());
  ASSERT_TRUE(server.start().ok());
  // The pool's only worker waits.
  Conn blocked(server.port());
  blocked.send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(f.blockStarted.get_future().wait_for(kBound), std::future_status::ready);

  Conn other(server.port());
  other.send("GET /quick?a=1 HTTP/1.1\r\nHost: h\r\nX-TW-User-ID: u2\r\n\r\n");
  EXPECT_EQ(bodyOf(other.readResponse()), "GET /quick ?a=1 [] u2");
  // A handler that throws there gets the server's 500 as on the pool.
  other.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(statusLine(other.readResponse()), "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(other.closedByServer());

  auto ended = f.blockEnded.get_future();
  // Hanging up ends the request's context, and with it the handler that holds the only worker.
  blocked.close();
  ASSERT_EQ(ended.wait_for(kBound), std::future_status::ready);
}

TEST(HttpServer, ManyBlockedHandlersStillLeaveRoomForOthers) {
  Mutex mu;
  CondVar cv;
  int holding = 0;
  bool release = false;
  // Captures the locals by reference; they are declared before the server and so are destroyed
  // after it.
  Handler handler = [&](const Request& req, Reply& reply) {
    if (req.path == "/hold") {
      MutexLock lock(mu);
      ++holding;
      // Wakes the test thread, which waits below until all the handlers have arrived.
      cv.notifyAll();
      while (!release) cv.wait(mu);
    }
    reply.write("done");
  };
  HttpServerOptions o = testOptions();
  // The 4 workers of `testOptions` could never hold 40 handlers at once. 40 also stays below the
  // default `maxHostRequests` of 192, so none is turned away with 503.
  o.workerThreads = 256;
  HttpServer server(o, handler);
  ASSERT_TRUE(server.start().ok());
  constexpr int kHeld = 40;
  std::vector<Conn> held;
  for (int i = 0; i < kHeld; ++i) {
    held.emplace_back(server.port());
    held.back().send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  {
    MutexLock lock(mu);
    const auto until = Clock::now() + kBound;
    // The count is checked again after every wake-up, since each arriving handler notifies. The
    // loop also ends when `waitUntil` returns false; the assertion after it tells the two cases
    // apart.
    while (holding != kHeld && cv.waitUntil(mu, until)) {
    }
    ASSERT_EQ(holding, kHeld);
  }
  Conn other(server.port());
  other.send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(other.readResponse()), "done");
  {
    MutexLock lock(mu);
    // Changed under the mutex, so a handler that has just found it false is already waiting when
    // the notification comes and cannot miss it.
    release = true;
  }
  cv.notifyAll();
  for (auto& c : held) EXPECT_EQ(bodyOf(c.readResponse()), "done");
}

TEST(HttpServer, HandlerExceptionIs500AndTheServerLivesOn) {
  Fixture f;
  HttpServer server(testOptions(), f.handler());
  ASSERT_TRUE(server.start().ok());
  Conn c(server.port());
  c.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(statusLine(c.readResponse()), "HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(c.closedByServer());
  // A new connection is needed, because the server closes the one whose handler failed.
  Conn d(server.port());
  d.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(statusLine(d.readResponse()), "HTTP/1.1 200 OK");
}

TEST(HttpServer, IdleAndHalfSentConnectionsDoNotDelayOthers) {
  Fixture f;
  HttpServer server(testOptions(), f.handler());  // production deadlines: they all stay
  ASSERT_TRUE(server.start().ok());
  std::vector<Conn> crowd;
  // The three loops open 500 connections. Both ends live in this process, so each costs two
  // descriptors once accepted; keep that in mind before raising the counts.
  for (int i = 0; i < 200; ++i) crowd.emplace_back(server.port());  // connect, say nothing
  for (int i = 0; i < 200; ++i) {
    crowd.emplace_back(server.port());
    // Stops inside a header line, so the request stays in the header phase.
    crowd.back().send("GET /slow HTTP/1.1\r\nHost: h\r\nX-Half: ");
  }
  for (int i = 0; i < 100; ++i) {
    crowd.emplace_back(server.port());
    // Complete headers but 3 of 100 body bytes, so this one is stuck in the body phase.
    crowd.back().send("POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc");
  }
  for (const auto& c : crowd) ASSERT_TRUE(c.ok());

  for (int i = 0; i < 3; ++i) {
    Conn c(server.port());
    c.send("GET /now HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(bodyOf(c.readResponse()), "GET /now ? [] ");
  }
  // Just the three "/now" requests: a request that is not complete must not reach the handler.
  EXPECT_EQ(f.handled.load(), 3);
}

TEST(HttpServer, UnfinishedRequestsAreDroppedAfterTheirDeadline) {
  Fixture f;
  HttpServerOptions o = testOptions();
  // The defaults of 30, 60 and 120 seconds all exceed the 20 seconds of `kBound`, so without these
  // short values `closedByServer` would give up first.
  o.headerDeadline = 200ms;
  o.bodyDeadline = 200ms;
  o.idleKeepAlive = 200ms;
  HttpServer server(o, f.handler());
  ASSERT_TRUE(server.start().ok());

  Conn silent(server.port());
  Conn halfHeader(server.port());
  halfHeader.send("GET / HTTP/1.1\r\nHost: h\r\n");
  Conn halfBody(server.port());
  halfBody.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345");
  Conn idle(server.port());
  // This client is served in full and then says nothing more, which leaves `idleKeepAlive` to end
  // its connection.
  idle.send("GET /once HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(statusLine(idle.readResponse()), "HTTP/1.1 200 OK");

  EXPECT_TRUE(silent.closedByServer());
  EXPECT_TRUE(halfHeader.closedByServer());
  EXPECT_TRUE(halfBody.closedByServer());
  EXPECT_TRUE(idle.closedByServer());
  // Only "/once" was a complete request.
  EXPECT_EQ(f.handled.load(), 1);
}

TEST(HttpServer, OversizedBodyIsRefusedWithoutReadingIt) {
  Fixture f;
  HttpServerOptions o = testOptions();
  o.bodyLimit = 64 * 1024;
  HttpServer server(o, f.handler());
  ASSERT_TRUE(server.start().ok());

  // A stated length above the cap: refused before a byte of the body is sent.
  Conn stated(server.port());
  // States 1 GiB against a cap of 64 KiB. As no body follows, a server that tried to read it
  // before refusing would not answer in time.
  stated.send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n\r\n");
  EXPECT_EQ(statusLine(stated.readResponse()), "HTTP/1.1 413 Payload Too Large");
  EXPECT_TRUE(stated.closedByServer());

  // The same while the client is already sending.
  Conn sending(server.port());
  // The 32 KiB sent are themselves below the cap, so the refusal must come from the stated length
  // and not from counting bytes.
  sending.send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 1073741824\r\n\r\n" +
               std::string(32 * 1024, 'x'));
  EXPECT_EQ(statusLine(sending.readResponse()), "HTTP/1.1 413 Payload Too Large");

  // A chunked body that passes the cap while it is read.
  Conn chunked(server.port());
  chunked.send("POST /big HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  // The size line is hexadecimal: 4000 is 16,384 bytes. Four chunks make exactly the cap of 65,536
  // and the fifth passes it, at 81,920. No final zero chunk is sent, so the refusal cannot wait
  // for the end of the body.
  std::string chunk = "4000\r\n" + std::string(0x4000, 'y') + "\r\n";
  for (int i = 0; i < 5; ++i) chunked.send(chunk);
  EXPECT_EQ(statusLine(chunked.readResponse()), "HTTP/1.1 413 Payload Too Large");
  EXPECT_TRUE(chunked.closedByServer());

  // Exactly at the cap is fine.
  Conn atCap(server.port());
  atCap.send("POST /cap HTTP/1.1\r\nHost: h\r\nContent-Length: 65536\r\n\r\n" +
             std::string(65536, 'z'));
  EXPECT_EQ(statusLine(atCap.readResponse()), "HTTP/1.1 200 OK");
  EXPECT_EQ(f.handled.load(), 1);
}

TEST(HttpServer, HostileBytesAreRefusedOrServedButNeverCrash) {
  Fixture f;
  HttpServerOptions o = testOptions();
  o.headerLimit = 8 * 1024;
  HttpServer server(o, f.handler());
  ASSERT_TRUE(server.start().ok());
  // Requests with a NUL byte use the `s` suffix: built from a plain literal, the string would end
  // at the NUL and the test would send something else.
  struct Case {
    std::string request, status;
  } cases[] = {
      {"GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Nul: a\0b\r\n\r\n"s, "HTTP/1.1 400 Bad Request"},
      {"GET /\0 HTTP/1.1\r\nHost: h\r\n\r\n"s, "HTTP/1.1 400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s, "HTTP/1.1 400 Bad Request"},  // TLS
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // Raw non-UTF-8 bytes in the path and a header value are taken as sent.
      {"GET /\xff\xfe?q=\xc3 HTTP/1.1\r\nHost: h\r\nX-TW-User-ID: \xff\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET http://h/abs?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  // One connection per case, since a refusal ends the connection and would spoil the next case.
  for (const auto& c : cases) {
    Conn conn(server.port());
    conn.send(c.request);
    std::string response = conn.readResponse();
    EXPECT_EQ(statusLine(response), c.status) << c.request.substr(0, 60);
  }
  Conn after(server.port());
  after.send("GET /still HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(after.readResponse()), "GET /still ? [] ");
}

// Framing as RFC 9112 asks: a request whose body framing a gateway could
// read otherwise, without exactly one Host on HTTP/1.1, with a folded line,
// or with a header block over the limit in bytes is refused and the
// connection closed, so nothing after it is served as a request of its own.
TEST(HttpServer, FramingIsReadAsRFC9112Asks) {
  Fixture f;
  HttpServer server(testOptions(), f.handler());  // header limit 16 KiB
  ASSERT_TRUE(server.start().ok());
  // Appended behind a doubtful request. A server that misjudged where that request ends could take
  // these bytes for a second one and call the handler.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string manyLines;
  // Each line is 8 bytes, so this makes 160,000 bytes, far over the 16,384 allowed, although no
  // single line is long.
  for (int i = 0; i < 20000; ++i) manyLines += "X-a: b\r\n";
  std::string nearLimit;
  // 1,500 lines of 8 bytes stay under the limit even with the request line and Host added, so many
  // short lines alone are no reason to refuse.
  for (int i = 0; i < 1500; ++i) nearLimit += "X-a: b\r\n";  // 12,000 bytes
  struct Case {
    const char* what;
    std::string request;
    std::string status;  // what the first reply says
    bool served;         // the handler saw the request
  } cases[] = {
      {"an unknown coding beside a length",
       "POST /te HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "xchunked\r\nContent-Length: 5\r\n\r\nhello" +
           smuggled,
       "HTTP/1.1 501 Not Implemented", false},
      {"chunked, then identity",
       "POST /te HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, "
       "identity\r\nContent-Length: 5\r\n\r\nhello" +
           smuggled,
       "HTTP/1.1 501 Not Implemented", false},
      {"known codings but not chunked alone",
       "POST /te HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "gzip, chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400 Bad Request", false},
      {"chunked beside a length",
       "POST /te HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" +
           smuggled,
       "HTTP/1.1 400 Bad Request", false},
      {"chunked alone",
       "POST /te HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", true},
      {"no Host on HTTP/1.1", "GET /nohost HTTP/1.1\r\nX-a: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       false},
      {"no Host on HTTP/1.0", "GET /old HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", true},
      {"two Hosts", "GET /two HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       false},
      {"an obs-fold line", "GET /fold HTTP/1.1\r\nHost: h\r\nX-a: b\r\n c\r\n\r\n",
       "HTTP/1.1 400 Bad Request", false},
      {"20,000 short lines", "GET /lines HTTP/1.1\r\nHost: h\r\n" + manyLines + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", false},
      {"12,000 bytes of lines", "GET /near HTTP/1.1\r\nHost: h\r\n" + nearLimit + "\r\n",
       "HTTP/1.1 200 OK", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The count runs on across the cases, so each one compares the difference.
    const int before = f.handled.load();
    Conn conn(server.port());
    conn.send(c.request);
    const std::string response = conn.readResponse();
    EXPECT_EQ(statusLine(response), c.status);
    EXPECT_EQ(f.handled.load() - before, c.served ? 1 : 0);
    if (!c.served) {
      // The close matters as much as the status: on a connection kept open, the bytes after the
      // refused request would be read as the next one.
      EXPECT_TRUE(conn.closedByServer());
    }
  }
  // The table checks only the status of a chunked request; this checks that its body arrives
  // decoded.
  EXPECT_EQ(bodyOf([&] {
              Conn c(server.port());
              c.send(
                  "POST /te HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n0\r\n\r\n");
              return c.readResponse();
            }()),
            "POST /te ? [abc] ");
}

// A client that holds idle connections cannot take the last descriptor:
// beyond the budget the connection idle the longest is closed to make room.
TEST(HttpServer, TheOldestIdleConnectionMakesRoomBeyondTheBudget) {
  Fixture f;
  HttpServerOptions o = testOptions();
  o.maxConnections = 4;
  HttpServer server(o, f.handler());
  ASSERT_TRUE(server.start().ok());
  std::vector<Conn> idle;
  for (int i = 0; i < 4; ++i) {
    idle.emplace_back(server.port());
    idle.back().send("GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
    // Reading each reply before opening the next connection fixes the order in which they fall
    // idle, so `idle[0]` is certain to be the oldest.
    ASSERT_EQ(statusLine(idle.back().readResponse()), "HTTP/1.1 200 OK");
  }
  Conn fifth(server.port());
  fifth.send("GET /fifth HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(fifth.readResponse()), "GET /fifth ? [] ");
  // The fifth connection exceeds the budget of 4, and the one idle the longest has to give way,
  // not the newcomer.
  EXPECT_TRUE(idle[0].closedByServer());
  // The others still serve.
  idle[3].send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(bodyOf(idle[3].readResponse()), "GET /again ? [] ");
}

TEST(HttpServer, OwnRepliesAreJSONWithTheHeadersOfEveryOtherReply) {
  Fixture f;
  HttpServerOptions o = testOptions();
  o.headerLimit = 8 * 1024;
  o.bodyLimit = 64 * 1024;
  // Server-made replies never pass through the wrapped handler, so they need this hook to get the
  // same headers. The loop below expects one set of headers whichever way a reply arose.
  o.decorateRefusal = modelAPIRefusal;
  HttpServer server(o, modelAPICORS(f.handler()));
  ASSERT_TRUE(server.start().ok());
  // Placed ahead of the faulty header in each request, so that Origin is already parsed when the
  // fault is met. A NUL in the request target fails before any header is read, hence `originSeen`
  // is false there.
  const std::string site = "Host: app.box.example\r\nOrigin: https://ai.box.example\r\n";
  const std::string badRequest = "{\"error\":\"请求格式无效\"}\n";
  struct Case {
    std::string request, status;
    bool originSeen;  // whether the Origin header could be read at all
    std::string body;
  } cases[] = {
      {"GET / HTTP/1.1\r\n" + site + "X-Nul: a\0b\r\n\r\n"s, "HTTP/1.1 400 Bad Request", true,
       badRequest},
      {"GET /%zz HTTP/1.1\r\n" + site + "\r\n", "HTTP/1.1 400 Bad Request", true, badRequest},
      {"GET /\0 HTTP/1.1\r\n"s + site + "\r\n", "HTTP/1.1 400 Bad Request", false, badRequest},
      {"POST /big HTTP/1.1\r\n" + site + "Content-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large", true, "{\"error\":\"请求体过大\"}\n"},
      {"GET / HTTP/1.1\r\n" + site + "X-Big: " + std::string(20000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", true, "{\"error\":\"请求头过大\"}\n"},
      {"GET /throw HTTP/1.1\r\n" + site + "\r\n", "HTTP/1.1 500 Internal Server Error", true,
       "{\"error\":\"服务内部错误\"}\n"},
      // A preflight needs no path: answered even where the path is broken.
      {"OPTIONS /%zz HTTP/1.1\r\n" + site + "\r\n", "HTTP/1.1 204 No Content", true, ""},
  };
  for (const auto& c : cases) {
    Conn conn(server.port());
    conn.send(c.request);
    std::string response = conn.readResponse();
    SCOPED_TRACE(c.request.substr(0, 40));
    EXPECT_EQ(statusLine(response), c.status);
    EXPECT_EQ(bodyOf(response), c.body);
    // The 204 has no body and so must carry no Content-Type either.
    EXPECT_EQ(headerOf(response, "Content-Type"),
              c.body.empty() ? "" : "application/json; charset=utf-8");
    EXPECT_EQ(headerOf(response, "Cache-Control"), "no-store") << response;
    EXPECT_EQ(headerOf(response, "Access-Control-Allow-Methods"),
              "GET, POST, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(headerOf(response, "Access-Control-Allow-Origin"),
              c.originSeen ? "https://ai.box.example" : "");
    // Holds for the preflight as well: it is answered in place of a refusal, and the connection
    // still closes.
    EXPECT_TRUE(conn.closedByServer());
  }
  EXPECT_EQ(f.handled.load(), 1);  // only /throw reached the handler
}

// Whether this machine can use the IPv6 loopback at all.
bool haveIPv6Loopback() {
  // A kernel may offer IPv6 sockets while the loopback address is not configured, so creating one
  // is not enough and a bind is tried too.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // The port is zero from the initialisation, so any free port will do and a port in use cannot
  // make the bind fail.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(HttpServer, EveryInterfaceServesIPv4AndIPv6Loopback) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Fixture f;
  HttpServerOptions o = testOptions();
  // Read from a fresh options object, so the test follows the default if it ever changes.
  o.address = HttpServerOptions{}.address;  // the default: every interface
  HttpServer server(o, f.handler());
  ASSERT_TRUE(server.start().ok());
  // Both families are tried on the same port number of the same server.
  for (const char* ip : {"127.0.0.1", "::1"}) {
    Conn c(server.port(), ip);
    ASSERT_TRUE(c.ok()) << ip;
    c.send("GET /both HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(bodyOf(c.readResponse()), "GET /both ? [] ") << ip;
  }
}

// One event loop per CPU the process may run on, up to the cap.
TEST(HttpServer, RunsOneLoopPerCPUItMayUse) {
  Fixture f;
  cpu_set_t all;
  // Keeps the current mask, both to pick a permitted CPU from it and to restore it afterwards.
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU that is allowed, not CPU 0, which a container may exclude; asking for only
  // a forbidden CPU fails.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // The server is never started: the loop count is already settled by construction. EXPECT rather
  // than ASSERT lets the test go on to restore the mask if this fails.
  EXPECT_EQ(HttpServer(testOptions(), f.handler()).loopCount(), 1);
  // Needed for the next check and for later tests in the same process, which would otherwise stay
  // on one CPU.
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  // With 4 usable CPUs this expects 4 loops, with 64 it expects the cap of 8.
  EXPECT_EQ(HttpServer(testOptions(), f.handler()).loopCount(),
            std::min(CPU_COUNT(&all), kMaxIoThreads));
  HttpServerOptions three = testOptions();
  // A count set by the owner is used as given, whatever the number of CPUs.
  three.ioThreads = 3;
  EXPECT_EQ(HttpServer(three, f.handler()).loopCount(), 3);
}

TEST(HttpServer, StartReportsABusyPort) {
  Fixture f;
  HttpServer first(testOptions(), f.handler());
  ASSERT_TRUE(first.start().ok());
  HttpServerOptions o = testOptions();
  // `first` is still listening on this port, so the second bind is bound to fail without relying
  // on a fixed number.
  o.port = first.port();
  HttpServer second(o, f.handler());
  Status s = second.start();
  EXPECT_FALSE(s.ok());
  // The text must name the step that failed, so that an operator can tell a busy port from other
  // start-up errors.
  EXPECT_NE(s.message().find("bind"), std::string::npos) << s.message();
}

}  // namespace
}  // namespace loomcore

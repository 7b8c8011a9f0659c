// The gateway over real TLS on loopback, in front of a fake service (the
// service's own cross-origin rules around a handler that records what it
// got), driven with libcurl trusting the written certificate and resolving
// ai.D and app.D to 127.0.0.1. The fake's handler runs on its server's
// worker threads; the tests read what it recorded under its lock.
#include "sim/gateway.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http_server.h"
#include "core/router.h"

namespace loomcore::sim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Exercises a running gateway over HTTPS from the client's side and from behind it. The fixture
// starts a recording HTTP server, then a gateway whose service and simulator addresses both point
// at it, with site files in a temporary folder. A test sends a request with call() and judges the
// Answer, then reads lastSeen() to learn what was passed on. The server threads and the test
// thread share seen_ and released, guarded by mu_. Both url() and call() build on port_, so
// assigning it moves later requests to another gateway.
constexpr const char* kDomain = "tidewell.test";

// The outcome of one request. When the exchange fails, code tells why, and status stays 0 if no
// answer arrived, so tests that depend on the connection check code first.
struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};

// libcurl hands over the body in pieces that are not NUL-terminated, so the length must come from
// size * n. Returning any other count would make libcurl abort the transfer.
std::size_t appendBody(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// libcurl calls this once for each header line. The status line and the blank line that ends the
// headers hold no colon and are passed over, but their length is still returned, since a shorter
// count aborts the transfer. "Content-Type: image/png\r\n" is stored as "content-type" and
// "image/png".
std::size_t addHeader(char* p, std::size_t size, std::size_t n, void* out) {
  std::string line(p, size * n);
  std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    static_cast<Answer*>(out)->headers.emplace(name, value);
  }
  return size * n;
}

// What the fake service received.
struct Seen {
  std::string method, target, host, body;
  std::vector<std::string> userIDs;  // every X-TW-User-ID value
};

// The members from mu_ down are declared after upstream_ and so are destroyed before it, while the
// server's handlers use them. That is why TearDown stops the servers explicitly instead of leaving
// it to the destructors.
class GatewayTest : public ::testing::Test {
 protected:
  // The order matters: the fake must be started before its port is known, and the gateway's
  // options need that port. The certificate is written to disk as well as given to the gateway,
  // because call() reads it from there as its trust anchor.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "gateway_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so root_ is taken from the buffer after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Placed beside site/, not in it, so a request that climbed out of the site folder would find
    // a real file and show its text.
    write("secret.txt", "the secret");
    for (auto [name, text] :
         std::vector<std::pair<std::string, std::string>>{{"index.html", "<h1>store</h1>"},
                                                          {"app.js", "export {};"},
                                                          {"style.css", "body{}"},
                                                          {"strings.json", "{}"},
                                                          {"logo.svg", "<svg/>"},
                                                          {"logo.png", "\x89PNG"},
                                                          {"sub/index.html", "<p>sub</p>"}}) {
      write("site/" + name, text);
    }

    HttpServerOptions so;
    so.address = "127.0.0.1";
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; port() tells
    // which one after start().
    so.port = 0;
    Handler cors = modelAPICORS([this](const Request& req, Reply& reply) {
      if (req.path == "/slow") {
        std::unique_lock lock(mu_);
        // The gateway gives up after 2 s, well before this wait ends by itself. TearDown sets
        // released so that the worker does not sit out the 20 s.
        released_.wait_for(lock, 20s, [this] { return released; });
      }
      reply.headers.set("X-Upstream", "fake");
      reply.headers.set("Content-Type", "application/json");
      // 201 marks an answer as coming from this handler: the gateway's own pages answer 200, and a
      // preflight is answered 204 before it gets here.
      reply.writeHeader(201);
      reply.write(R"({"from":"service"})");
    });
    // Recording wraps the cross-origin layer from outside, so preflights that the layer answers
    // itself are recorded too.
    upstream_ = std::make_unique<HttpServer>(so, [this, cors](const Request& req, Reply& reply) {
      Seen s{req.method, req.target, req.headers.get("Host"), req.body, {}};
      for (const auto& [name, value] : req.headers.all()) {
        // Header names are compared without regard to case, and each match is kept, so a forged
        // value passed along beside the gateway's own would show up as a second entry.
        if (strcasecmp(name.c_str(), "X-TW-User-ID") == 0) s.userIDs.push_back(value);
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      cors(req, reply);
    });
    ASSERT_TRUE(upstream_->start().ok());
    const std::string upstreamURL = "http://127.0.0.1:" + std::to_string(upstream_->port());

    auto cert = makeGatewayCertificate(kDomain);
    ASSERT_TRUE(cert.ok()) << cert.status().message();
    ASSERT_TRUE(writeGatewayCertificate(*cert, (root_ / "cert").string()).ok());
    GatewayOptions go;
    go.listenPort = 0;
    go.serviceURL = upstreamURL;
    go.simURL = upstreamURL;
    go.siteDir = (root_ / "site").string();
    go.certificate = *cert;
    // Short, so the /slow test ends quickly, yet ample for a loopback exchange.
    go.upstreamLimit = 2s;
    gateway_ = std::make_unique<Gateway>(go);
    ASSERT_TRUE(gateway_->start().ok());
    port_ = std::to_string(gateway_->port());
  }

  // Also runs when SetUp stopped at a failed assertion, hence the null checks. Waiting handlers
  // are released before the servers are stopped, and the gateway goes before the server it
  // forwards to.
  void TearDown() override {
    {
      // Changing the flag under the lock keeps the wake-up from falling between a handler's check
      // of it and its going to sleep.
      std::lock_guard lock(mu_);
      released = true;
    }
    released_.notify_all();
    if (gateway_) gateway_->stop();
    if (upstream_) upstream_->stop();
    fs::remove_all(root_);
  }

  void write(const std::string& name, const std::string& text) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name, std::ios::binary) << text;
  }

  std::string url(const std::string& host, const std::string& target) const {
    return "https://" + host + "." + kDomain + ":" + port_ + target;
  }

  // One request through TLS, trusting only the gateway's written
  // certificate; paths are sent as they are, dots included.
  Answer call(const std::string& method, const std::string& u,
              const std::vector<std::string>& headers = {}, const std::string& body = "") {
    Answer a;
    CURL* h = curl_easy_init();
    curl_slist* resolve = nullptr;
    // Maps the names to loopback without DNS, while the certificate check still sees the real host
    // name. "other" is listed so that a host the gateway does not serve still reaches it. An entry
    // holds for one port, so the list is built from port_ on each call.
    for (const char* host : {"ai", "app", "other"}) {
      resolve = curl_slist_append(
          resolve, (std::string(host) + "." + kDomain + ":" + port_ + ":127.0.0.1").c_str());
    }
    curl_slist* fields = nullptr;
    for (const std::string& f : headers) fields = curl_slist_append(fields, f.c_str());
    // Read again for each call, so rewriting the file changes whom the next call trusts.
    const std::string ca = (root_ / "cert" / "gateway.crt").string();
    curl_easy_setopt(h, CURLOPT_URL, u.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    // Clears libcurl's default certificate folder, leaving CAINFO as the one source of trust.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    // Without this libcurl would resolve "/../secret.txt" to "/secret.txt" itself, and the
    // traversal cases would never reach the gateway's check.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // CUSTOMREQUEST changes just the method word. For HEAD libcurl must also be told that no body
    // follows, or it would wait for the bytes Content-Length announces.
    if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!body.empty()) {
      // libcurl keeps the pointer without copying, so body has to outlive curl_easy_perform, which
      // it does as the caller's argument.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, fields);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, addHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
    // Far above the gateway's 2 s upstream limit, so a stalled upstream shows as the gateway's 504
    // and not as a client timeout.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    a.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    // The lists are freed after the transfer, because libcurl refers to them while it runs.
    curl_slist_free_all(fields);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(h);
    return a;
  }

  // Returns a copy taken under the lock. A request the gateway answers itself adds nothing, so
  // this then still gives the one before it, or an empty Seen if there was none.
  Seen lastSeen() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

  fs::path root_;
  std::string port_;
  std::unique_ptr<HttpServer> upstream_;
  std::unique_ptr<Gateway> gateway_;
  std::mutex mu_;
  std::condition_variable released_;
  bool released = false;
  std::vector<Seen> seen_;
};

TEST_F(GatewayTest, AppRequestsReachTheServiceAsTheSignedInUser) {
  const std::string origin = "https://ai.tidewell.test:" + port_;
  Answer a =
      call("POST", url("app", "/api/v1/deployments?x=1"),
           {"Origin: " + origin, "X-TW-User-ID: u-mallory", "Content-Type: application/json"},
           R"({"serialNumbers":[]})");
  ASSERT_EQ(a.code, CURLE_OK) << curl_easy_strerror(a.code);  // the certificate names app.D
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, R"({"from":"service"})");
  EXPECT_EQ(a.header("x-upstream"), "fake");
  EXPECT_EQ(a.header("access-control-allow-origin"), origin);
  EXPECT_EQ(a.header("access-control-allow-credentials"), "true");
  Seen s = lastSeen();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, "/api/v1/deployments?x=1");
  // The client's Host goes through with its port, unlike on the /_sim path, where the upstream's
  // own address is sent.
  EXPECT_EQ(s.host, "app.tidewell.test:" + port_);
  EXPECT_EQ(s.body, R"({"serialNumbers":[]})");
  EXPECT_EQ(s.userIDs, std::vector<std::string>{"u-alice"});  // the default, not the forged one

  // The cookie names the user; an empty one (signed out) sends none.
  call("GET", url("app", "/api/v1/devices"), {"Cookie: a=1; tw_user=u-bob"});
  // signedInUser passes over "a=1", trims the space before tw_user and finds u-bob. In the next
  // call the empty value matches no demo user, so the result is nobody, not the default, and the
  // header the client sent must vanish as well.
  EXPECT_EQ(lastSeen().userIDs, std::vector<std::string>{"u-bob"});
  call("GET", url("app", "/api/v1/devices"), {"Cookie: tw_user=", "X-TW-User-ID: u-bob"});
  EXPECT_EQ(lastSeen().userIDs, std::vector<std::string>{});
}

TEST_F(GatewayTest, PreflightGoesOnWithoutUserAndIsLogged) {
  const std::string origin = "https://ai.tidewell.test:" + port_;
  // Takes a sequence number before the clear, which gives the later check that numbering does not
  // restart something to detect.
  ASSERT_EQ(call("GET", url("ai", "/")).status, 200);
  EXPECT_EQ(call("DELETE", url("ai", "/_gateway/log")).status, 204);
  Answer a = call("OPTIONS", url("app", "/api/v1/deployments"),
                  {"Origin: " + origin, "Access-Control-Request-Method: POST",
                   "Access-Control-Request-Headers: content-type", "X-TW-User-ID: u-bob"});
  ASSERT_EQ(a.code, CURLE_OK) << curl_easy_strerror(a.code);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.header("access-control-allow-origin"), origin);
  EXPECT_EQ(lastSeen().method, "OPTIONS");
  EXPECT_EQ(lastSeen().userIDs, std::vector<std::string>{});
  call("GET", url("app", "/api/v1/health"));  // no origin: no allowed origin either

  Answer log = call("GET", url("ai", "/_gateway/log"));
  ASSERT_EQ(log.status, 200);
  json entries = json::parse(log.body)["entries"];
  // The preflight and the health request make two; neither the DELETE nor the GET on the log
  // itself is counted.
  ASSERT_EQ(entries.size(), 2u) << log.body;
  EXPECT_GT(entries[0]["seq"].get<int>(), 1);  // numbers go on across a clear
  // The exact number is of no interest, and without it each entry can be compared whole, so an
  // extra or missing field fails too.
  entries[0].erase("seq");
  entries[1].erase("seq");
  // The user is null although the request carried u-bob in its header: the log shows the user the
  // gateway decided on, not the client's claim.
  EXPECT_EQ(entries[0], json({{"host", "app.tidewell.test"},
                              {"method", "OPTIONS"},
                              {"path", "/api/v1/deployments"},
                              {"origin", origin},
                              {"user", nullptr},
                              {"status", 204},
                              {"acao", origin}}));
  EXPECT_EQ(entries[1], json({{"host", "app.tidewell.test"},
                              {"method", "GET"},
                              {"path", "/api/v1/health"},
                              {"origin", nullptr},
                              {"user", "u-alice"},
                              {"status", 201},
                              {"acao", nullptr}}));
}

TEST_F(GatewayTest, SignInSetsTheCookieForTheWholeDomain) {
  Answer users = call("GET", url("ai", "/_gateway/users"));
  ASSERT_EQ(users.code, CURLE_OK) << curl_easy_strerror(users.code);  // the certificate names ai.D
  // Comparing parsed JSON leaves key order and spacing free, while the order within the users
  // array still counts.
  EXPECT_EQ(json::parse(users.body), json::parse(R"({"current": "u-alice", "users": [
      {"id": "u-alice", "name": "Alice"}, {"id": "u-bob", "name": "Bob"}]})"));

  Answer bob = call("POST", url("ai", "/_gateway/signin"), {}, R"({"user":"u-bob"})");
  EXPECT_EQ(bob.status, 200);
  EXPECT_EQ(json::parse(bob.body), json::parse(R"({"current": "u-bob"})"));
  EXPECT_EQ(bob.header("set-cookie"),
            "tw_user=u-bob; Domain=tidewell.test; Path=/; Secure; HttpOnly; SameSite=Lax");
  EXPECT_EQ(
      json::parse(
          call("GET", url("ai", "/_gateway/users"), {"Cookie: tw_user=u-bob"}).body)["current"],
      "u-bob");

  // An explicit null signs out by setting an empty cookie. Deleting the cookie would not do, since
  // a request without one counts as the default user, u-alice.
  Answer out = call("POST", url("ai", "/_gateway/signin"), {}, R"({"user":null})");
  EXPECT_EQ(out.header("set-cookie"),
            "tw_user=; Domain=tidewell.test; Path=/; Secure; HttpOnly; SameSite=Lax");
  EXPECT_EQ(
      json::parse(call("GET", url("ai", "/_gateway/users"), {"Cookie: tw_user="}).body)["current"],
      nullptr);

  // An unknown user, a value of the wrong type, text that is not JSON and a missing key. The last
  // differs from null: leaving "user" out is an error, not a sign-out.
  for (const char* body : {R"({"user":"u-carol"})", R"({"user":7})", "not json", "{}"}) {
    Answer bad = call("POST", url("ai", "/_gateway/signin"), {}, body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.header("set-cookie"), "<none>") << body;
  }
}

TEST_F(GatewayTest, StaticFilesKeepToTheSiteFolder) {
  struct Case {
    const char* target;
    long status;
    const char* type;  // nullptr: not checked
    const char* body;
  };
  // The 400 cases spell the way out differently. "/sub/..%2f..%2fsecret.txt" splits at its plain
  // slashes first, giving "sub" and a segment that decodes to "../../secret.txt"; the slash inside
  // that segment gets it refused. "%5c" does the same with a backslash. A harmless path with no
  // file behind it is a 404 instead.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<h1>store</h1>"},
      {"/index.html?lang=en", 200, "text/html; charset=utf-8", "<h1>store</h1>"},
      {"/app.js", 200, "text/javascript; charset=utf-8", "export {};"},
      {"/style.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/strings.json", 200, "application/json; charset=utf-8", "{}"},
      {"/logo.svg", 200, "image/svg+xml", "<svg/>"},
      {"/logo.png", 200, "image/png", "\x89PNG"},
      {"/sub/", 200, "text/html; charset=utf-8", "<p>sub</p>"},
      {"/missing.js", 404, nullptr, nullptr},
      {"/../secret.txt", 400, nullptr, nullptr},
      {"/%2e%2e/secret.txt", 400, nullptr, nullptr},
      {"/sub/..%2f..%2fsecret.txt", 400, nullptr, nullptr},
      {"/sub/%2E%2E/%2e%2E/secret.txt", 400, nullptr, nullptr},
      {"/sub/%5c..%5csecret.txt", 400, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    Answer a = call("GET", url("ai", c.target));
    EXPECT_EQ(a.status, c.status) << c.target;
    // Checked whatever the status, so an error answer that carried the file's text would fail as
    // well.
    EXPECT_NE(a.body, "the secret") << c.target;
    if (c.type != nullptr) {
      EXPECT_EQ(a.header("content-type"), c.type) << c.target;
    }
    if (c.body != nullptr) {
      EXPECT_EQ(a.body, c.body) << c.target;
    }
    EXPECT_EQ(a.header("cache-control"), "no-store") << c.target;
  }
  // A folder named without its trailing slash is redirected, keeping the query, so that relative
  // links in its index.html resolve below /sub/ and not beside it.
  Answer folder = call("GET", url("ai", "/sub?x=1"));
  EXPECT_EQ(folder.status, 301);
  EXPECT_EQ(folder.header("location"), "/sub/?x=1");
  Answer head = call("HEAD", url("ai", "/app.js"));
  EXPECT_EQ(head.status, 200);
  // app.js holds "export {};", 10 bytes: HEAD states the length GET would send.
  EXPECT_EQ(head.header("content-length"), "10");
  EXPECT_EQ(call("POST", url("ai", "/app.js"), {}, "x").status, 405);
}

TEST_F(GatewayTest, HostsAndUpstreamsTheGatewayAnswersForItself) {
  // 421 is Misdirected Request: the connection is fine, but this host name is not served here.
  EXPECT_EQ(call("GET", url("other", "/")).status, 421);
  EXPECT_EQ(call("GET", url("ai", "/_gateway/nothing")).status, 404);

  // The simulator's control API, same-origin with the page, without a user.
  Answer sim = call("GET", url("ai", "/_sim/faults?endpoint=devices"), {"X-TW-User-ID: u-bob"});
  EXPECT_EQ(sim.status, 201);
  Seen s = lastSeen();
  EXPECT_EQ(s.target, "/_sim/faults?endpoint=devices");
  EXPECT_EQ(s.host, "127.0.0.1:" + std::to_string(upstream_->port()));
  EXPECT_EQ(s.userIDs, std::vector<std::string>{});

  // The handler holds the request until TearDown, so the 2 s upstream limit runs out first.
  Answer slow = call("GET", url("app", "/slow"));
  EXPECT_EQ(slow.status, 504);
  EXPECT_TRUE(json::parse(slow.body).contains("error")) << slow.body;

  // A gateway with its service down and no simulator behind it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // Binding to port 0 made the system choose a free port, and this reads it back. Nothing ever
  // listens on it, so a connection there is refused at once instead of timing out, giving 502 and
  // not 504.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);  // nobody listens there now
  // simURL is left unset, which turns /_sim into a 404 at the end, while the set but unreachable
  // serviceURL gives a 502.
  GatewayOptions go;
  go.listenPort = 0;
  go.serviceURL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  go.siteDir = (root_ / "site").string();
  auto cert = makeGatewayCertificate(kDomain);
  ASSERT_TRUE(cert.ok());
  go.certificate = *cert;
  Gateway down(go);
  ASSERT_TRUE(down.start().ok());
  // From here on url() and call() address the second gateway.
  port_ = std::to_string(down.port());
  // Trusting the first gateway's certificate fails: every start makes its own.
  EXPECT_EQ(call("GET", url("app", "/api/v1/health")).code, CURLE_PEER_FAILED_VERIFICATION);
  // Overwrites the file call() trusts, so the same request now gets past the TLS handshake.
  ASSERT_TRUE(writeGatewayCertificate(*cert, (root_ / "cert").string()).ok());
  Answer a = call("GET", url("app", "/api/v1/health"));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.header("content-type"), "application/json; charset=utf-8");
  EXPECT_TRUE(json::parse(a.body).contains("error")) << a.body;
  EXPECT_EQ(call("GET", url("ai", "/_sim/faults")).status, 404);
}

}  // namespace
}  // namespace loomcore::sim

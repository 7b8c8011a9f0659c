// The gateway's listener, its TLS connections and the routing of each
// request by host. Every coroutine of a connection runs on that connection's
// strand; the only state shared between connections is the request log
// (locked inside) and the options (read-only once started).
#include "sim/gateway.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/text.h"
#include "sim/gateway_site.h"
#include "sim/gateway_upstream.h"
#include "sim/gateway_users.h"

namespace loomcore::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::awaitable;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// Ends TLS for the clients and answers or forwards each request according to its Host. start
// prepares the upstreams, the certificate and the listener and then launches the I/O threads;
// acceptLoop spawns a session per connection, and the session reads requests one after another and
// passes each to handle. handle chooses between the service, the gateway's own resources, the
// simulator and the site's files, and session frames, logs and writes the result. Asynchronous
// errors arrive as values through this token, so the coroutines test them rather than catch them.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The Host header's name: lower-cased, without a port.
std::string hostName(std::string_view host) {
  std::string h = asciiLower(trimSpace(host));
  std::size_t colon = h.rfind(':');
  // A colon followed by "]" belongs to an IPv6 literal, not to a port: "[::1]:8443" becomes
  // "[::1]", while "[::1]" stays whole.
  if (colon != std::string::npos && h.find(']', colon) == std::string::npos) h.resize(colon);
  return h;
}

// A request the parser refused, as against a connection that ended.
bool isMalformed(const beast::error_code& ec) {
  // bad_method serves only to reach the category of Beast's HTTP errors. The two exceptions belong
  // to that category but mean that the peer stopped sending. header_limit is in it as well, which
  // is why session tests for it first.
  return ec && ec.category() == beast::error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

GatewayResponse jsonAnswer(unsigned status, const json& value) {
  // 11 is Beast's notation for HTTP/1.1. The content length is left to session, which sets it for
  // every answer but those to HEAD.
  GatewayResponse res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = value.dump() + "\n";
  return res;
}

// HTTP requires a 405 to list the permitted methods in Allow.
GatewayResponse notAllowed(const char* allow) {
  GatewayResponse res = gatewayError(405, "method not allowed");
  res.set(http::field::allow, allow);
  return res;
}

// nullopt tells an absent header from one that is present but empty.
std::optional<std::string> fieldValue(const GatewayRequest& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

// Every Cookie header of the request, joined as one.
std::string cookies(const GatewayRequest& req) {
  std::string all;
  for (auto [it, end] = req.equal_range(http::field::cookie); it != end; ++it) {
    // Uses the separator that stands between pairs inside one Cookie header, so "a=1" and "b=2"
    // read as "a=1; b=2".
    if (!all.empty()) all += "; ";
    all += std::string(it->value());
  }
  return all;
}

}  // namespace

struct Gateway::Impl {
  // The I/O context takes its thread count from the member, not from `o`, which has been moved
  // from. This works because `options` is declared, and so initialized, before `ioc`.
  explicit Impl(GatewayOptions o) : options(std::move(o)), ioc(options.ioThreads) {}

  GatewayOptions options;
  ssl::context tls{ssl::context::tls_server};
  GatewayLog log;
  Upstream service;
  // Empty when no simulator URL was given; handle then answers 404 under /_sim.
  std::optional<Upstream> sim;
  // Declared after the TLS context: connections still pending when the
  // context is destroyed go with it, before what they refer to.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;

  awaitable<void> acceptLoop();
  awaitable<void> session(beast::ssl_stream<beast::tcp_stream> stream);
  // Fills in `entry` for the log and may edit `req` or move it away, so the caller must take what
  // it needs from the request beforehand.
  awaitable<GatewayResponse> handle(GatewayRequest& req, GatewayLogEntry& entry);
  GatewayResponse gatewayResource(const GatewayRequest& req, const std::string& path,
                                  GatewayLogEntry& entry);
  GatewayResponse staticFile(const GatewayRequest& req, const std::string& path);
};

awaitable<void> Gateway::Impl::acceptLoop() {
  for (;;) {
    // Each connection gets a strand of its own, so its handlers never run at the same time
    // although several threads run the context.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
    if (ec) {
      // A closed acceptor would fail again at once, so the loop has to end here rather than spin.
      if (!acceptor.is_open()) co_return;
      continue;  // a connection gone before it was taken, or no descriptors left
    }
    auto executor = socket.get_executor();
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
    // An exception that escapes a session ends in this empty handler and costs that connection
    // alone.
    asio::co_spawn(executor, session(std::move(stream)), [](const std::exception_ptr&) {});
  }
}

// Takes the stream by value so that the coroutine's frame owns it; the caller's variable is gone
// long before the session ends.
awaitable<void> Gateway::Impl::session(beast::ssl_stream<beast::tcp_stream> stream) {
  auto& tcpLayer = beast::get_lowest_layer(stream);
  // The deadline sits on the TCP layer and holds until it is set again, so each phase below sets
  // its own. Without this one, a client that never completes the handshake would keep its
  // connection open indefinitely.
  tcpLayer.expires_after(options.handshakeDeadline);
  if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple); ec) {
    co_return;
  }
  // Lives across requests because a read may already have fetched the beginning of the next one.
  beast::flat_buffer buffer;
  bool first = true;
  for (bool keepAlive = true; keepAlive; first = false) {
    // A parser handles a single message, so each round needs a new one with its limits set again.
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
    parser.body_limit(options.bodyLimit);
    // On a kept connection this time covers both the idle wait and the reading of the next header.
    tcpLayer.expires_after(first ? options.headerDeadline : options.idleKeepAlive);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    GatewayResponse res;
    bool head = false;
    if (hec == http::error::header_limit) {
      res = gatewayError(431, "request header fields too large");
      // After a header that could not be read to its end, the start of the next request is
      // unknown, so the connection must close.
      keepAlive = false;
    } else if (isMalformed(hec)) {
      res = gatewayError(400, "malformed request: " + hec.message());
      keepAlive = false;
    } else if (hec) {
      break;  // closed, timed out or cut: nobody to answer
    } else {
      // Such a client waits for an interim answer before it sends the body. When the message is
      // already complete there is nothing to wait for, and the answer is skipped.
      if (parser.get()[http::field::expect] == "100-continue" && !parser.is_done()) {
        http::response<http::empty_body> more{http::status::continue_, 11};
        tcpLayer.expires_after(options.writeDeadline);
        if (auto [ec, n] = co_await http::async_write(stream, more, kTuple); ec) break;
      }
      tcpLayer.expires_after(options.bodyDeadline);
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (bec == http::error::body_limit) {
        res = gatewayError(
            413, "request body larger than " + std::to_string(options.bodyLimit) + " bytes");
        // The rest of the body is still unread and would be taken for the next request.
        keepAlive = false;
      } else if (bec) {
        break;
      } else {
        GatewayRequest req = parser.release();
        // This and the method are read before handle, which may move the request on to an
        // upstream.
        keepAlive = req.keep_alive();
        head = req.method() == http::verb::head;
        GatewayLogEntry entry;
        res = co_await handle(req, entry);
        entry.status = static_cast<int>(res.result_int());
        if (auto it = res.find(http::field::access_control_allow_origin); it != res.end()) {
          entry.acao = std::string(it->value());
        } else {
          entry.acao.reset();
        }
        // Reading the log is left out of it, so a test's polls do not fill it.
        if (!(entry.host == "ai." + options.domain && entry.path == "/_gateway/log")) {
          std::uint64_t seq = log.add(entry);
          if (options.logLine) {
            options.logLine("#" + std::to_string(seq) + " " + entry.method + " https://" +
                            entry.host + entry.path + " -> " + std::to_string(entry.status) +
                            (entry.user ? " as " + *entry.user : ""));
          }
        }
      }
    }
    // The answer to HEAD keeps the length the body would have; any other
    // gets the length of the body it carries.
    if (!head) {
      // HTTP allows no body on these answers; bytes sent anyway would be read as the start of the
      // next one.
      if (res.result_int() == 204 || res.result_int() == 304 || res.result_int() < 200) {
        res.body().clear();
      }
      res.prepare_payload();
    }
    res.keep_alive(keepAlive);
    tcpLayer.expires_after(options.writeDeadline);
    if (auto [ec, n] = co_await http::async_write(stream, res, kTuple); ec) co_return;
  }
  // Asks for an orderly TLS close, under a deadline of its own so that a silent peer cannot hold
  // the session. A failed write returns earlier, as the stream is then unusable.
  tcpLayer.expires_after(options.handshakeDeadline);
  co_await stream.async_shutdown(kTuple);
}

awaitable<GatewayResponse> Gateway::Impl::handle(GatewayRequest& req, GatewayLogEntry& entry) {
  const std::string target(req.target());
  // "/a?b=1" gives "/a", and a target without a query is kept whole. The log entry gets this path,
  // so it does not show query strings.
  const std::string path = target.substr(0, target.find('?'));
  entry.host = hostName(req[http::field::host]);
  entry.method = std::string(req.method_string());
  entry.path = path;
  entry.origin = fieldValue(req, http::field::origin);
  const bool preflight = req.method() == http::verb::options;
  // Preflights come without cookies; nobody is signed in on them.
  const std::optional<std::string> user = preflight ? std::nullopt : signedInUser(cookies(req));

  if (entry.host == "app." + options.domain) {
    // The browser must not choose its user: whatever X-TW-User-ID it sends
    // is dropped, and only the gateway's own (from the sign-in cookie) goes
    // on. The Host header stays app.D, which the service's cross-origin
    // rule matches the page's origin against.
    req.erase("X-TW-User-ID");
    if (user) req.set("X-TW-User-ID", *user);
    entry.user = user;
    co_return co_await forwardTo(service, std::move(req), options.upstreamLimit,
                                 options.answerLimit);
  }
  if (entry.host != "ai." + options.domain) {
    // 421 is HTTP's answer for a request that reached a server not responsible for its host.
    co_return gatewayError(421, "this gateway serves ai." + options.domain + " and app." +
                                    options.domain + ", not " + entry.host);
  }
  entry.user = user;
  // Tested before the site's files, so an unknown name under this prefix gives the gateway's own
  // 404 and never a file.
  if (path.starts_with("/_gateway/")) co_return gatewayResource(req, path, entry);
  // Matches the bare name or a following slash, so "/_simple" still goes to the site.
  if (path == "/_sim" || path.starts_with("/_sim/")) {
    if (!sim) co_return gatewayError(404, "no simulator behind this gateway (--sim)");
    req.erase("X-TW-User-ID");
    // Unlike the service, the simulator is sent its own authority as Host, and no user is set for
    // it.
    req.set(http::field::host, sim->authority);
    co_return co_await forwardTo(*sim, std::move(req), options.upstreamLimit, options.answerLimit);
  }
  co_return staticFile(req, path);
}

GatewayResponse Gateway::Impl::gatewayResource(const GatewayRequest& req, const std::string& path,
                                               GatewayLogEntry& entry) {
  const http::verb method = req.method();
  auto userJSON = [](const std::optional<std::string>& u) { return u ? json(*u) : json(nullptr); };
  if (path == "/_gateway/users") {
    if (method != http::verb::get && method != http::verb::head) return notAllowed("GET, HEAD");
    json users = json::array();
    for (const GatewayUser& u : gatewayUsers()) {
      users.push_back({{"id", u.id}, {"name", u.name}});
    }
    return jsonAnswer(200, {{"current", userJSON(entry.user)}, {"users", users}});
  }
  if (path == "/_gateway/signin") {
    if (method != http::verb::post) return notAllowed("POST");
    json body = json::parse(req.body(), nullptr, false);
    // The order matters: on a non-const object body["user"] would insert a null, and {} would then
    // pass for a sign-out. Text that is not JSON fails the first test, because a discarded value
    // is not an object.
    if (!body.is_object() || !body.contains("user") ||
        !(body["user"].is_string() || body["user"].is_null())) {
      return gatewayError(400, R"(expected {"user": "<id>"} or {"user": null} to sign out)");
    }
    std::optional<std::string> next;
    if (body["user"].is_string()) {
      next = body["user"].get<std::string>();
      // The id is checked before it goes into a cookie, so signInCookie gets either a known user
      // or, for a sign-out, an empty string.
      if (!isGatewayUser(*next)) return gatewayError(400, "unknown user: " + *next);
    }
    GatewayResponse res = jsonAnswer(200, {{"current", userJSON(next)}});
    res.set(http::field::set_cookie, signInCookie(next.value_or(""), options.domain));
    return res;
  }
  if (path == "/_gateway/log") {
    if (method == http::verb::get) return jsonAnswer(200, log.toJSON());
    if (method == http::verb::delete_) {
      log.clear();
      GatewayResponse res{http::status::no_content, 11};
      res.set(http::field::cache_control, "no-store");
      return res;
    }
    return notAllowed("GET, DELETE");
  }
  return gatewayError(404, "no such gateway resource: " + path);
}

GatewayResponse Gateway::Impl::staticFile(const GatewayRequest& req, const std::string& path) {
  const bool head = req.method() == http::verb::head;
  if (req.method() != http::verb::get && !head) return notAllowed("GET, HEAD");
  std::optional<std::string> file = siteFile(options.siteDir, req.target());
  if (!file) return gatewayError(400, "path outside the site");
  std::error_code ec;
  // The overload with an error code does not throw; a path that does not exist gives false and
  // ends in the 404 below.
  if (std::filesystem::is_directory(*file, ec)) {
    GatewayResponse res{http::status::moved_permanently, 11};
    std::string target(req.target());
    std::size_t q = target.find('?');
    // The trailing slash makes relative links on the page resolve inside the directory, and the
    // query is carried over: "/docs?x=1" goes to "/docs/?x=1".
    res.set(http::field::location, path + "/" + (q == std::string::npos ? "" : target.substr(q)));
    res.set(http::field::cache_control, "no-store");
    return res;
  }
  // Site files are small; reading one whole on the I/O thread is fine.
  std::ifstream in(*file, std::ios::binary);
  if (!in) return gatewayError(404, "not found: " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  GatewayResponse res{http::status::ok, 11};
  res.set(http::field::content_type, siteContentType(*file));
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(bytes).str();
  if (head) {
    // The length must be recorded before the body is cleared, since session computes none for
    // HEAD.
    res.content_length(res.body().size());
    res.body().clear();
  }
  return res;
}

Gateway::Gateway(GatewayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Gateway::~Gateway() { stop(); }

// Every step that returns an error comes before the first thread is started, so a failed start
// leaves nothing running.
Status Gateway::start() {
  Impl& g = *impl_;
  auto service = parseUpstream(g.options.serviceURL);
  if (!service.ok()) return Status::Wrap("--service", service.status());
  g.service = *service;
  if (!g.options.simURL.empty()) {
    auto sim = parseUpstream(g.options.simURL);
    if (!sim.ok()) return Status::Wrap("--sim", sim.status());
    g.sim = *sim;
  }
  beast::error_code ec;
  // With these versions switched off, TLS 1.2 is the oldest that a client can negotiate.
  g.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                    ec);
  const auto& cert = g.options.certificate;
  // Each step runs only if the one before succeeded; otherwise a later success would overwrite the
  // error in `ec`.
  if (!ec) g.tls.use_certificate_chain(asio::buffer(cert.certPem), ec);
  if (!ec) g.tls.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem, ec);
  if (ec) return Status::Error("TLS certificate: " + ec.message());

  auto address = asio::ip::make_address(g.options.listenAddress, ec);
  if (ec) return Status::Error("listen address " + g.options.listenAddress + ": " + ec.message());
  tcp::endpoint endpoint(address, g.options.listenPort);
  g.acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted gateway bind its port while connections of the previous run still linger in
  // the system.
  if (!ec) g.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) g.acceptor.bind(endpoint, ec);
  if (!ec) g.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Status::Error("listen on " + g.options.listenAddress + ":" +
                         std::to_string(g.options.listenPort) + ": " + ec.message());
  }
  // Read back from the socket, because with listenPort 0 the system chooses the port.
  g.port = g.acceptor.local_endpoint(ec).port();
  // Spawned before the threads start: a context without work would let run() return at once.
  asio::co_spawn(g.ioc, g.acceptLoop(), [](const std::exception_ptr&) {});
  for (int i = 0; i < std::max(1, g.options.ioThreads); ++i) {
    // The threads refer to the Impl, so they must be joined before it is destroyed, which the
    // destructor ensures through stop.
    g.threads.emplace_back([&g] { g.ioc.run(); });
  }
  return Status::OK();
}

std::uint16_t Gateway::port() const { return impl_->port; }

// Abandons pending operations, so open connections are cut rather than finished. The acceptor is
// closed after the join, when no other thread can be using it. A second call finds no threads, so
// the destructor may follow an explicit stop; a call from an I/O thread would have it join itself.
void Gateway::stop() {
  Impl& g = *impl_;
  g.ioc.stop();
  for (std::thread& t : g.threads) t.join();
  g.threads.clear();
  beast::error_code ignored;
  g.acceptor.close(ignored);
}

GatewayLog& Gateway::log() { return impl_->log; }

}  // namespace loomcore::sim

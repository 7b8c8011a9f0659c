// Gateway: the platform's gateway in front of the service, as the store page
// meets it in a browser. One HTTPS listener serves the box domain D by the
// Host header:
//   ai.D    the store page's static files, the gateway's own resources under
//           /_gateway/ (the demo users, sign-in, the request log) and, when a
//           simulator is named, its control API under /_sim/ (same origin as
//           the page, for a fault panel);
//   app.D   the service: every request passed through with the signed-in
//           user's X-TW-User-ID.
// Any other host is answered 421.
//
// The listener and the upstream clients run asynchronously (C++ coroutines
// on Boost.Asio) on a few threads of the gateway's own, one strand per
// connection, with deadlines on the TLS handshake, on reading a request's
// headers and body, on writing the answer, on idle kept-alive connections and
// on each upstream exchange. start()/stop() from one thread; log() from any.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/status.h"
#include "sim/gateway_cert.h"
#include "sim/gateway_log.h"

namespace loomcore::sim {

struct GatewayOptions {
  std::string domain = "tidewell.test";
  std::string listenAddress = "127.0.0.1";
  std::uint16_t listenPort = 8443;  // 0 picks a free port
  std::string serviceURL = "http://127.0.0.1:8080";
  std::string simURL;   // empty: /_sim/ is answered 404
  std::string siteDir;  // the files served at ai.D
  GatewayCertificate certificate;

  std::chrono::milliseconds handshakeDeadline{std::chrono::seconds(10)};
  std::chrono::milliseconds headerDeadline{std::chrono::seconds(30)};
  std::chrono::milliseconds bodyDeadline{std::chrono::seconds(60)};
  std::chrono::milliseconds writeDeadline{std::chrono::seconds(60)};
  std::chrono::milliseconds idleKeepAlive{std::chrono::seconds(120)};
  // One whole upstream exchange; the page makes no long polls.
  std::chrono::milliseconds upstreamLimit{std::chrono::seconds(60)};
  std::size_t headerLimit = 16 * 1024;
  std::size_t bodyLimit = 4 * 1024 * 1024;     // request bodies (413 above)
  std::size_t answerLimit = 64 * 1024 * 1024;  // upstream answers (502 above)
  int ioThreads = 2;
  // Called with one line per request answered; from the I/O threads, so it
  // must be quick and thread-safe. Empty: no lines.
  std::function<void(const std::string&)> logLine;
};

class Gateway {
 public:
  explicit Gateway(GatewayOptions options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Checks the options, binds and starts serving in the background.
  Status start();
  std::uint16_t port() const;
  // Stops serving and joins the threads; idempotent. Connections still open
  // are closed when the gateway is destroyed.
  void stop();

  GatewayLog& log();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace loomcore::sim

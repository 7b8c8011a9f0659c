// HttpServer: the Boost.Beast listener and sessions. The only file that sees
// sockets.
//
// I/O runs asynchronously on a few threads with deadlines on reading a
// request's headers and body and on writing the reply, so idle or slow
// connections cost almost nothing and never delay others. A request whose
// handler never waits is answered on the I/O thread; every other complete
// request is handed to the handler on a separate worker pool that grows on
// demand, because handlers may block on host calls for minutes, and shrinks
// when idle. Bodies
// above the hard cap are refused with 413 without being read. The server's
// own replies (400, 413, 431, and 500 after a handler failed) are JSON
// {"error": ...} like every reply of the API; the owner may add headers to
// them (decorateRefusal). Thread-safe: start/stop from one
// thread; the handler is called from many at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/router.h"
#include "core/status.h"

namespace loomcore {

// The most event loops the server makes on its own.
inline constexpr int kMaxIoThreads = 8;

struct HttpServerOptions {
  // An IP address to listen on. The IPv6 any-address "::" (the default)
  // serves every interface over both IPv6 and IPv4; where the host has no
  // IPv6 it falls back to every IPv4 interface.
  std::string address = "::";
  std::uint16_t port = 8080;  // 0 picks a free port
  std::chrono::milliseconds headerDeadline{std::chrono::seconds(30)};
  std::chrono::milliseconds bodyDeadline{std::chrono::seconds(60)};
  std::chrono::milliseconds writeDeadline{std::chrono::seconds(60)};
  std::chrono::milliseconds idleKeepAlive{std::chrono::seconds(120)};
  std::size_t headerLimit = 16 * 1024;  // bytes of the whole header block
  std::size_t bodyLimit = 1024 * 1024;
  // Connections open at once. Beyond it the oldest idle kept-alive
  // connection is closed to make room, or, with none idle, the new one. 0:
  // the process's descriptor limit less a reserve for everything else the
  // process opens (host requests, files), read when the server is built.
  std::size_t maxConnections = 0;
  // Event loops, one thread each. 0: as many as the CPUs the process may
  // run on (its affinity), at most kMaxIoThreads, so that the front uses the
  // cores it has and no more loops than cores take turns on one.
  int ioThreads = 0;
  // Most handlers of the host lane running at once. Worker threads are made
  // when needed; requests beyond this wait for a free worker.
  int workerThreads = 256;
  // Requests of the host lane admitted at once, running or waiting for a
  // worker; beyond it they are answered 503 at once, so a host that hangs
  // fills no queue. 0: no bound.
  std::size_t maxHostRequests = 192;
  // Most handlers of the store lane running at once: they never wait on the
  // host, so a few threads serve them.
  int storeThreads = 16;
  // A worker thread with no request for this long ends, so that a burst
  // leaves no threads (and no memory) behind.
  std::chrono::milliseconds workerIdleLimit{std::chrono::seconds(2)};
  // Says, before its handler runs, where a request is answered (see Lane):
  // inline requests on the I/O thread that read them, sparing two thread
  // hand-offs; store requests on the store's workers; the rest on the host
  // workers. Runs on the I/O threads, so it must be quick. Empty: every
  // request takes the host lane.
  std::function<Lane(const Request&)> laneOf;
  // Called on each reply the server writes itself (400 for a request it
  // cannot read or route, 413, 431, and the 500 after a handler failed), so
  // that those carry the headers every other reply carries. `read` holds
  // what the server could read: for a target that cannot be parsed, the
  // whole request but its path; for a 500, the request the handler saw;
  // otherwise only the header fields parsed before the fault, with method
  // and target empty. It may add headers, and may answer in place of the
  // refusal a request it can answer without a path; the connection closes
  // after the reply either way. Runs on the I/O and worker threads, so it
  // must be quick. Empty: refusals go out as they are.
  std::function<void(const Request& read, Reply& refusal)> decorateRefusal;
};

// Raises the process's soft limit of open descriptors to its hard limit,
// so that the connection budget is as large as the box allows. Process-wide:
// call once at start-up, before the server is built.
void raiseOpenFileLimit();

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving in the background; the error is the
  // listener's text.
  Status start();
  // The bound port (useful with port 0).
  std::uint16_t port() const;
  // The event loops it runs (see HttpServerOptions::ioThreads).
  int loopCount() const;
  // Serves until stop() is called from another thread. Once start() has
  // succeeded the listener has no error to report: a failed accept (out of
  // descriptors, a connection gone before it was taken) is tried again.
  void wait();
  // Ends serving: stops accepting, cancels every request's context, and
  // returns once the I/O threads and the workers have ended (so it waits
  // for running handlers). Never call it from a handler.
  void stop();

  struct Impl;  // the state behind the sockets; defined with the sessions

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace loomcore

// HttpServer: the listener, the connection sessions and the worker pool.
//
// Threads: each I/O thread runs an event loop of its own, and each connection
// is bound to one loop, so one session's state is touched by one thread at a
// time without a strand or a lock. A complete request whose handler never
// waits (the owner says which, laneOf) is answered right there on its loop;
// the others are handed to one of two worker pools, the store's or the
// host's, because a handler may block on the model-host service for minutes
// and one that only touches the records must not queue behind it; the reply
// comes back to the session's loop to be written. start/stop/wait are called from the
// owning thread.
#include "core/http_server.h"

// Asio's handler bookkeeping uses std::atomic_thread_fence, which GCC's
// ThreadSanitizer build warns about on every instantiation; the fences are
// Asio's own and its synchronisation is through mutexes that TSan sees.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "core/json_reply.h"
#include "core/log.h"
#include "core/texts.h"
#include "core/thread_annotations.h"
#include "core/worker_pool.h"

namespace loomcore {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// After refusing a request, the connection stops sending and reads (and
// drops) at most this much of what the client still sends, so that the
// client sees the refusal instead of a reset. The time for it is bounded by
// the header deadline, and never more than kDrainTime.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::chrono::milliseconds kDrainTime{2000};
constexpr std::size_t kReadChunk = 8 * 1024;

std::string_view refusalText(http::status status) {
  switch (status) {
    case http::status::payload_too_large:
      return kBodyTooLargeText;
    case http::status::request_header_fields_too_large:
      return kHeadersTooLargeText;
    case http::status::not_implemented:
      return kUnknownCodingText;
    default:
      return kBadRequestText;
  }
}

// The transfer codings a request may name (RFC 9112, 7; the registry's,
// with their "x-" aliases). Of them only "chunked", alone, frames a request
// body the server can read.
bool knownCoding(std::string_view coding) {
  for (std::string_view known :
       {"chunked", "gzip", "deflate", "compress", "x-gzip", "x-compress"}) {
    if (beast::iequals(coding, known)) return true;
  }
  return false;
}

// The framing a request's header asks for, as RFC 9112 wants it checked
// before any body byte is read: on HTTP/1.1 exactly one Host; a
// Transfer-Encoding only as exactly "chunked", never beside a
// Content-Length (a gateway that reads one of them differently would see
// the bytes after the body as a request of its own). OK, 400 or 501.
http::status framingOf(const http::request_parser<http::string_body>::value_type& head) {
  if (head.version() >= 11 && head.count(http::field::host) != 1) return http::status::bad_request;
  std::vector<std::string_view> codings;
  for (const auto& field : head) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view rest = field.value();
    for (;;) {
      const std::size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
      }
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
      }
      codings.push_back(coding);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (codings.empty()) return http::status::ok;
  for (std::string_view c : codings) {
    if (!knownCoding(c)) return http::status::not_implemented;
  }
  if (codings.size() != 1 || !beast::iequals(codings.front(), "chunked") ||
      head.count(http::field::content_length) != 0) {
    return http::status::bad_request;
  }
  return http::status::ok;
}

// Splits a request target into the decoded path and the raw query. Origin
// form ("/p?q") is taken as it stands, so "//x" is a path with a doubled
// slash, not an authority, and bytes a browser would have escaped (raw UTF-8,
// "|") are accepted as common servers accept them; only broken "%" escapes
// are refused. Absolute form ("http://h/p?q") is parsed as a URI; "*" is kept as
// the path for OPTIONS.
bool splitTarget(std::string_view target, std::string* path, std::string* rawQuery) {
  if (target == "*") {
    *path = "*";
    return true;
  }
  if (!target.empty() && target.front() == '/') {
    std::size_t q = target.find('?');
    auto encoded = boost::urls::make_pct_string_view(target.substr(0, q));
    if (!encoded) return false;
    *path = encoded->decode();
    if (q != std::string_view::npos) *rawQuery = std::string(target.substr(q + 1));
    return true;
  }
  auto uri = boost::urls::parse_absolute_uri(target);
  if (!uri) return false;
  *path = uri->path();
  if (uri->has_query()) *rawQuery = std::string(uri->encoded_query());
  return true;
}

// Header text from a handler never breaks the framing of the reply: line
// breaks and NUL become spaces.
std::string safeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && c != ':';
  });
}

// The server decides the framing itself.
bool framingHeader(std::string_view n) {
  return beast::iequals(n, "Content-Length") || beast::iequals(n, "Transfer-Encoding") ||
         beast::iequals(n, "Connection");
}

bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Descriptors kept for what the process opens besides connections: the
// model-host client's, the probes', the data files.
constexpr std::size_t kDescriptorReserve = 256;
constexpr std::size_t kMinConnections = 16;

std::size_t connectionBudget(std::size_t configured) {
  if (configured > 0) return configured;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft > kDescriptorReserve + kMinConnections ? soft - kDescriptorReserve : kMinConnections;
}

class Session;

// The event loops to make: as configured, or one per CPU of the process's
// affinity, capped.
int ioThreadCount(int configured) {
  if (configured > 0) return configured;
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cpus, 1, kMaxIoThreads);
}

}  // namespace

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logLine(std::string("raise the open file limit: ") + std::strerror(errno));
  }
}

struct HttpServer::Impl {
  using Work = net::executor_work_guard<net::io_context::executor_type>;
  static std::vector<std::unique_ptr<net::io_context>> makeLoops(int n) {
    std::vector<std::unique_ptr<net::io_context>> out;
    for (int i = 0; i < std::max(1, n); ++i) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }
  static std::vector<Work> makeWork(const std::vector<std::unique_ptr<net::io_context>>& loops) {
    std::vector<Work> out;
    for (const auto& loop : loops) out.push_back(net::make_work_guard(*loop));
    return out;
  }

  Impl(HttpServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        budget(connectionBudget(opts.maxConnections)),
        loops(makeLoops(ioThreadCount(opts.ioThreads))),
        work(makeWork(loops)),
        acceptor(*loops.front()),
        retryTimer(*loops.front()),
        workers(static_cast<std::size_t>(std::max(1, opts.workerThreads)), opts.workerIdleLimit),
        storeWorkers(static_cast<std::size_t>(std::max(1, opts.storeThreads)),
                     opts.workerIdleLimit),
        root(Context::WithCancel(Context::Background())) {}

  void doAccept() EXCLUDES(connMu);
  void stopAll() EXCLUDES(mu);
  // Applies opts.decorateRefusal, keeping `reply` sendable whatever it does.
  void decorate(const Request& read, Reply& reply) const;

  HttpServerOptions opts;
  Handler handler;
  // The connection budget. Sessions on every loop count themselves in and
  // out and say when they wait idle between requests, oldest first; the
  // lock is taken alone, for a few list operations. Declared before the
  // loops: sessions the loops still hold leave the list when destroyed.
  const std::size_t budget;
  Mutex connMu;
  std::size_t open GUARDED_BY(connMu) = 0;
  // Every session, in the order they came; each says itself, in an atomic
  // stamp of its own, since when it waits idle, so that a request touches
  // nothing the other loops share. Only the acceptor, with the budget
  // spent, walks the list for the session idle the longest.
  std::list<std::weak_ptr<Session>> sessions GUARDED_BY(connMu);
  // One loop per I/O thread, each run by that thread alone. Declared first
  // among the I/O objects so that they are destroyed last: pending
  // operations they still hold own sessions whose sockets belong to them.
  std::vector<std::unique_ptr<net::io_context>> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor;        // on the first loop
  net::steady_timer retryTimer;  // on the first loop
  std::size_t nextLoop = 0;      // the loop of the next connection; the first loop's
  WorkerPool workers;            // the host lane
  WorkerPool storeWorkers;       // the store lane

  // The host lane's admission: requests admitted and not yet answered.
  bool admitHostRequest() EXCLUDES(hostMu) {
    MutexLock lock(hostMu);
    if (opts.maxHostRequests != 0 && hostRequests >= opts.maxHostRequests) return false;
    ++hostRequests;
    return true;
  }
  void hostRequestDone() EXCLUDES(hostMu) {
    MutexLock lock(hostMu);
    --hostRequests;
  }
  Mutex hostMu;
  std::size_t hostRequests GUARDED_BY(hostMu) = 0;
  std::vector<std::thread> ioThreads;
  ContextPtr root;  // parent of every session's context; cancelled by stop()
  std::uint16_t port = 0;

  Mutex mu;
  CondVar cv;
  bool stopped GUARDED_BY(mu) = false;   // stop has begun
  bool finished GUARDED_BY(mu) = false;  // every thread has ended
};

namespace {

// A connection's socket and stream are bound to the executor of their loop
// itself, not a type-erased one: each operation of a request would
// otherwise copy and destroy that wrapper.
using LoopExecutor = net::io_context::executor_type;
using LoopSocket = tcp::socket::rebind_executor<LoopExecutor>::other;
using LoopStream = beast::basic_stream<tcp, LoopExecutor, beast::unlimited_rate_policy>;

// One connection. Lives as long as an operation or a worker task holds it;
// its context ends when it is destroyed or the server stops.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Counted in the budget by the acceptor before it is built.
  Session(LoopSocket&& socket, HttpServer::Impl& srv)
      : srv_(srv),
        opts_(srv.opts),
        stream_(std::move(socket)),
        ctx_(Context::WithCancel(srv.root)) {}
  ~Session() {
    ctx_->cancel();
    MutexLock lock(srv_.connMu);
    --srv_.open;
    if (placeAt_) srv_.sessions.erase(*placeAt_);
  }

  // Closes the connection if it still waits idle; on its own loop.
  void closeIfIdle() {
    if (!waitingIdle_) return;
    closeNow();
  }
  // Since when it waits idle (steady-clock nanoseconds; 0: busy).
  std::int64_t idleSince() const { return idleSince_.load(std::memory_order_relaxed); }
  // Takes the session for closing, if it still waits idle since `since`,
  // so that no later accept picks it again.
  bool takeIdle(std::int64_t since) {
    return idleSince_.compare_exchange_strong(since, 0, std::memory_order_relaxed);
  }
  LoopExecutor executor() { return stream_.get_executor(); }

  void start() {
    {
      MutexLock lock(srv_.connMu);
      placeAt_ = srv_.sessions.insert(srv_.sessions.end(), weak_from_this());
    }
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

 private:
  // Between requests on a kept-alive connection: wait for the first bytes
  // of the next request under the idle limit; the header deadline starts
  // when they arrive.
  void readNext() {
    if (buffer_.size() > 0) {
      readHeader();
      return;
    }
    buffer_.shrink_to_fit();
    stream_.expires_after(opts_.idleKeepAlive);
    markIdle(true);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->markIdle(false);
                              if (ec) return self->closeNow();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  // Begins or ends a wait between requests.
  void markIdle(bool idle) {
    waitingIdle_ = idle;
    const std::int64_t now =
        idle ? std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count())
             : 0;
    idleSince_.store(now, std::memory_order_relaxed);
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(opts_.headerLimit, UINT32_MAX)));
    parser_->body_limit(opts_.bodyLimit);
    headerBytes_ = 0;
    afterLineFeed_ = false;
    folded_ = false;
    stream_.expires_after(opts_.headerDeadline);
    parseHeader();
  }

  // Feeds what is buffered to the parser, reading more while it needs more.
  // The parser's own limit applies to what one call looks at, not to the
  // whole header, so the header's bytes are counted here as the parser
  // takes them, and its lines are looked at for obs-fold (a line that
  // begins with a space or tab continues the one before), which the parser
  // would take and join.
  void parseHeader() {
    for (;;) {
      if (buffer_.size() == 0) return readMoreHeader();
      beast::error_code ec;
      const auto data = buffer_.data();
      const std::size_t used = parser_->put(data, ec);
      noteHeaderBytes(static_cast<const char*>(data.data()), used);
      buffer_.consume(used);
      if (headerBytes_ > opts_.headerLimit) return onReadError(http::error::header_limit);
      if (ec == http::error::need_more) {
        if (used == 0) return readMoreHeader();
        continue;
      }
      if (ec) return onReadError(ec);
      if (folded_) return onReadError(http::error::bad_field);
      if (parser_->is_header_done()) return onHeader();
      if (used == 0) return readMoreHeader();  // nothing taken: wait for more bytes
    }
  }

  void readMoreHeader() {
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->closeNow();  // gone, or the deadline passed
                              self->buffer_.commit(n);
                              self->parseHeader();
                            });
  }

  void noteHeaderBytes(const char* p, std::size_t n) {
    headerBytes_ += n;
    for (std::size_t i = 0; i < n; ++i) {
      if (afterLineFeed_ && (p[i] == ' ' || p[i] == '\t')) folded_ = true;
      afterLineFeed_ = p[i] == '\n';
    }
  }

  void onHeader() {
    if (const http::status framing = framingOf(parser_->get()); framing != http::status::ok) {
      return refuseRead(framing);
    }
    if (parser_->is_done()) return dispatchRequest();
    const auto& head = parser_->get();
    auto expect = head.find(http::field::expect);
    if (expect != head.end() && beast::iequals(expect->value(), "100-continue") &&
        head.version() >= 11) {
      // The client waits for a go-ahead before it sends the body.
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      stream_.expires_after(opts_.writeDeadline);
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
                          if (wec) return self->closeNow();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    stream_.expires_after(opts_.bodyDeadline);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->onReadError(ec);
                       self->dispatchRequest();
                     });
  }

  void onReadError(const beast::error_code& ec) {
    http::status status;
    if (ec == http::error::header_limit) {
      status = http::status::request_header_fields_too_large;
    } else if (ec == http::error::body_limit) {
      status = http::status::payload_too_large;
    } else if (isParseError(ec)) {
      status = http::status::bad_request;
    } else {
      return closeNow();  // deadline passed, client went away, or a socket error
    }
    refuseRead(status);
  }

  // Refuses the request being read. Only the header fields are passed on: a
  // request that could not be read to its end is answered by nobody but the
  // server.
  void refuseRead(http::status status) {
    Request read;
    for (const auto& field : parser_->get()) {
      read.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    version_ = 11;
    head_ = false;
    refuse(status, read);
  }

  void dispatchRequest() {
    Request req;
    boost::optional<std::uint64_t> length = parser_->content_length();
    http::request<http::string_body> msg = parser_->release();
    parser_.reset();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) {
      req.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = std::move(msg.body());
    if (length) req.contentLength = *length;
    keepAlive_ = msg.keep_alive();
    version_ = msg.version();
    head_ = msg.method() == http::verb::head;
    if (!splitTarget(msg.target(), &req.path, &req.rawQuery)) {
      req.path.clear();
      req.rawQuery.clear();
      return refuse(http::status::bad_request, req);
    }
    const Lane lane = srv_.opts.laneOf ? srv_.opts.laneOf(req) : Lane::kHost;
    if (lane == Lane::kInline) {
      // Nothing to wait for: answered here, without two thread hand-offs.
      // The connection's context serves as the request's.
      req.ctx = ctx_;
      auto [reply, failed] = answer(srv_, req);
      return writeReply(std::move(reply), failed);
    }
    if (lane == Lane::kHost && !srv_.admitHostRequest()) {
      // Every admitted request may be waiting on a host that hangs; more
      // would only queue behind them.
      Reply busy;
      writeError(busy, 503, kBusyText);
      srv_.decorate(req, busy);
      return writeReply(std::move(busy), false);
    }
    reqCtx_ = Context::WithCancel(ctx_);
    req.ctx = reqCtx_;
    watchForHangUp();

    WorkerPool& pool = lane == Lane::kStore ? srv_.storeWorkers : srv_.workers;
    pool.post([self = shared_from_this(), req = std::move(req), lane]() mutable {
      std::pair<Reply, bool> answered = answer(self->srv_, req);
      req.ctx->cancel();  // the request is over once its handler returns
      if (lane == Lane::kHost) self->srv_.hostRequestDone();
      net::post(self->stream_.get_executor(),
                [self, reply = std::move(answered.first), failed = answered.second]() mutable {
                  self->writeReply(std::move(reply), failed);
                });
    });
  }

  // Runs the handler; a handler that throws or sets no valid status gets the
  // server's own 500 instead, and `failed` says so.
  static std::pair<Reply, bool> answer(HttpServer::Impl& srv, const Request& req) {
    Reply reply;
    bool failed = false;
    try {
      srv.handler(req, reply);
    } catch (const std::exception& e) {
      logLine(std::string("http: handler for ") + req.method + " " + req.path + ": " + e.what());
      failed = true;
    } catch (...) {
      logLine(std::string("http: handler for ") + req.method + " " + req.path +
              ": unknown exception");
      failed = true;
    }
    if (failed || reply.status < 100 || reply.status > 999) {
      failed = true;
      reply = Reply{};
      writeError(reply, 500, kHandlerFailedText);
      srv.decorate(req, reply);
    }
    return {std::move(reply), failed};
  }

  // While a handler runs, nothing is read from the socket; a readable socket
  // that yields end-of-stream means the client hung up, which ends the
  // request's context. Data instead is the next pipelined request: it is
  // left in place for the parser.
  void watchForHangUp() {
    watching_ = true;
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
          self->watching_ = false;
          if (ec == net::error::operation_aborted) return;
          if (!ec) {
            // Readiness may be spurious: peek without blocking the I/O thread.
            char byte;
            ssize_t n =
                ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) return;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
              return self->watchForHangUp();
            }
          }
          if (self->reqCtx_) self->reqCtx_->cancel();
        });
  }

  // A reply whose handler failed ends the connection after it is sent.
  void writeReply(Reply reply, bool failed) {
    if (failed) keepAlive_ = false;
    send(std::move(reply));
  }

  // Writes `reply` to the request in progress, then reads the next request
  // or, unless it is kept alive, closes.
  void send(Reply reply) {
    if (watching_) {
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    // One reply is in flight at a time, so the message object is reused.
    http::response<http::string_body>& res = res_;
    res = {};
    res.version(version_);
    int status = reply.status;
    res.result(static_cast<unsigned>(status));
    for (const auto& [name, value] : reply.headers.all()) {
      if (!validHeaderName(name) || framingHeader(name)) continue;
      res.insert(name, safeHeaderValue(value));
    }
    bool bodyAllowed = status >= 200 && status != 204 && status != 304;
    if (bodyAllowed) {
      if (head_) {
        res.content_length(reply.body.size());
      } else {
        res.body() = std::move(reply.body);
        res.prepare_payload();
      }
    }
    res.keep_alive(keepAlive_);
    stream_.expires_after(opts_.writeDeadline);
    http::async_write(stream_, res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        // A JSON reply that did not reach the client is logged, unless the
        // server's own write deadline cut it off.
        auto type = self->res_.find(http::field::content_type);
        if (ec != beast::error::timeout && type != self->res_.end() &&
            type->value().starts_with("application/json")) {
          logLine("write response: " + ec.message());
        }
        return self->closeNow();
      }
      if (!self->keepAlive_) return self->closeGracefully();
      // An idle connection holds no reply: thousands of them would keep
      // thousands of bodies.
      self->res_ = {};
      self->readNext();
    });
  }

  // A short JSON refusal, dressed by the owner from what could be read of
  // the request, then the connection ends without reading the rest of the
  // request.
  void refuse(http::status status, const Request& read) {
    Reply reply;
    writeError(reply, static_cast<int>(status), refusalText(status));
    srv_.decorate(read, reply);
    keepAlive_ = false;
    send(std::move(reply));
  }

  // Sends FIN, then drops a bounded amount of whatever the client still
  // sends, so that the close does not turn into a reset that could destroy
  // the reply before the client has read it.
  void closeGracefully() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drained_ = 0;
    stream_.expires_after(std::min<std::chrono::milliseconds>(opts_.headerDeadline, kDrainTime));
    drain();
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= kDrainLimit) return self->closeNow();
                              self->drain();
                            });
  }

  void closeNow() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    if (reqCtx_) reqCtx_->cancel();
  }

  HttpServer::Impl& srv_;
  const HttpServerOptions& opts_;
  LoopStream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;  // the reply being written
  ContextPtr ctx_;                         // the connection's
  ContextPtr reqCtx_;                      // the request in progress
  bool keepAlive_ = false;
  unsigned version_ = 11;
  bool head_ = false;
  bool watching_ = false;
  std::size_t drained_ = 0;
  bool waitingIdle_ = false;  // between requests, waiting for the next
  // Its place in the server's idle list.
  std::optional<std::list<std::weak_ptr<Session>>::iterator> placeAt_ GUARDED_BY(srv_.connMu);
  std::atomic<std::int64_t> idleSince_{0};  // see idleSince()
  std::size_t headerBytes_ = 0;  // of the header being read
  bool afterLineFeed_ = false;   // the last header byte taken was a line feed
  bool folded_ = false;          // the header holds an obs-fold line
};

}  // namespace

void HttpServer::Impl::doAccept() {
  net::io_context& loop = *loops[nextLoop++ % loops.size()];
  acceptor.async_accept(loop.get_executor(), [this](beast::error_code ec, LoopSocket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or a connection that died before it was taken:
      // try again shortly instead of spinning or giving up.
      retryTimer.expires_after(std::chrono::milliseconds(50));
      retryTimer.async_wait([this](beast::error_code tec) {
        if (!tec) doAccept();
      });
      return;
    }
    beast::error_code ignored;
    // Within the budget, or room made by closing the connection idle the
    // longest; with none idle the new one is closed, so that descriptors
    // never run out for the connections being served.
    std::shared_ptr<Session> oldest;
    // The sessions looked at are let go only after connMu: the last hold on
    // one runs its destructor, which takes connMu.
    std::vector<std::shared_ptr<Session>> looked;
    bool admitted = true;
    {
      MutexLock lock(connMu);
      while (open >= budget) {
        Session* candidate = nullptr;
        std::int64_t since = 0;
        for (const std::weak_ptr<Session>& w : sessions) {
          std::shared_ptr<Session> s = w.lock();
          if (!s) continue;
          const std::int64_t t = s->idleSince();
          if (t != 0 && (since == 0 || t < since)) {
            since = t;
            candidate = s.get();
          }
          looked.push_back(std::move(s));
        }
        if (candidate == nullptr) break;
        // It may have taken a request meanwhile: then look again.
        if (candidate->takeIdle(since)) {
          oldest = candidate->shared_from_this();
          break;
        }
      }
      if (open >= budget && !oldest) admitted = false;
      if (admitted) ++open;
    }
    looked.clear();
    if (oldest) {
      net::post(oldest->executor(), [oldest] { oldest->closeIfIdle(); });
    }
    if (!admitted) {
      socket.close(ignored);
      doAccept();
      return;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), *this)->start();
    doAccept();
  });
}

void HttpServer::Impl::decorate(const Request& read, Reply& reply) const {
  if (!opts.decorateRefusal) return;
  const int status = reply.status;
  try {
    opts.decorateRefusal(read, reply);
  } catch (const std::exception& e) {
    logLine("http: decorating a " + std::to_string(status) + " reply: " + e.what());
  } catch (...) {
    logLine("http: decorating a " + std::to_string(status) + " reply: unknown exception");
  }
  if (reply.status < 100 || reply.status > 999) reply.status = status;
}

void HttpServer::Impl::stopAll() {
  {
    MutexLock lock(mu);
    if (stopped) return;
    stopped = true;
  }
  root->cancel();
  net::post(*loops.front(), [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
  });
  work.clear();
  for (auto& loop : loops) loop->stop();
  for (auto& t : ioThreads) t.join();
  ioThreads.clear();
  workers.join();
  storeWorkers.join();
  MutexLock lock(mu);
  finished = true;
  cv.notifyAll();
}

HttpServer::HttpServer(HttpServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() { stop(); }

Status HttpServer::start() {
  Impl& s = *impl_;
  std::string host =
      s.opts.address.find(':') == std::string::npos ? s.opts.address : "[" + s.opts.address + "]";
  std::string where = "listen tcp " + host + ":" + std::to_string(s.opts.port);
  beast::error_code ec;
  auto address = net::ip::make_address(s.opts.address, ec);
  if (ec) return Status::Error(where + ": " + ec.message());
  // "Every interface" is the IPv6 any-address with IPv4 mapped onto it, so
  // that clients reach the service through 127.0.0.1 and ::1 alike.
  const bool everyInterface = address.is_v6() && address.is_unspecified();
  tcp::endpoint endpoint(address, s.opts.port);
  s.acceptor.open(endpoint.protocol(), ec);
  if (ec == net::error::address_family_not_supported && everyInterface) {
    endpoint = tcp::endpoint(tcp::v4(), s.opts.port);
    ec.clear();
    s.acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Status::Error(where + ": socket: " + ec.message());
  if (everyInterface && endpoint.protocol() == tcp::v6()) {
    if (s.acceptor.set_option(net::ip::v6_only(false), ec); ec) {
      return Status::Error(where + ": setsockopt: " + ec.message());
    }
  }
  if (s.acceptor.set_option(net::socket_base::reuse_address(true), ec); ec) {
    return Status::Error(where + ": setsockopt: " + ec.message());
  }
  if (s.acceptor.bind(endpoint, ec); ec) return Status::Error(where + ": bind: " + ec.message());
  if (s.acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return Status::Error(where + ": listen: " + ec.message());
  }
  s.port = s.acceptor.local_endpoint(ec).port();
  s.doAccept();
  for (auto& loop : s.loops) {
    s.ioThreads.emplace_back([&loop = *loop] { loop.run(); });
  }
  return Status::OK();
}

std::uint16_t HttpServer::port() const { return impl_->port; }

int HttpServer::loopCount() const { return static_cast<int>(impl_->loops.size()); }

void HttpServer::wait() {
  MutexLock lock(impl_->mu);
  while (!impl_->finished) impl_->cv.wait(impl_->mu);
}

void HttpServer::stop() { impl_->stopAll(); }

}  // namespace loomcore

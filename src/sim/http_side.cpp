// The Beast listeners and sessions of the simulator; see http_side.h. Each
// session and each listener runs its handlers on a strand of its own, so a
// connection's state is touched by one thread at a time.
#include "sim/http_side.h"

#include <array>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/thread_annotations.h"
#include "sim/control_api.h"
#include "sim/multipart_stream.h"
#include "sim/pace.h"
#include "sim/upload_check.h"

namespace loomcore::sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Serves the simulator over HTTP: one listener for the model host, one more per device address,
// and a session for each accepted connection. A session reads the header first and picks the path
// from it: control calls and ordinary requests are read whole, uploads are streamed in chunks
// through a multipart parser. These paths end in an Answer given to act, which delays, hangs, cuts
// or writes it, and a kept-alive connection then returns to the next header. Pending handlers own
// their session or listener, and stop must join the threads before it destroys the io_context they
// run on.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kHeaderLimit = 16 * 1024;

// Judges by the first character that is not white space and parses nothing: "  {oops" counts as
// JSON, an empty body does not.
bool looksLikeJSON(const std::string& body) {
  auto p = body.find_first_not_of(" \t\r\n");
  return p != std::string::npos && (body[p] == '{' || body[p] == '[');
}

}  // namespace

// Shared by the listeners and sessions, which hold plain references to it, so it has to outlive
// them; stop sees to that by destroying the io_context, and the handlers in it, first.
struct HttpSide::Impl {
  World& world;
  const Settings& settings;
  HttpSide* side = nullptr;
  std::unique_ptr<net::io_context> ioc;
  // Keeps run() from returning in the I/O threads when no handler happens to be pending.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
  std::function<Answer(const Call&)> control;  // set before start, then only read

  struct Listener;
  Mutex mu;
  std::shared_ptr<Listener> host GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<Listener>> models GUARDED_BY(mu);  // ip -> listener

  Impl(World& w, const Settings& s) : world(w), settings(s) {}
};

namespace {

// One connection. `modelIP` is empty on the model-host side and the device
// address on a model API.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HttpSide::Impl& impl, std::string modelIP)
      : stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        impl_(impl),
        modelIP_(std::move(modelIP)),
        chunk_(kChunk) {}

  void run() {
    // The accept handler runs on the listener's strand, so the first read is moved onto the
    // session's own. From here on the handlers' captured pointers are what keeps the session
    // alive.
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHeader(); });
  }

 private:
  void readHeader() {
    // A Beast parser reads one message, so each request gets a new one. buffer_ is kept, as it may
    // already hold the start of the next request.
    header_.emplace();
    header_->header_limit(kHeaderLimit);
    // Which body limit applies depends on the kind of request, known once the header is read;
    // readBody and startUpload set their own.
    header_->body_limit(boost::none);
    // On a kept-alive connection this deadline also bounds the idle time before the next request.
    stream_.expires_after(impl_.settings.readTimeout);
    http::async_read_header(
        stream_, buffer_, *header_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code err) {
    // A malformed or oversized header, a timeout and a client that simply closed between requests
    // end alike, without an answer.
    if (err) return close();
    const auto& req = header_->get();
    call_ = Call{};
    call_.method = std::string(req.method_string());
    call_.target = std::string(req.target());
    call_.userID = std::string(req["X-TW-User-ID"]);
    for (const auto& field : req) {
      call_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    keepAlive_ = req.keep_alive();
    // Control calls exist on the model-host side alone and are recognized before uploads; with no
    // control function set, such a target goes on like any other request.
    isControl_ = modelIP_.empty() && impl_.control && ControlAPI::owns(call_.target);
    isUpload_ = modelIP_.empty() && !isControl_ && call_.method == "POST" &&
                matchRoute(call_.method, call_.target).endpoint == Endpoint::kUpload;
    if (isUpload_) {
      // Decided before the body: an early refusal is answered at once, a
      // hang or cut happens before any "100 Continue".
      admission_ = impl_.world.admitUpload(call_, std::string(req[http::field::content_type]));
      // A refusal that is a plain reply and not early falls through: the body is read and dropped
      // first, and endUpload sends the answer.
      if (admission_.refuse &&
          (admission_.early || admission_.refuse->mode != Answer::Mode::kReply)) {
        if (admission_.early) {
          // The unread body would otherwise be parsed as the next request on this connection.
          keepAlive_ = false;
          linger_ = true;
        }
        return act(*admission_.refuse);
      }
    }
    // Clients that stream a body of unknown length ask first and wait (a
    // second, in libcurl) unless told to go on.
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      // A member rather than a local, because the asynchronous write refers to the message until
      // its handler runs.
      continue_ = {};
      continue_.version(11);
      continue_.result(http::status::continue_);
      return http::async_write(stream_, continue_,
                               [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 if (ec) return self->close();
                                 self->readBody();
                               });
    }
    readBody();
  }

  void readBody() {
    if (isUpload_) return startUpload();
    // The new parser takes over the header already parsed and goes on with the body; header_ is
    // not usable again until readHeader fills it.
    full_.emplace(std::move(*header_));
    full_->body_limit(impl_.settings.maxJSONBody);
    http::async_read(
        stream_, buffer_, *full_,
        [self = shared_from_this()](beast::error_code e, std::size_t) { self->onBody(e); });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      // The rest of the body is still in the stream, so no further request can be read from it.
      keepAlive_ = false;
      return act(errorAnswer(413, "request body too large"));
    }
    if (ec) return close();
    call_.body = full_->release().body();
    full_.reset();
    if (isControl_) return act(impl_.control(call_));
    act(modelIP_.empty() ? impl_.world.handle(call_) : impl_.world.handleModelAPI(modelIP_, call_));
  }

  // ---- upload ----

  void startUpload() {
    // check_ and multipart_ are made for admitted uploads only; later steps take a null check_ to
    // mean that the body is just being drained.
    if (!admission_.refuse) {
      check_ = std::make_unique<UploadCheck>();
      multipart_ = std::make_unique<MultipartStream>(admission_.boundary);
    }
    upload_.emplace(std::move(*header_));
    upload_->body_limit(boost::none);
    // Beast reads into the buffer's free capacity (at least 512 bytes); a
    // chunk-sized buffer makes each read take a whole chunk.
    buffer_.reserve(kChunk);
    uploadStart_ = std::chrono::steady_clock::now();
    bodyBytes_ = 0;
    readChunk();
  }

  void readChunk() {
    // True at once for a request without a body, so an empty upload goes straight to its answer.
    if (upload_->is_done()) return endUpload();
    std::size_t want = chunk_.size();
    if (!admission_.refuse) {
      // A hold stops the body at its byte; a rate limit spaces the reads.
      if (auto stall = impl_.world.uploadStall(admission_, bodyBytes_)) {
        if (bodyBytes_ >= *stall) return waitThenRead(kHoldRecheck);
        // Shortens the read to end exactly at the hold: with a hold at byte 100000 and 65536 bytes
        // read, want becomes 34464, and the next pass finds the hold reached.
        want = std::min<std::uint64_t>(want, *stall - bodyBytes_);
      }
      auto wait = paceWait(bodyBytes_, admission_.bytesPerSecond,
                           std::chrono::steady_clock::now() - uploadStart_);
      if (wait.count() > 0) return waitThenRead(wait);
      want = std::min(want, paceChunk(admission_.bytesPerSecond, chunk_.size()));
    }
    lastWant_ = want;
    // The parser moves data forward and lowers size as it fills the chunk, so both are set again
    // before each read.
    upload_->get().body().data = chunk_.data();
    upload_->get().body().size = want;
    stream_.expires_after(impl_.settings.readTimeout);
    http::async_read(
        stream_, buffer_, *upload_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onChunk(ec); });
  }

  void onChunk(beast::error_code ec) {
    // need_buffer is how Beast reports a full chunk with more body to come, not a failure.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      // The client went away mid-body; nothing can be answered.
      if (check_) {
        impl_.world.finishUpload(admission_, *check_,
                                 Status::Error("upload cut off: " + ec.message()));
      }
      return close();
    }
    // size now holds the room left over: 65536 asked with 64536 left means 1000 bytes arrived.
    std::size_t n = lastWant_ - upload_->get().body().size;
    bodyBytes_ += n;
    // A refused upload is drained unread so that the client sees the answer.
    if (check_ && bodyStatus_.ok() && n > 0) {
      bodyStatus_ = multipart_->feed(std::string_view(chunk_.data(), n), check_->sink());
    }
    readChunk();
  }

  void waitThenRead(std::chrono::nanoseconds wait) {
    // No read is pending during the wait, so readTimeout does not cut off an upload that is held
    // or paced for long.
    timer_.expires_after(wait);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->close();
      self->readChunk();
    });
  }

  void endUpload() {
    Answer a;
    if (admission_.refuse) {
      a = *admission_.refuse;
    } else {
      // finish is asked only when every feed succeeded, so it cannot replace an earlier error.
      if (bodyStatus_.ok()) bodyStatus_ = multipart_->finish();
      a = impl_.world.finishUpload(admission_, *check_, bodyStatus_);
    }
    // Cleared before act, since the answer may lead to another upload on this connection, which
    // must not meet the old check or status. The answer is a copy by now and does not need
    // admission_.
    upload_.reset();
    check_.reset();
    multipart_.reset();
    bodyStatus_ = Status::OK();
    admission_ = {};
    act(std::move(a));
  }

  // ---- answers ----

  void act(Answer a) {
    // Hang and cut take effect at once: their delay and later are not looked at, and no status is
    // logged here.
    switch (a.mode) {
      case Answer::Mode::kHang:
        return hang();
      case Answer::Mode::kCut:
        return close();
      case Answer::Mode::kReply:
        break;
    }
    // A deferred answer goes through the timer even with no delay, so later() runs from a fresh
    // handler instead of deeper in this call.
    if (a.delay.count() > 0 || a.later) {
      timer_.expires_after(a.delay);
      timer_.async_wait(
          [self = shared_from_this(), a = std::move(a)](beast::error_code ec) mutable {
            if (ec) return self->close();
            if (!a.later) return self->write(a);
            // A deferred answer may defer again (a held request, a start).
            std::size_t idx = a.logIndex;
            Answer next = a.later();
            // The follow-up answer inherits the log entry of the request, so the status finally
            // written lands there.
            next.logIndex = idx;
            self->act(std::move(next));
          });
      return;
    }
    write(a);
  }

  void write(const Answer& a) {
    // Logged before sending, so a client that has read the answer finds its status in the log.
    // SIZE_MAX marks an answer without a log entry.
    if (a.logIndex != SIZE_MAX) impl_.world.setLogStatus(a.logIndex, a.status);
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(a.status));
    res_.set(http::field::server, "model-host-sim");
    res_.set(http::field::content_type, !a.contentType.empty()  ? a.contentType
                                        : looksLikeJSON(a.body) ? "application/json"
                                                                : "text/plain; charset=utf-8");
    res_.keep_alive(keepAlive_);
    res_.body() = a.body;
    if (a.chunked) {
      res_.chunked(true);  // like a server that streams events as they come
    } else {
      // Sets Content-Length from the body, which a kept-alive client needs to find the answer's
      // end; chunked answers mark their end themselves.
      res_.prepare_payload();
    }
    stream_.expires_after(impl_.settings.readTimeout);
    http::async_write(stream_, res_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        // Tested before keepAlive_, which is false here too: the other order would
                        // close at once and skip the lingering.
                        if (!ec && self->linger_) return self->linger();
                        if (ec || !self->keepAlive_) return self->close();
                        self->readHeader();
                      });
  }

  // Holds the request unanswered until the client gives up (or the
  // simulator stops).
  void hang() {
    stream_.expires_never();
    // Reading is what reveals that the client has closed. Bytes that arrive are thrown away, so
    // the connection cannot go back to serving requests.
    stream_.async_read_some(net::buffer(sink_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->hang();
                            });
  }

  // After answering a body left unread: stop sending and discard what the
  // client still sends until it closes, so that it reads the answer instead
  // of a connection reset.
  void linger() {
    linger_ = false;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    drain();
  }

  void drain() {
    // Renewed for each read, so a client that falls silent without closing is dropped after
    // readTimeout.
    stream_.expires_after(impl_.settings.readTimeout);
    stream_.async_read_some(net::buffer(chunk_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  // Errors are ignored because the client may have closed first. The session itself goes when the
  // last handler lets go of it.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  // Declared after stream_, whose executor its initializer uses; this puts timer handlers on the
  // session's strand.
  net::steady_timer timer_;
  HttpSide::Impl& impl_;
  const std::string modelIP_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<http::string_body>> full_;
  std::optional<http::request_parser<http::buffer_body>> upload_;
  std::vector<char> chunk_;
  std::array<char, 512> sink_{};
  Call call_;
  bool keepAlive_ = true;
  bool isUpload_ = false;
  bool isControl_ = false;
  bool linger_ = false;  // close by lingering after the answer
  std::chrono::steady_clock::time_point uploadStart_;
  std::uint64_t bodyBytes_ = 0;  // of the upload body, handed on so far
  std::size_t lastWant_ = 0;     // bytes asked of the last body read
  http::response<http::string_body> res_;
  http::response<http::empty_body> continue_;
  World::UploadAdmission admission_;
  std::unique_ptr<UploadCheck> check_;
  std::unique_ptr<MultipartStream> multipart_;
  Status bodyStatus_;
};

}  // namespace

struct HttpSide::Impl::Listener : std::enable_shared_from_this<Listener> {
  Listener(HttpSide::Impl& i, std::string modelIP)
      : impl(i), ip(std::move(modelIP)), acceptor(net::make_strand(*i.ioc)) {}

  // Each step runs only if the one before it succeeded, so ec still holds the first failure when
  // the message is built.
  Status open(const tcp::endpoint& ep) {
    beast::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
      return Status::Error("listen on " + ep.address().to_string() + ":" +
                           std::to_string(ep.port()) + ": " + ec.message());
    return Status::OK();
  }

  void accept() {
    acceptor.async_accept(
        net::make_strand(*impl.ioc),
        [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
          // An aborted accept means that the acceptor is going away and ends the loop; after other
          // errors the listener goes on accepting.
          if (ec == net::error::operation_aborted) return;
          if (!ec) {
            (self->ip.empty() ? self->impl.side->hostConnections_
                              : self->impl.side->modelConnections_)++;
            std::make_shared<Session>(std::move(socket), self->impl, self->ip)->run();
          }
          self->accept();
        });
  }

  HttpSide::Impl& impl;
  const std::string ip;
  tcp::acceptor acceptor;
};

HttpSide::HttpSide(World& world, const Settings& settings)
    : impl_(std::make_unique<Impl>(world, settings)) {
  impl_->side = this;
}

HttpSide::~HttpSide() { stop(); }

Status HttpSide::start() {
  beast::error_code ec;
  auto address = net::ip::make_address(impl_->settings.listenAddress, ec);
  // make_address takes literal addresses and resolves no names, so "localhost" is refused here as
  // well.
  if (ec || !address.is_loopback()) {
    return Status::Error("listen address must be a loopback address: " +
                         impl_->settings.listenAddress);
  }
  impl_->ioc = std::make_unique<net::io_context>(impl_->settings.ioThreads);
  impl_->work.emplace(impl_->ioc->get_executor());
  auto host = std::make_shared<Impl::Listener>(*impl_, "");
  Status s = host->open(tcp::endpoint(address, impl_->settings.port));
  if (!s.ok()) {
    // Undone in this order because the acceptor must go before its context. A null ioc means "not
    // running" to listen and stop.
    impl_->work.reset();
    host.reset();
    impl_->ioc.reset();
    return s;
  }
  // Read back from the socket, since a configured port 0 lets the system choose one.
  impl_->port = host->acceptor.local_endpoint().port();
  {
    MutexLock lock(impl_->mu);
    impl_->host = host;
  }
  net::post(host->acceptor.get_executor(), [host] { host->accept(); });
  // At least one thread runs even when ioThreads is 0; the accept posted above waits until then.
  for (int i = 0; i < std::max(1, impl_->settings.ioThreads); ++i) {
    impl_->threads.emplace_back([ioc = impl_->ioc.get()] { ioc->run(); });
  }
  return Status::OK();
}

void HttpSide::setControl(std::function<Answer(const Call&)> control) {
  impl_->control = std::move(control);
}

std::uint16_t HttpSide::port() const { return impl_->port; }

Status HttpSide::listen(const std::string& ip) {
  MutexLock lock(impl_->mu);
  if (!impl_->ioc) return Status::Error("simulator not running");
  // Asking again for an address already served succeeds without a second socket. A failed open is
  // not recorded, so it can be tried again.
  if (impl_->models.count(ip) != 0) return Status::OK();
  beast::error_code ec;
  auto address = net::ip::make_address(ip, ec);
  if (ec || !address.is_loopback()) {
    return Status::Error("device address " + ip + " is not a loopback address");
  }
  auto l = std::make_shared<Impl::Listener>(*impl_, ip);
  Status s = l->open(tcp::endpoint(address, impl_->settings.modelAPIPort));
  if (!s.ok()) return s;
  impl_->models[ip] = l;
  net::post(l->acceptor.get_executor(), [l] { l->accept(); });
  return Status::OK();
}

// Does nothing when not running, so the destructor may call it after an explicit stop. It must not
// be called from a handler, because it joins the threads that run them.
void HttpSide::stop() {
  if (!impl_->ioc) return;
  impl_->work.reset();
  impl_->ioc->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  {
    MutexLock lock(impl_->mu);
    // After the join no handler is running, so these references can be dropped; they must go
    // before the context does.
    impl_->host.reset();
    impl_->models.clear();
  }
  // Destroying the context destroys every pending handler and with it every
  // session and listener that it kept alive.
  impl_->ioc.reset();
}

}  // namespace loomcore::sim

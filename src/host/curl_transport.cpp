// CurlTransport on libcurl's multi interface.
//
// Each exchange runs on the calling thread through a (multi, easy) handle
// pair taken from a small pool, so that connections stay open between calls
// and the context's end can wake the wait in curl_multi_poll at once.
// Thread safety: the pool is guarded by a mutex and a pair serves one call at
// a time; curl_multi_wakeup, which curl allows from any thread, is the only
// curl call made from another thread (the one that ends the context).
#include "host/curl_transport.h"

#include <curl/curl.h>

#include <charconv>
#include <mutex>

#include "core/thread_annotations.h"

namespace loomcore {
namespace {

// Handle pairs kept for reuse; more concurrent calls create short-lived ones.
constexpr std::size_t kMaxIdleHandles = 4;
// Larger reads from the file than curl's 64 KiB default cut the per-chunk
// overhead of long uploads.
constexpr long kUploadBufferSize = 512 * 1024;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// What the callbacks learn about one exchange.
struct Exchange {
  HttpAnswer answer;
  BodyLimits limits;
  bool cut = false;  // transfer stopped on purpose at the limit
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Each response (including interim 1xx ones) starts with its status line.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    HttpAnswer& a = ex->answer;
    a.status = 0;
    a.reason.clear();
    a.body.clear();
    ex->cut = false;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), a.status);
      std::size_t sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) {
        std::string_view reason = rest.substr(sp2 + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' ||
                                   reason.back() == ' ' || reason.back() == '\t')) {
          reason.remove_suffix(1);
        }
        a.reason.assign(reason);
      }
    }
  }
  return size * n;
}

// Keeps the body up to the limit for its status; past it the transfer stops,
// which closes the connection instead of reading what nobody wants.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string& body = ex->answer.body;
  std::size_t len = size * n;
  std::size_t limit = isSuccess(ex->answer.status) ? ex->limits.success : ex->limits.other;
  std::size_t room = limit > body.size() ? limit - body.size() : 0;
  if (len <= room) {
    body.append(data, len);
    return len;
  }
  body.append(data, room);
  ex->cut = true;
  return CURL_WRITEFUNC_ERROR;
}

// The file part's source: the open file, read as curl sends it.
struct FileSource {
  ReadableFile* file = nullptr;
  std::int64_t readSoFar = 0;
  const std::function<void(std::int64_t, bool)>* onRead = nullptr;
  Status error;  // the read error (or a failing progress callback)
};

std::size_t onFileRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* src = static_cast<FileSource*>(user);
  Result<std::size_t> got = src->file->read(buf, size * n);
  if (!got.ok()) {
    src->error = got.status();
    return CURL_READFUNC_ABORT;
  }
  src->readSoFar += static_cast<std::int64_t>(*got);
  if (src->onRead && *src->onRead) {
    try {
      (*src->onRead)(src->readSoFar, *got == 0);
    } catch (const std::exception& e) {
      src->error = Status::Error(std::string("upload progress: ") + e.what());
      return CURL_READFUNC_ABORT;
    }
  }
  return *got;
}

// curl rewinds the body when it must send the request again.
int onFileSeek(void* user, curl_off_t offset, int origin) {
  auto* src = static_cast<FileSource*>(user);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  if (!src->file->rewind().ok()) return CURL_SEEKFUNC_FAIL;
  src->readSoFar = 0;
  return CURL_SEEKFUNC_OK;
}

struct Handles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

bool appendHeader(HeaderList& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

// The caller's headers and no "Expect: 100-continue" wait. A CR, LF or NUL
// would end the header early and let a value write headers of its own, so
// such a header is refused; the text names the header but never quotes the
// value, which may be a secret.
Result<HeaderList> buildHeaders(const std::vector<HttpHeader>& headers) {
  constexpr std::string_view kBreaks("\r\n\0", 3);
  HeaderList list(nullptr, &curl_slist_free_all);
  for (const HttpHeader& h : headers) {
    if (h.name.empty() || h.name.find_first_of(kBreaks) != std::string::npos ||
        h.name.find(':') != std::string::npos) {
      return Status::Error("invalid HTTP header name");
    }
    if (h.value.find_first_of(kBreaks) != std::string::npos) {
      return Status::Error("invalid value of HTTP header " + h.name);
    }
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!appendHeader(list, line)) return Status::Error("out of memory building request headers");
  }
  if (!appendHeader(list, "Expect:"))
    return Status::Error("out of memory building request headers");
  return list;
}

}  // namespace

std::string_view httpMethodName(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet:
      return "GET";
    case HttpMethod::kPost:
      return "POST";
    case HttpMethod::kDelete:
      return "DELETE";
  }
  return "GET";
}

struct CurlTransport::Impl {
  std::chrono::milliseconds limit;
  Mutex mu;
  std::vector<std::unique_ptr<Handles>> idle GUARDED_BY(mu);

  // A pair for the length of one call, given back afterwards.
  class Lease {
   public:
    explicit Lease(Impl* impl) : impl_(impl) {
      {
        MutexLock lock(impl_->mu);
        if (!impl_->idle.empty()) {
          h_ = std::move(impl_->idle.back());
          impl_->idle.pop_back();
        }
      }
      if (!h_) h_ = std::make_unique<Handles>();
    }
    ~Lease() {
      if (!ok()) return;
      MutexLock lock(impl_->mu);
      if (impl_->idle.size() < kMaxIdleHandles) impl_->idle.push_back(std::move(h_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    bool ok() const { return h_ && h_->multi != nullptr && h_->easy != nullptr; }
    Handles& get() { return *h_; }

   private:
    Impl* impl_;
    std::unique_ptr<Handles> h_;
  };

  // Sets the options every exchange shares. `headers` must outlive the call.
  // A request that changes the host's state goes on a connection of its own:
  // curl sends a request again, unasked, when a kept-alive connection dies
  // before any answer, and the host may already have done the work (started
  // a job, loaded an image). On a fresh connection curl never retries, so
  // such a request reaches the host at most once and a cut is an error.
  static void prepare(CURL* e, Exchange& ex, const std::string& url, curl_slist* headers,
                      bool changesState) {
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, changesState ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // The host is reached directly; proxy variables of the environment do
    // not redirect it, and redirects are not followed.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // The path is sent exactly as built: an escaped value is one segment
    // even when it reads "." or "..".
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf);
  }

  // Runs the prepared transfer until it ends or the context ends. Returns OK
  // when an answer was received (whatever its status), the context's error
  // when the context ended first, and otherwise the transport's error.
  // `source` is the upload's file, whose read error wins over curl's.
  Status run(const ContextPtr& ctx, Handles& h, Exchange& ex, std::string_view method,
             const std::string& url, FileSource* source) {
    if (Status err = ctx->err(); !err.ok()) return err;
    long timeoutMs = limit.count() > 0 ? static_cast<long>(limit.count()) : 0;
    bool contextBound = false;
    if (auto left = ctx->remaining()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      if (ms <= 0) {
        ctx->wait();  // the deadline has passed; the timer ends the context now
        return ctx->err();
      }
      if (timeoutMs == 0 || ms <= timeoutMs) {
        timeoutMs = static_cast<long>(ms);
        contextBound = true;
      }
    }
    curl_easy_setopt(h.easy, CURLOPT_TIMEOUT_MS, timeoutMs);

    Context::Registration wake = ctx->onDone([multi = h.multi] { curl_multi_wakeup(multi); });
    if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) {
      return Status::Error(std::string(method) + " \"" + url + "\": cannot start the transfer");
    }
    bool finished = false;
    CURLcode code = CURLE_OK;
    CURLMcode mcode = CURLM_OK;
    while (!finished) {
      int running = 0;
      mcode = curl_multi_perform(h.multi, &running);
      if (mcode != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) {
          code = msg->data.result;
          finished = true;
        }
      }
      if (finished || ctx->done()) break;
      mcode = curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
      if (mcode != CURLM_OK) break;
    }
    curl_multi_remove_handle(h.multi, h.easy);
    wake.reset();

    if (!finished) {
      if (ctx->done()) return ctx->err();
      return Status::Error(std::string(method) + " \"" + url + "\": " + curl_multi_strerror(mcode));
    }
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && ex.cut)) {
      long status = 0;
      curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
      ex.answer.status = static_cast<int>(status);
      return Status::OK();
    }
    if (source != nullptr && !source->error.ok()) return source->error;
    if (ctx->done()) return ctx->err();
    if (code == CURLE_OPERATION_TIMEDOUT && contextBound) {
      // curl's clock ran out with the context's deadline; report the deadline.
      if (!ctx->sleepFor(std::chrono::seconds(2)).ok()) return ctx->err();
    }
    std::string detail = ex.errbuf[0] != '\0' ? std::string(ex.errbuf) : curl_easy_strerror(code);
    return Status::Error(std::string(method) + " \"" + url + "\": " + detail);
  }
};

CurlTransport::CurlTransport(std::chrono::milliseconds exchangeLimit)
    : impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->limit = exchangeLimit;
}

CurlTransport::~CurlTransport() = default;

Result<HttpAnswer> CurlTransport::exchange(const ContextPtr& ctx, const HttpRequest& request) {
  Result<HeaderList> headers = buildHeaders(request.headers);
  if (!headers.ok()) return headers.status();
  Impl::Lease lease(impl_.get());
  if (!lease.ok()) return Status::Error("cannot create an HTTP client handle");
  CURL* e = lease.get().easy;
  Exchange ex;
  ex.limits = request.limits;
  Impl::prepare(e, ex, request.url, headers->get(), request.method != HttpMethod::kGet);
  switch (request.method) {
    case HttpMethod::kPost:
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      break;
    case HttpMethod::kDelete:
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
    case HttpMethod::kGet:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
  }
  if (request.stallLimit.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallLimit.count()));
  }
  Status s = impl_->run(ctx, lease.get(), ex, httpMethodName(request.method), request.url, nullptr);
  if (!s.ok()) return s;
  return std::move(ex.answer);
}

Result<HttpAnswer> CurlTransport::postMultipart(const ContextPtr& ctx, const std::string& url,
                                                const std::vector<HttpHeader>& headerList,
                                                BodyLimits limits,
                                                const std::vector<MultipartField>& fields,
                                                const MultipartFile& file) {
  Result<HeaderList> headers = buildHeaders(headerList);
  if (!headers.ok()) return headers.status();

  if (file.source == nullptr) return Status::Error("multipart upload without a file");
  FileSource source;
  source.file = file.source;
  source.onRead = &file.onRead;

  Impl::Lease lease(impl_.get());
  if (!lease.ok()) return Status::Error("cannot create an HTTP client handle");
  CURL* e = lease.get().easy;
  Exchange ex;
  ex.limits = limits;

  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(curl_mime_init(e), &curl_mime_free);
  if (!mime) return Status::Error("cannot build the multipart form");
  bool built = true;
  for (const MultipartField& f : fields) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    built = built && part != nullptr && curl_mime_name(part, f.name.c_str()) == CURLE_OK &&
            curl_mime_data(part, f.value.data(), f.value.size()) == CURLE_OK;
  }
  curl_mimepart* filePart = curl_mime_addpart(mime.get());
  // No declared size: the body is sent chunked while the file is read.
  built = built && filePart != nullptr &&
          curl_mime_name(filePart, file.fieldName.c_str()) == CURLE_OK &&
          curl_mime_filename(filePart, file.fileName.c_str()) == CURLE_OK &&
          curl_mime_type(filePart, file.contentType.c_str()) == CURLE_OK &&
          curl_mime_data_cb(filePart, -1, &onFileRead, &onFileSeek, nullptr, &source) == CURLE_OK;
  if (!built) return Status::Error("cannot build the multipart form");

  Impl::prepare(e, ex, url, headers->get(), true);
  curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  Status s = impl_->run(ctx, lease.get(), ex, "POST", url, &source);
  curl_easy_setopt(e, CURLOPT_MIMEPOST, nullptr);
  if (!s.ok()) return s;
  // A read error that curl did not get to report still fails the upload.
  if (!source.error.ok()) return source.error;
  return std::move(ex.answer);
}

}  // namespace loomcore

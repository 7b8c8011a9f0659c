// HostClient on libcurl, and the model-host endpoint paths.
//
// Each exchange runs on the calling thread through a (multi, easy) handle
// pair taken from a small pool, so that connections stay open between calls
// and the context's end can wake the wait in curl_multi_poll at once.
// Thread safety: the pool is guarded by a mutex and a pair serves one call at
// a time; curl_multi_wakeup, which curl allows from any thread, is the only
// curl call made from another thread (the one that ends the context).
#include "host/host_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <sstream>

#include <boost/beast/http/status.hpp>

#include "core/url_escape.h"

namespace loomcore {
namespace {

using nlohmann::json;

// A success answer is decoded from at most this many bytes.
constexpr std::size_t kDecodeLimit = 1048576;
// Bytes of an error answer quoted in the error text.
constexpr std::size_t kErrorBodyLimit = 32768;
// Bytes of a DELETE's error answer searched for the not-found phrases.
constexpr std::size_t kDeleteBodyLimit = 4096;
// Success bodies nobody reads are drained up to this size so that the
// connection can serve the next call; a longer one closes the connection.
constexpr std::size_t kDrainLimit = 65536;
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

// Length of the white-space character that starts `s` (0 when none): ASCII
// white space and the Unicode space characters, encoded in UTF-8.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto starts = [&](std::string_view p) { return s.starts_with(p); };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") ||
      starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
    return 3;
  }
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A) {
    return 3;  // U+2000 .. U+200A
  }
  return 0;
}

std::size_t trailingSpace(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

// "502 Bad Gateway": the code and the reason phrase the host sent, or the
// standard phrase when it sent none.
std::string statusLineText(int code, const std::string& reason) {
  std::string text = std::to_string(code);
  if (!reason.empty()) return text + " " + reason;
  std::string_view phrase =
      boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(code));
  if (phrase != "<unknown-status>") text.append(" ").append(phrase);
  return text;
}

// The first JSON value of `body`; what follows it is not looked at.
Result<json> decodeFirstValue(std::string body) {
  std::istringstream in(std::move(body));
  json value;
  try {
    in >> value;
  } catch (const json::exception& e) {
    return Status::Error(std::string("decode host answer: ") + e.what());
  }
  return value;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What the callbacks learn about one exchange.
struct Exchange {
  int status = 0;
  std::string reason;
  std::string body;
  std::size_t successLimit = 0;  // body bytes kept on a 2xx answer
  std::size_t otherLimit = 0;    // on any other answer
  bool cut = false;              // transfer stopped on purpose at the limit
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Each response (including interim 1xx ones) starts with its status line.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    ex->status = 0;
    ex->reason.clear();
    ex->body.clear();
    ex->cut = false;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), ex->status);
      std::size_t sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) {
        std::string_view reason = rest.substr(sp2 + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' ||
                                   reason.back() == ' ' || reason.back() == '\t')) {
          reason.remove_suffix(1);
        }
        ex->reason.assign(reason);
      }
    }
  }
  return size * n;
}

// Keeps the body up to the limit for its status; past it the transfer stops,
// which closes the connection instead of reading what nobody wants.
std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::size_t limit = isSuccess(ex->status) ? ex->successLimit : ex->otherLimit;
  std::size_t room = limit > ex->body.size() ? limit - ex->body.size() : 0;
  if (len <= room) {
    ex->body.append(data, len);
    return len;
  }
  ex->body.append(data, room);
  ex->cut = true;
  return CURL_WRITEFUNC_ERROR;
}

// The file part's source: the file on disk, read as curl sends it.
struct FileSource {
  int fd = -1;
  std::string path;
  std::int64_t readSoFar = 0;
  const std::function<void(std::int64_t, bool)>* onRead = nullptr;
  Status error;  // the read error (or a failing progress callback)
};

std::size_t onFileRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* src = static_cast<FileSource*>(user);
  ssize_t got;
  do {
    got = ::read(src->fd, buf, size * n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    src->error = Status::Error("read " + src->path + ": " + std::strerror(errno));
    return CURL_READFUNC_ABORT;
  }
  src->readSoFar += got;
  if (src->onRead && *src->onRead) {
    try {
      (*src->onRead)(src->readSoFar, got == 0);
    } catch (const std::exception& e) {
      src->error = Status::Error(std::string("upload progress: ") + e.what());
      return CURL_READFUNC_ABORT;
    }
  }
  return static_cast<std::size_t>(got);
}

// curl rewinds the body when it must send the request again.
int onFileSeek(void* user, curl_off_t offset, int origin) {
  auto* src = static_cast<FileSource*>(user);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  if (::lseek(src->fd, 0, SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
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

}  // namespace

struct HostClient::Impl {
  std::chrono::milliseconds limit;
  std::mutex mu;
  std::vector<std::unique_ptr<Handles>> idle;  // guarded by mu

  // A pair for the length of one call, given back afterwards.
  class Lease {
   public:
    explicit Lease(Impl* impl) : impl_(impl) {
      {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (!impl_->idle.empty()) {
          h_ = std::move(impl_->idle.back());
          impl_->idle.pop_back();
        }
      }
      if (!h_) h_ = std::make_unique<Handles>();
    }
    ~Lease() {
      if (!ok()) return;
      std::lock_guard<std::mutex> lock(impl_->mu);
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
  void prepare(CURL* e, Exchange& ex, const std::string& url, curl_slist* headers) {
    curl_easy_reset(e);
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

  // The headers of every call: the user, no "Expect: 100-continue" wait.
  static Result<HeaderList> baseHeaders(std::string_view userID) {
    if (userID.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return Status::Error("invalid user id for the model-host service");
    }
    HeaderList list(nullptr, &curl_slist_free_all);
    // "Name;" is curl's way to send a header with an empty value.
    std::string user = userID.empty() ? std::string("X-TW-User-ID;")
                                      : "X-TW-User-ID: " + std::string(userID);
    if (!appendHeader(list, user) || !appendHeader(list, "Expect:")) {
      return Status::Error("out of memory building request headers");
    }
    return list;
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
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && ex.cut)) return Status::OK();
    if (source != nullptr && !source->error.ok()) return source->error;
    if (ctx->done()) return ctx->err();
    if (code == CURLE_OPERATION_TIMEDOUT && contextBound) {
      // curl's clock ran out with the context's deadline; report the deadline.
      if (!ctx->sleepFor(std::chrono::seconds(2)).ok()) return ctx->err();
    }
    std::string detail = ex.errbuf[0] != '\0' ? std::string(ex.errbuf) : curl_easy_strerror(code);
    return Status::Error(std::string(method) + " \"" + url + "\": " + detail);
  }

  // One JSON-less exchange (GET, DELETE) or a POST of `jsonBody`.
  Status exchange(const ContextPtr& ctx, std::string_view method, const std::string& url,
                  std::string_view userID, const std::string* jsonBody, Exchange& ex) {
    Result<HeaderList> headers = baseHeaders(userID);
    if (!headers.ok()) return headers.status();
    if (jsonBody != nullptr && !appendHeader(*headers, "Content-Type: application/json")) {
      return Status::Error("out of memory building request headers");
    }
    Lease lease(this);
    if (!lease.ok()) return Status::Error("cannot create an HTTP client handle");
    CURL* e = lease.get().easy;
    prepare(e, ex, url, headers->get());
    if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(jsonBody->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, jsonBody->data());
    } else if (method == "DELETE") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    Status s = run(ctx, lease.get(), ex, method, url, nullptr);
    if (s.ok()) {
      long code = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
      ex.status = static_cast<int>(code);
    }
    return s;
  }
};

HostClient::HostClient(std::string backend, std::chrono::milliseconds exchangeLimit)
    : backend_(std::move(backend)), impl_(std::make_unique<Impl>()) {
  initCurlOnce();
  impl_->limit = exchangeLimit;
}

HostClient::~HostClient() = default;

Result<json> HostClient::getHost(const ContextPtr& ctx, std::string_view path,
                                 std::string_view userID) {
  Exchange ex;
  ex.successLimit = kDecodeLimit;
  ex.otherLimit = kErrorBodyLimit;
  if (Status s = impl_->exchange(ctx, "GET", backend_ + std::string(path), userID, nullptr, ex);
      !s.ok()) {
    return s;
  }
  if (!isSuccess(ex.status)) {
    return Status::Error("Host " + statusLineText(ex.status, ex.reason) + ": " +
                         std::string(trimSpace(ex.body)));
  }
  return decodeFirstValue(std::move(ex.body));
}

Result<json> HostClient::postHost(const ContextPtr& ctx, std::string_view path,
                                  const json& body, std::string_view userID, bool wantResult) {
  std::string encoded;
  try {
    // Invalid UTF-8 in a text becomes U+FFFD rather than failing the call.
    encoded = body.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception& e) {
    return Status::Error(std::string("encode host request: ") + e.what());
  }
  Exchange ex;
  ex.successLimit = wantResult ? kDecodeLimit : kDrainLimit;
  ex.otherLimit = kErrorBodyLimit;
  if (Status s =
          impl_->exchange(ctx, "POST", backend_ + std::string(path), userID, &encoded, ex);
      !s.ok()) {
    return s;
  }
  if (!isSuccess(ex.status)) {
    return Status::Error("Host " + statusLineText(ex.status, ex.reason) + ": " +
                         std::string(trimSpace(ex.body)));
  }
  if (!wantResult) return json(nullptr);
  return decodeFirstValue(std::move(ex.body));
}

Status HostClient::deleteHost(const ContextPtr& ctx, std::string_view path,
                              std::string_view userID) {
  Exchange ex;
  ex.successLimit = kDrainLimit;
  ex.otherLimit = kDeleteBodyLimit;
  if (Status s = impl_->exchange(ctx, "DELETE", backend_ + std::string(path), userID, nullptr, ex);
      !s.ok()) {
    return s;
  }
  if (isSuccess(ex.status) || ex.status == 404) return Status::OK();
  if (ex.status == 400 || ex.status == 502) {
    // The host words "already gone" this way, with its own misspelling too.
    std::string lower = asciiLower(ex.body);
    if (lower.find("service direcory not found") != std::string::npos ||
        lower.find("service directory not found") != std::string::npos) {
      return Status::OK();
    }
  }
  return Status::Error("Host " + statusLineText(ex.status, ex.reason) + ": " +
                       std::string(trimSpace(ex.body)));
}

Result<UploadAnswer> HostClient::uploadMultipart(const ContextPtr& ctx, std::string_view path,
                                                 std::string_view userID,
                                                 const std::vector<MultipartField>& fields,
                                                 const MultipartFile& file,
                                                 std::size_t errorBodyLimit) {
  std::string url = backend_ + std::string(path);
  Result<HeaderList> headers = Impl::baseHeaders(userID);
  if (!headers.ok()) return headers.status();

  FileSource source;
  source.path = file.path;
  source.onRead = &file.onRead;
  source.fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source.fd < 0) return Status::Error("open " + file.path + ": " + std::strerror(errno));
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeFd{source.fd};

  Impl::Lease lease(impl_.get());
  if (!lease.ok()) return Status::Error("cannot create an HTTP client handle");
  CURL* e = lease.get().easy;
  Exchange ex;
  ex.successLimit = kDrainLimit;
  ex.otherLimit = errorBodyLimit;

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

  impl_->prepare(e, ex, url, headers->get());
  curl_easy_setopt(e, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  Status s = impl_->run(ctx, lease.get(), ex, "POST", url, &source);
  curl_easy_setopt(e, CURLOPT_MIMEPOST, nullptr);
  if (!s.ok()) return s;
  // A read error that curl did not get to report still fails the upload.
  if (!source.error.ok()) return source.error;

  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  UploadAnswer answer;
  answer.status = static_cast<int>(code);
  answer.statusLine = statusLineText(answer.status, ex.reason);
  if (!isSuccess(answer.status)) answer.body = std::move(ex.body);
  return answer;
}

namespace hostpath {
namespace {

std::string device(std::string_view serial, std::string_view rest) {
  return std::string(kPrefix) + "devices/" + escapePathSegment(serial) + std::string(rest);
}

}  // namespace

std::string devices() { return std::string(kPrefix) + "devices"; }
std::string deviceResources(std::string_view serial) { return device(serial, "/resources"); }
std::string processStatus(std::string_view serial) { return device(serial, "/process/status"); }
std::string processStop(std::string_view serial) { return device(serial, "/process/stop"); }
std::string artifactsStatus(std::string_view serial) {
  return device(serial, "/artifacts/status");
}
std::string imagesStatus(std::string_view serial) { return device(serial, "/images/status"); }
std::string artifactsPrepare() { return std::string(kPrefix) + "artifacts/prepare"; }
std::string artifactsPrepareJobPrefix() { return std::string(kPrefix) + "artifacts/prepare/"; }
std::string artifactsUpload(std::string_view serial) {
  return device(serial, "/artifacts/upload");
}
std::string imagesLoad(std::string_view serial) { return device(serial, "/images/load"); }
std::string imagesLoadJobPrefix(std::string_view serial) {
  return device(serial, "/images/load/");
}
std::string cacheRestore(std::string_view serial) { return device(serial, "/cache/restore"); }
std::string servicesDeploy(std::string_view serial) {
  return device(serial, "/services/deploy");
}
std::string servicesProgress(std::string_view serial, std::string_view serviceID) {
  return device(serial, "/services/progress?serviceId=") + escapeQueryComponent(serviceID);
}
std::string service(std::string_view serial, std::string_view serviceID) {
  return device(serial, "/services/") + escapePathSegment(serviceID);
}
std::string job(std::string_view prefix, std::string_view jobID) {
  return std::string(prefix) + escapePathSegment(jobID);
}
std::string jobCancel(std::string_view prefix, std::string_view jobID) {
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  return std::string(prefix) + "/" + escapePathSegment(jobID) + "/cancel";
}

}  // namespace hostpath
}  // namespace loomcore

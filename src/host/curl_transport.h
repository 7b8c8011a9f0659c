// CurlTransport: one HTTP exchange at a time per call, over libcurl, for any
// client of the service that talks to an HTTP API (the model-host service,
// a readiness probe of a model API).
//
// The transport knows URLs, headers and byte limits, nothing of what the
// answers mean: it returns the status code, the reason phrase and the body
// as received (up to the limit of the answer's status class) and leaves the
// judging to the caller. Every exchange goes straight to the URL's host (no
// proxy, no redirects, http and https only), sends the path exactly as given,
// is limited to the transport's total time and ends promptly when the
// caller's context ends; the error then is the context's own, so that
// Status::isCanceled()/isDeadlineExceeded() see it. Connections are reused
// between calls.
//
// Thread safety: all methods may be called from several threads at once;
// the transport must outlive every call made on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/status.h"
#include "host/multipart.h"

namespace loomcore {

enum class HttpMethod { kGet, kPost, kDelete };

// "GET", "POST" or "DELETE".
std::string_view httpMethodName(HttpMethod method);

struct HttpHeader {
  std::string name;
  std::string value;  // may be empty; then the header is sent without one
};

// How much of an answer's body is kept. Past the limit the transfer stops,
// which closes the connection rather than reading what nobody wants; a body
// that ends within the limit leaves the connection open for the next call.
struct BodyLimits {
  std::size_t success = 0;  // a 2xx answer
  std::size_t other = 0;    // any other answer
};

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;  // absolute, http:// or https://
  std::vector<HttpHeader> headers;
  std::string body;  // sent with kPost (the caller names its Content-Type)
  BodyLimits limits;
  // The exchange also ends when no byte has moved for this long (curl's
  // low-speed limit); 0: only the exchange limit and the context apply.
  std::chrono::seconds stallLimit{0};
};

// The final answer of an exchange (interim 1xx answers are passed over).
struct HttpAnswer {
  int status = 0;
  std::string reason;  // the reason phrase as sent, empty when none
  std::string body;    // at most the limit of the status's class
};

class CurlTransport {
 public:
  // Every exchange ends after `exchangeLimit` (none when zero) or at the
  // context's deadline, whichever comes first.
  explicit CurlTransport(std::chrono::milliseconds exchangeLimit);
  ~CurlTransport();
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  // Sends `request` and returns the answer, whatever its status. Errors:
  // the context's when it ended first (nothing is sent when it has already
  // ended), a header name or value holding CR, LF or NUL (refused before
  // sending), and the transport's own ("GET \"<url>\": <what failed>").
  Result<HttpAnswer> exchange(const ContextPtr& ctx, const HttpRequest& request);

  // POSTs `fields` and `file` as multipart/form-data to `url`, reading the
  // file while it is sent and without a declared length (the body goes
  // chunked). Errors as for exchange(), plus the file's read error
  // ("read <path>: ...") and an exception of its onRead.
  Result<HttpAnswer> postMultipart(const ContextPtr& ctx, const std::string& url,
                                   const std::vector<HttpHeader>& headers, BodyLimits limits,
                                   const std::vector<MultipartField>& fields,
                                   const MultipartFile& file);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace loomcore

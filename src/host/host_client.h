// HostClient: the one HTTP client of the service for the platform's
// model-host service (getHost, postHost, deleteHost and the streamed upload).
//
// It joins the base URL and an endpoint path, sends the user's X-TW-User-ID
// header through a CurlTransport and reads the answer by the host rules.
// Every exchange is limited to the configured total time (7200 s in
// production) and ends promptly when the caller's context ends; the error
// then is the context's own error, so that Status::isCanceled() and
// isDeadlineExceeded() see it. Connections are reused between calls. All
// methods are safe to call from several threads at once; the client must
// outlive every call made on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/status.h"
#include "host/curl_transport.h"
#include "host/host_paths.h"  // every caller of the client builds its paths
#include "host/multipart.h"

namespace loomcore {

struct UploadAnswer {
  int status = 0;
  std::string statusLine;  // e.g. "413 Payload Too Large"
  std::string body;        // at most the requested number of bytes
};

class HostClient {
 public:
  // `backend` is the base URL without a trailing "/".
  HostClient(std::string backend, std::chrono::milliseconds exchangeLimit);
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;

  const std::string& backend() const { return backend_; }

  // GET backend+path. On 2xx the first JSON value in at most 1 MiB of the
  // body; otherwise "Host <status line>: <first 32 KiB of the body, trimmed>".
  Result<nlohmann::json> getHost(const ContextPtr& ctx, std::string_view path,
                                 std::string_view userID);
  // POST with `body` as JSON. With wantResult the answer is decoded as by
  // getHost; without, the body is closed unread and null is returned.
  Result<nlohmann::json> postHost(const ContextPtr& ctx, std::string_view path,
                                  const nlohmann::json& body, std::string_view userID,
                                  bool wantResult);
  // DELETE; 404 and the "service directory not found" answers are success.
  Status deleteHost(const ContextPtr& ctx, std::string_view path, std::string_view userID);

  // POST backend+path as multipart/form-data streamed from disk, without a
  // declared length. On a 2xx answer the body is not read; otherwise up to
  // `errorBodyLimit` bytes of it are returned. Errors: the exchange's own
  // (transport, cancellation) or the file's read error.
  Result<UploadAnswer> uploadMultipart(const ContextPtr& ctx, std::string_view path,
                                       std::string_view userID,
                                       const std::vector<MultipartField>& fields,
                                       const MultipartFile& file, std::size_t errorBodyLimit);

 private:
  // The request to backend+path as `userID`, or the refusal of the user id.
  Result<HttpRequest> request(HttpMethod method, std::string_view path,
                              std::string_view userID) const;

  std::string backend_;
  CurlTransport transport_;
};

}  // namespace loomcore

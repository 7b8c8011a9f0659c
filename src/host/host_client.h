// HostClient: the HTTP form of HostService, the one client of the service
// for the platform's model-host service.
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
#include "host/host_rules.h"
#include "host/host_paths.h"  // every caller of the client builds its paths
#include "host/host_service.h"
#include "host/multipart.h"

namespace loomcore {

class HostClient : public HostService {
 public:
  // `backend` is the base URL without a trailing "/".
  // Reads (getHost) also end after `readStallLimit` without a byte.
  HostClient(std::string backend, std::chrono::milliseconds exchangeLimit,
             std::chrono::seconds readStallLimit = kHostReadStallLimit);
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;

  const std::string& backend() const { return backend_; }

  // The calls of HostService, to backend+path. A user id holding CR, LF
  // or NUL is refused before anything is sent.
  Result<nlohmann::json> getHost(const ContextPtr& ctx, std::string_view path,
                                 std::string_view userID) override;
  // Without wantResult a success body is drained (up to 64 KiB, so that the
  // connection can be reused) and not decoded.
  Result<nlohmann::json> postHost(const ContextPtr& ctx, std::string_view path,
                                  const nlohmann::ordered_json& body, std::string_view userID,
                                  bool wantResult) override;
  Status deleteHost(const ContextPtr& ctx, std::string_view path, std::string_view userID) override;
  // Streamed without a declared length (chunked); a 2xx body is not kept.
  Result<UploadAnswer> uploadMultipart(const ContextPtr& ctx, std::string_view path,
                                       std::string_view userID,
                                       const std::vector<MultipartField>& fields,
                                       const MultipartFile& file,
                                       std::size_t errorBodyLimit) override;

 private:
  // The request to backend+path as `userID`, or the refusal of the user id.
  Result<HttpRequest> request(HttpMethod method, std::string_view path,
                              std::string_view userID) const;

  std::string backend_;
  CurlTransport transport_;
  const std::chrono::seconds stallLimit_;
};

}  // namespace loomcore

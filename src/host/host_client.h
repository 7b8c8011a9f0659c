// HostClient: the one HTTP client of the service for the platform's
// model-host service (getHost, postHost, deleteHost and the streamed upload).
//
// Every exchange is limited to the configured total time (7200 s in
// production), carries the X-TW-User-ID header and ends promptly when the
// caller's context ends; the error then is the context's own error, so that
// Status::isCanceled()/isDeadlineExceeded() see it. Connections are reused
// between calls. All methods are safe to call from several threads at once;
// the client must outlive every call made on it.
//
// The hostpath functions build the paths of the model-host endpoints with
// every inserted value escaped as one path segment (or query component). They
// are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/status.h"

namespace loomcore {

// One part of a streamed multipart upload: text fields, then file parts.
struct MultipartField {
  std::string name;
  std::string value;
};
struct MultipartFile {
  std::string fieldName;
  std::string fileName;
  std::string contentType = "application/octet-stream";
  std::string path;  // read from disk while it is sent
  // Called on the calling thread after each read from the file with the
  // bytes read so far and whether the file has ended; may be empty. When the
  // transport has to send the body again (a reused connection that turned
  // out closed) the count starts again from 0.
  std::function<void(std::int64_t readSoFar, bool atEnd)> onRead;
};

struct UploadAnswer {
  int status = 0;
  std::string statusLine;  // e.g. "413 Payload Too Large"
  std::string body;        // at most the requested number of bytes
};

class HostClient {
 public:
  // `backend` is the base URL without a trailing "/".
  HostClient(std::string backend, std::chrono::milliseconds exchangeLimit);
  ~HostClient();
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
  struct Impl;
  std::string backend_;
  std::unique_ptr<Impl> impl_;
};

// Paths of the model-host endpoints, to be appended to the base URL.
namespace hostpath {

inline constexpr std::string_view kPrefix = "/model-host/v1/";

std::string devices();
std::string deviceResources(std::string_view serial);
std::string processStatus(std::string_view serial);
std::string processStop(std::string_view serial);
std::string artifactsStatus(std::string_view serial);
std::string imagesStatus(std::string_view serial);
std::string artifactsPrepare();
// The poll prefix of download jobs, ending in "/".
std::string artifactsPrepareJobPrefix();
std::string artifactsUpload(std::string_view serial);
std::string imagesLoad(std::string_view serial);
// The poll prefix of image-load jobs of a device, ending in "/".
std::string imagesLoadJobPrefix(std::string_view serial);
std::string cacheRestore(std::string_view serial);
std::string servicesDeploy(std::string_view serial);
std::string servicesProgress(std::string_view serial, std::string_view serviceID);
std::string service(std::string_view serial, std::string_view serviceID);
// A job's poll path: a poll prefix (ending in "/") and the escaped job id.
std::string job(std::string_view prefix, std::string_view jobID);
// A job's cancel path: the prefix without its trailing "/", "/", the escaped
// job id and "/cancel".
std::string jobCancel(std::string_view prefix, std::string_view jobID);

}  // namespace hostpath

}  // namespace loomcore

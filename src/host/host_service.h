// HostService: what the service asks of the platform's model-host service,
// as one interface, so that device selection, deployment runs and their
// tests depend on the calls rather than on HTTP.
//
// HostClient (host/host_client.h) is the real form over HTTP;
// FakeHostService (host/fake_host_service.h) answers from a script in
// tests. Every implementation is safe to call from several threads at once,
// reports the end of the caller's context as the context's own error (so
// that Status::isCanceled()/isDeadlineExceeded() see it), and fails a
// non-2xx answer with "Host <status line>: <body, trimmed>".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/status.h"
#include "host/multipart.h"

namespace loomcore {

struct UploadAnswer {
  int status = 0;
  std::string statusLine;  // e.g. "413 Payload Too Large"
  std::string body;        // at most the requested number of bytes
};

class HostService {
 public:
  virtual ~HostService() = default;

  // GET path. On 2xx the first JSON value in at most 1 MiB of the body;
  // otherwise "Host <status line>: <first 32 KiB of the body, trimmed>".
  virtual Result<nlohmann::json> getHost(const ContextPtr& ctx, std::string_view path,
                                         std::string_view userID) = 0;
  // POST `body` as JSON, its members in the order they were added (the
  // host's protocol fixes the order of some objects, such as an artifact
  // file's). With wantResult the answer is decoded as by getHost; without,
  // it is not read and null is returned.
  virtual Result<nlohmann::json> postHost(const ContextPtr& ctx, std::string_view path,
                                          const nlohmann::ordered_json& body,
                                          std::string_view userID, bool wantResult) = 0;
  // DELETE; 404 and the "service directory not found" answers are success.
  virtual Status deleteHost(const ContextPtr& ctx, std::string_view path,
                            std::string_view userID) = 0;
  // POST path as multipart/form-data: `fields`, then `file` read from its
  // open source while it is sent. Any answer is returned; on a non-2xx one
  // with up to `errorBodyLimit` bytes of its body. Errors: the exchange's
  // own or the file's read error.
  virtual Result<UploadAnswer> uploadMultipart(const ContextPtr& ctx, std::string_view path,
                                               std::string_view userID,
                                               const std::vector<MultipartField>& fields,
                                               const MultipartFile& file,
                                               std::size_t errorBodyLimit) = 0;
};

}  // namespace loomcore

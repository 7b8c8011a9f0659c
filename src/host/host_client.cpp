// HostClient: the host rules applied to what the curl transport received.
// Holds no state of its own beyond the transport, whose pool is thread-safe.
#include "host/host_client.h"

#include "host/host_rules.h"

namespace loomcore {
namespace {

using nlohmann::json;

// Success bodies nobody reads are drained up to this size so that the
// connection can serve the next call; a longer one closes the connection.
constexpr std::size_t kDrainLimit = 65536;

}  // namespace

HostClient::HostClient(std::string backend, std::chrono::milliseconds exchangeLimit,
                       std::chrono::seconds readStallLimit)
    : backend_(std::move(backend)), transport_(exchangeLimit), stallLimit_(readStallLimit) {}

// Builds what the four calls share. The path is appended to the base URL as it stands, with no
// separator added and no escaping done, so it must begin with "/" and already be escaped.
Result<HttpRequest> HostClient::request(HttpMethod method, std::string_view path,
                                        std::string_view userID) const {
  if (Status s = checkUserID(userID); !s.ok()) return s;
  HttpRequest r;
  r.method = method;
  r.url = backend_ + std::string(path);
  r.headers.push_back({"X-TW-User-ID", std::string(userID)});
  return r;
}

Result<json> HostClient::getHost(const ContextPtr& ctx, std::string_view path,
                                 std::string_view userID) {
  Result<HttpRequest> r = request(HttpMethod::kGet, path, userID);
  if (!r.ok()) return r.status();
  r->limits = {kHostDecodeLimit, kHostErrorBodyLimit};
  // Set for reads alone. A POST, DELETE or upload may rightly stay silent for long while the host
  // works, so those rely on the exchange limit and the context.
  r->stallLimit = stallLimit_;
  Result<HttpAnswer> a = transport_.exchange(ctx, *r);
  // Passed on unchanged, so that a canceled or expired context can still be told from a transport
  // failure.
  if (!a.ok()) return a.status();
  return jsonAnswer(a->status, a->reason, std::move(a->body), true);
}

Result<json> HostClient::postHost(const ContextPtr& ctx, std::string_view path,
                                  const nlohmann::ordered_json& body, std::string_view userID,
                                  bool wantResult) {
  Result<std::string> encoded = encodeHostRequest(body);
  if (!encoded.ok()) return encoded.status();
  Result<HttpRequest> r = request(HttpMethod::kPost, path, userID);
  if (!r.ok()) return r.status();
  r->headers.push_back({"Content-Type", "application/json"});
  r->body = std::move(encoded).value();
  // The first limit is for success bodies, the second for error bodies. Without wantResult the
  // success body is just drained, so the smaller limit is enough.
  r->limits = {wantResult ? kHostDecodeLimit : kDrainLimit, kHostErrorBodyLimit};
  Result<HttpAnswer> a = transport_.exchange(ctx, *r);
  if (!a.ok()) return a.status();
  return jsonAnswer(a->status, a->reason, std::move(a->body), wantResult);
}

Status HostClient::deleteHost(const ContextPtr& ctx, std::string_view path,
                              std::string_view userID) {
  Result<HttpRequest> r = request(HttpMethod::kDelete, path, userID);
  if (!r.ok()) return r.status();
  // The error limit also bounds what deleteAnswer can search: a not-found phrase that starts after
  // the cut does not turn the error into success.
  r->limits = {kDrainLimit, kHostDeleteBodyLimit};
  Result<HttpAnswer> a = transport_.exchange(ctx, *r);
  if (!a.ok()) return a.status();
  return deleteAnswer(a->status, a->reason, a->body);
}

Result<UploadAnswer> HostClient::uploadMultipart(const ContextPtr& ctx, std::string_view path,
                                                 std::string_view userID,
                                                 const std::vector<MultipartField>& fields,
                                                 const MultipartFile& file,
                                                 std::size_t errorBodyLimit) {
  Result<HttpRequest> r = request(HttpMethod::kPost, path, userID);
  if (!r.ok()) return r.status();
  Result<HttpAnswer> a = transport_.postMultipart(ctx, r->url, r->headers,
                                                  {kDrainLimit, errorBodyLimit}, fields, file);
  // Covers failures to get an answer at all. A host status such as 413 is not an error here: it
  // comes back as an OK Result, so callers must check `status` themselves.
  if (!a.ok()) return a.status();
  UploadAnswer answer;
  answer.status = a->status;
  answer.statusLine = statusLineText(a->status, a->reason);
  // The error body is handed over as received, already cut by the transport to `errorBodyLimit`
  // and not trimmed.
  if (!isSuccessStatus(a->status)) answer.body = std::move(a->body);
  return answer;
}

}  // namespace loomcore

// FakeHostService: a HostService for tests that records every request it
// sees and answers from a script, without sockets.
//
// Answers are queued per (method, path), or per (method, path prefix) for
// paths with ids in them, and each is used once, in the order queued; an
// exact path goes before a prefix, and the longest matching prefix before a
// shorter one. A request nothing is queued for gets the default answer: a
// 404 whose body names the request, read by the host rules like any other
// (so an unscripted GET or POST fails, and an unscripted DELETE succeeds, as
// the host's 404 for something gone does).
//
// Scripted statuses and bodies are read by the same rules as HostClient
// reads real answers (host/host_rules.h), so errors read alike. Like the
// real client it sends nothing when the context has already ended or the
// user id would split a header; an upload reads its open file as a real
// upload does, calling the file's onRead after each read. A context
// that ends while a request is being answered gives the context's error.
//
// Thread safety: every method may be called from several threads at once;
// the script and the record are guarded by one mutex, which is never held
// while a request blocks or an arrival callback runs.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/thread_annotations.h"
#include "host/host_service.h"

namespace loomcore {

class FakeHostService final : public HostService {
 public:
  // What the fake saw of one request.
  struct Request {
    std::string method;  // "GET", "POST" or "DELETE"; an upload is a "POST"
    std::string path;
    std::string userID;
    nlohmann::json body;      // postHost's body; null for the others
    std::string bodyText;     // that body as the real client sends it
    bool wantResult = false;  // postHost's flag
    // An upload's parts and the bytes read from its file (all of them, or
    // as far as the upload got before it failed).
    bool upload = false;
    std::vector<MultipartField> fields;
    std::string fileField;
    std::string fileName;
    std::string contentType;
    std::string fileData;
  };

  // How one request is answered.
  struct Answer {
    enum class Kind { kJson, kHttp, kFail, kBlock };

    // A 2xx answer of `value`; an upload gets "200 OK".
    static Answer Json(nlohmann::json value);
    // `status` and `body` as the host would send them.
    static Answer Http(int status, std::string body);
    // The exchange fails with `error`, as one that never got an answer.
    static Answer Fail(Status error);
    // The call blocks until its context ends, then returns the context's
    // error. With a context that never ends it never returns.
    static Answer Block();
    // This answer, with `fn` run when the request arrives: after it is
    // recorded and before it is answered, on the calling thread, without
    // the fake's lock (so `fn` may script more answers or end a context).
    Answer onArrival(std::function<void(const Request&)> fn) const;

    Kind kind = Kind::kHttp;
    nlohmann::json value;
    int status = 404;
    std::string body;
    Status error;
    std::function<void(const Request&)> arrival;
  };

  // Queues `answer` for a request of `method` ("GET", "POST", "DELETE") to
  // exactly `path`.
  void script(std::string_view method, std::string_view path, Answer answer) EXCLUDES(mu_);
  // Queues `answer` for a request of `method` to any path starting with
  // `prefix`.
  void scriptPrefix(std::string_view method, std::string_view prefix, Answer answer) EXCLUDES(mu_);
  // The answer for requests nothing is queued for, instead of the 404.
  void setDefault(Answer answer) EXCLUDES(mu_);

  // Every request seen so far, oldest first.
  std::vector<Request> requests() const EXCLUDES(mu_);
  // Scripted answers not yet used.
  std::size_t pending() const EXCLUDES(mu_);
  // Blocks until at least `count` requests have been seen (OK) or `ctx`
  // ends (its error).
  Status awaitRequests(std::size_t count, const ContextPtr& ctx) const EXCLUDES(mu_);

  Result<nlohmann::json> getHost(const ContextPtr& ctx, std::string_view path,
                                 std::string_view userID) override;
  Result<nlohmann::json> postHost(const ContextPtr& ctx, std::string_view path,
                                  const nlohmann::ordered_json& body, std::string_view userID,
                                  bool wantResult) override;
  Status deleteHost(const ContextPtr& ctx, std::string_view path, std::string_view userID) override;
  Result<UploadAnswer> uploadMultipart(const ContextPtr& ctx, std::string_view path,
                                       std::string_view userID,
                                       const std::vector<MultipartField>& fields,
                                       const MultipartFile& file,
                                       std::size_t errorBodyLimit) override;

 private:
  using Key = std::pair<std::string, std::string>;  // method, path or prefix

  // Records `request` and, when `answered`, takes its answer and runs the
  // answer's arrival callback.
  Answer arrive(const Request& request, bool answered) EXCLUDES(mu_);
  Answer take(const Request& request) REQUIRES(mu_);
  // Answers of a GET or POST, with the context's error when it has ended.
  static Result<nlohmann::json> jsonResult(const ContextPtr& ctx, const Answer& a, bool decode);

  mutable Mutex mu_;
  mutable CondVar cv_;  // a request was recorded
  std::map<Key, std::deque<Answer>> exact_ GUARDED_BY(mu_);
  std::map<Key, std::deque<Answer>> prefixes_ GUARDED_BY(mu_);
  std::optional<Answer> default_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
};

}  // namespace loomcore

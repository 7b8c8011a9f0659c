// FakeHostService: the script and the record under one mutex; answers are
// applied, files read and blocks waited for outside it.
#include "host/fake_host_service.h"

#include <vector>

#include "host/host_rules.h"

namespace loomcore {
namespace {

using nlohmann::json;

// Bytes read from an upload's file at a time.
constexpr std::size_t kReadChunk = 65536;

// Reads the file of an upload as a real one is read while it is sent,
// calling its onRead after each read. Fills `data` as far as it got and
// returns the read error, the callback's exception or the context's end.
Status readUpload(const ContextPtr& ctx, const MultipartFile& file, std::string* data) {
  std::vector<char> buf(kReadChunk);
  for (;;) {
    Result<std::size_t> got = file.source->read(buf.data(), buf.size());
    if (!got.ok()) return got.status();
    // Appends just the `*got` bytes of this read, since the buffer is reused and may still hold
    // the tail of a longer one. A source that fills the buffer gives a 70000-byte file in reads of
    // 65536, 4464 and 0, so onRead sees (65536, false), (70000, false) and (70000, true).
    data->append(buf.data(), *got);
    if (file.onRead) {
      try {
        file.onRead(static_cast<std::int64_t>(data->size()), *got == 0);
      } catch (const std::exception& e) {
        return Status::Error(std::string("upload progress: ") + e.what());
      }
    }
    // Checked after onRead and before the end-of-file test, so a context ended by the callback
    // fails the upload even when it happens on the last, empty read.
    if (ctx->done()) return ctx->err();
    if (*got == 0) return Status::OK();
  }
}

}  // namespace

// ---- answers ----

FakeHostService::Answer FakeHostService::Answer::Json(json value) {
  // The kind alone decides how this is answered: the calls do not read `status` for a kJson
  // answer, and an upload fills in its own 200.
  Answer a;
  a.kind = Kind::kJson;
  a.status = 200;
  a.value = std::move(value);
  return a;
}

FakeHostService::Answer FakeHostService::Answer::Http(int status, std::string body) {
  Answer a;
  a.kind = Kind::kHttp;
  a.status = status;
  a.body = std::move(body);
  return a;
}

FakeHostService::Answer FakeHostService::Answer::Fail(Status error) {
  Answer a;
  a.kind = Kind::kFail;
  // An OK status cannot stand for a failure; keep the answer a failure.
  a.error = error.ok() ? Status::Error("scripted failure") : std::move(error);
  return a;
}

FakeHostService::Answer FakeHostService::Answer::Block() {
  Answer a;
  a.kind = Kind::kBlock;
  return a;
}

// Works on a copy, so one base answer can be given several different callbacks. A second onArrival
// on the result replaces the first callback instead of adding to it.
FakeHostService::Answer FakeHostService::Answer::onArrival(
    std::function<void(const Request&)> fn) const {
  Answer a = *this;
  a.arrival = std::move(fn);
  return a;
}

// ---- the script and the record ----

void FakeHostService::script(std::string_view method, std::string_view path, Answer answer) {
  MutexLock lock(mu_);
  // The queue is created on first use and stays in the map once emptied, which is why take() also
  // tests for an empty queue and not just for a missing key.
  exact_[Key(method, path)].push_back(std::move(answer));
}

void FakeHostService::scriptPrefix(std::string_view method, std::string_view prefix,
                                   Answer answer) {
  MutexLock lock(mu_);
  prefixes_[Key(method, prefix)].push_back(std::move(answer));
}

// Unlike a queued answer the default is not used up: take() hands out copies of it, and pending()
// does not count it.
void FakeHostService::setDefault(Answer answer) {
  MutexLock lock(mu_);
  default_ = std::move(answer);
}

// Returns a copy, so the caller can look through it while other threads go on adding requests.
std::vector<FakeHostService::Request> FakeHostService::requests() const {
  MutexLock lock(mu_);
  return requests_;
}

// Counts both maps, so 0 means each scripted answer has been taken by some request.
std::size_t FakeHostService::pending() const {
  MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, queue] : exact_) n += queue.size();
  for (const auto& [key, queue] : prefixes_) n += queue.size();
  return n;
}

// `count` is measured against the whole record, not against requests made after this call, so a
// count already reached returns at once. The loop checks again after each wake, as one arrival may
// not be enough.
Status FakeHostService::awaitRequests(std::size_t count, const ContextPtr& ctx) const {
  // Taking the lock before notifying means the end cannot fall between the
  // waiter's check and its wait. The registration outlives the lock below,
  // as its end may wait for this callback, which needs the lock.
  Context::Registration wake = ctx->onDone([this] {
    MutexLock lock(mu_);
    cv_.notifyAll();
  });
  MutexLock lock(mu_);
  while (requests_.size() < count && !ctx->done()) cv_.wait(mu_);
  // The count is tested before the context, so a wait that got its requests is OK even if the
  // context ended at the same moment.
  return requests_.size() >= count ? Status::OK() : ctx->err();
}

// Falls through from the exact queue to the prefixes, then the default, then a 404. An exact queue
// that has run dry no longer hides a matching prefix.
FakeHostService::Answer FakeHostService::take(const Request& request) {
  if (auto it = exact_.find(Key(request.method, request.path));
      it != exact_.end() && !it->second.empty()) {
    Answer a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  std::deque<Answer>* best = nullptr;
  std::size_t bestLength = 0;
  // With "/a" and "/a/b" scripted, "/a/b/c" takes from "/a/b" until that queue is empty, then from
  // "/a". The null test lets an empty prefix match, as its length 0 is never greater than
  // bestLength.
  for (auto& [key, queue] : prefixes_) {
    if (key.first == request.method && request.path.starts_with(key.second) && !queue.empty() &&
        (best == nullptr || key.second.size() > bestLength)) {
      best = &queue;
      bestLength = key.second.size();
    }
  }
  if (best != nullptr) {
    Answer a = std::move(best->front());
    best->pop_front();
    return a;
  }
  if (default_) return *default_;
  return Answer::Http(404, "no answer scripted for " + request.method + " " + request.path);
}

// Recording and taking happen under one lock, so when calls race, answers are used up in the order
// in which requests() lists the requests.
FakeHostService::Answer FakeHostService::arrive(const Request& request, bool answered) {
  Answer a;
  {
    MutexLock lock(mu_);
    requests_.push_back(request);
    // An upload whose file could not be read passes false: it is recorded but uses no answer, and
    // the default `a` has no callback to run.
    if (answered) a = take(request);
    cv_.notifyAll();
  }
  // Runs after the lock is released and after waiters were notified, so awaitRequests may return
  // before this callback has finished. This request's answer is already taken; whatever the
  // callback scripts goes to later requests.
  if (a.arrival) a.arrival(request);
  return a;
}

Result<json> FakeHostService::jsonResult(const ContextPtr& ctx, const Answer& a, bool decode) {
  if (a.kind == Answer::Kind::kBlock) ctx->wait();
  // Tested after the arrival callback and any blocking, so a context ended by either replaces the
  // scripted answer with its own error.
  if (ctx->done()) return ctx->err();
  switch (a.kind) {
    case Answer::Kind::kJson:
      return decode ? a.value : json(nullptr);
    case Answer::Kind::kHttp:
      return jsonAnswer(a.status, "", a.body, decode);
    case Answer::Kind::kFail:
    case Answer::Kind::kBlock:
      break;
  }
  return a.error;
}

// ---- the calls ----

Result<json> FakeHostService::getHost(const ContextPtr& ctx, std::string_view path,
                                      std::string_view userID) {
  // Both checks come before arrive(), so a refused call leaves no record and uses up no answer.
  if (Status s = ctx->err(); !s.ok()) return s;
  if (Status s = checkUserID(userID); !s.ok()) return s;
  Request r;
  r.method = "GET";
  r.path = path;
  r.userID = userID;
  return jsonResult(ctx, arrive(r, true), true);
}

Result<json> FakeHostService::postHost(const ContextPtr& ctx, std::string_view path,
                                       const nlohmann::ordered_json& body, std::string_view userID,
                                       bool wantResult) {
  Result<std::string> encoded = encodeHostRequest(body);
  if (!encoded.ok()) return encoded.status();
  if (Status s = ctx->err(); !s.ok()) return s;
  if (Status s = checkUserID(userID); !s.ok()) return s;
  Request r;
  r.method = "POST";
  r.path = path;
  r.userID = userID;
  // Converting to plain json sorts the object keys, so comparing `body` does not depend on their
  // order; `bodyText` keeps the text as encoded.
  r.body = json(body);
  r.bodyText = std::move(encoded).value();
  r.wantResult = wantResult;
  return jsonResult(ctx, arrive(r, true), wantResult);
}

Status FakeHostService::deleteHost(const ContextPtr& ctx, std::string_view path,
                                   std::string_view userID) {
  if (Status s = ctx->err(); !s.ok()) return s;
  if (Status s = checkUserID(userID); !s.ok()) return s;
  Request r;
  r.method = "DELETE";
  r.path = path;
  r.userID = userID;
  Answer a = arrive(r, true);
  if (a.kind == Answer::Kind::kBlock) ctx->wait();
  if (ctx->done()) return ctx->err();
  switch (a.kind) {
    case Answer::Kind::kJson:
      // A delete returns just a Status, so the scripted value is dropped.
      return Status::OK();
    case Answer::Kind::kHttp:
      return deleteAnswer(a.status, "", a.body);
    case Answer::Kind::kFail:
    case Answer::Kind::kBlock:
      break;
  }
  return a.error;
}

Result<UploadAnswer> FakeHostService::uploadMultipart(const ContextPtr& ctx, std::string_view path,
                                                      std::string_view userID,
                                                      const std::vector<MultipartField>& fields,
                                                      const MultipartFile& file,
                                                      std::size_t errorBodyLimit) {
  if (Status s = ctx->err(); !s.ok()) return s;
  if (Status s = checkUserID(userID); !s.ok()) return s;
  Request r;
  r.method = "POST";
  r.path = path;
  r.userID = userID;
  r.upload = true;
  r.fields = fields;
  r.fileField = file.fieldName;
  r.fileName = file.fileName;
  r.contentType = file.contentType;
  // Returns before arrive(), so an upload without a source is not recorded.
  if (file.source == nullptr) return Status::Error("multipart upload without a file");
  Status read = readUpload(ctx, file, &r.fileData);
  // The file is read before the request is recorded, so `fileData` is complete in the record, or
  // holds what was read before the failure.
  Answer a = arrive(r, read.ok());
  if (!read.ok()) return read;
  if (a.kind == Answer::Kind::kBlock) ctx->wait();
  if (ctx->done()) return ctx->err();
  UploadAnswer answer;
  switch (a.kind) {
    case Answer::Kind::kJson:
      answer.status = 200;
      answer.statusLine = statusLineText(200, "");
      return answer;
    case Answer::Kind::kHttp:
      answer.status = a.status;
      answer.statusLine = statusLineText(a.status, "");
      // A success body is dropped. substr stops at the end of a shorter body, so a limit of 4
      // turns "too large" into "too " and leaves "no" whole.
      if (!isSuccessStatus(a.status)) answer.body = a.body.substr(0, errorBodyLimit);
      return answer;
    case Answer::Kind::kFail:
    case Answer::Kind::kBlock:
      break;
  }
  return a.error;
}

}  // namespace loomcore

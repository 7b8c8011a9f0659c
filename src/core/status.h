// Status and Result<T>: errors as values.
//
// A Status is either OK or carries a message, a kind and optionally the Status
// it wraps, so that a cancellation, a deadline or a thing not found stays
// recognisable through any number of "prefix: inner" wrappings, and callers
// ask the kind instead of searching the text. An error that reports an HTTP
// answer also keeps that answer's status code. Both types are immutable values
// and may be copied and read from several threads; sharing the wrapped cause
// is done through a shared_ptr to a const Status.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace loomcore {

class [[nodiscard]] Status {
 public:
  enum class Kind { kOk, kError, kCanceled, kDeadlineExceeded, kNotFound };

  Status() = default;  // OK

  static Status OK() { return Status(); }
  static Status Error(std::string message) {
    return Status(Kind::kError, std::move(message), nullptr);
  }
  // What was asked for does not exist (a file, or what an HTTP 404 names).
  static Status NotFound(std::string message) {
    return Status(Kind::kNotFound, std::move(message), nullptr);
  }
  // An HTTP answer of status `httpStatus` that is an error; a 404 is also of
  // the not-found kind.
  static Status HttpError(int httpStatus, std::string message) {
    Status s(httpStatus == 404 ? Kind::kNotFound : Kind::kError, std::move(message), nullptr);
    s.httpStatus_ = httpStatus;
    return s;
  }
  // The error of a context that was cancelled.
  static Status Canceled() { return Status(Kind::kCanceled, "context canceled", nullptr); }
  // The error of a context whose deadline passed.
  static Status DeadlineExceeded() {
    return Status(Kind::kDeadlineExceeded, "context deadline exceeded", nullptr);
  }
  // "prefix: <cause text>", keeping the cause attached. Wrapping an OK status
  // yields OK.
  static Status Wrap(std::string_view prefix, const Status& cause) {
    if (cause.ok()) return cause;
    std::string text(prefix);
    text += ": ";
    text += cause.message();
    return Status(Kind::kError, std::move(text), std::make_shared<const Status>(cause));
  }
  // An error with its own full text that keeps `cause` attached; for formats
  // where the inner text is not simply appended.
  static Status WrapText(std::string text, const Status& cause) {
    return Status(Kind::kError, std::move(text), std::make_shared<const Status>(cause));
  }

  bool ok() const { return kind_ == Kind::kOk; }
  Kind kind() const { return kind_; }
  // The full text, empty for OK.
  const std::string& message() const { return message_; }
  // The wrapped status, or nullptr.
  const Status* cause() const { return cause_.get(); }

  // True when this status or any status it wraps is a context cancellation.
  bool isCanceled() const { return chainHas(Kind::kCanceled); }
  bool isDeadlineExceeded() const { return chainHas(Kind::kDeadlineExceeded); }
  bool isNotFound() const { return chainHas(Kind::kNotFound); }
  // The status code of the HTTP answer this status, or the nearest status it
  // wraps, reports; 0 when none reports one.
  int httpStatus() const {
    for (const Status* s = this; s != nullptr; s = s->cause()) {
      if (s->httpStatus_ != 0) return s->httpStatus_;
    }
    return 0;
  }

  // Marks a status as used where dropping it is intended.
  void ignore() const {}

 private:
  Status(Kind kind, std::string message, std::shared_ptr<const Status> cause)
      : kind_(kind), message_(std::move(message)), cause_(std::move(cause)) {}

  bool chainHas(Kind k) const {
    for (const Status* s = this; s != nullptr; s = s->cause()) {
      if (s->kind_ == k) return true;
    }
    return false;
  }

  Kind kind_ = Kind::kOk;
  int httpStatus_ = 0;
  std::string message_;
  std::shared_ptr<const Status> cause_;
};

// A value or the Status that explains why there is none.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}         // NOLINT: implicit by design
  Result(Status status) : v_(std::move(status)) {}  // NOLINT: must not be OK

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace loomcore

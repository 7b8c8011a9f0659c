// MultipartStream: a multipart/form-data body parser that works on the body
// as it arrives, chunk by chunk, and hands each part's bytes on at once.
//
// Memory stays bounded by the largest chunk fed plus the delimiter length
// (and the header limit while a part's headers are read), whatever the size
// of a part, so uploads of many gigabytes pass through a few kilobytes. One
// instance parses one body and belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"

namespace loomcore::sim {

struct PartHeader {
  std::string name;                     // Content-Disposition name
  std::optional<std::string> fileName;  // Content-Disposition filename
  std::string contentType;              // empty when not given
};

// Receives the parts. A non-OK status from a callback stops parsing and is
// returned by feed().
struct PartSink {
  std::function<Status(const PartHeader&)> begin;
  std::function<Status(std::string_view)> data;
  std::function<Status()> end;
};

// The boundary parameter of a multipart/form-data Content-Type value.
Result<std::string> multipartBoundary(std::string_view contentType);

class MultipartStream {
 public:
  explicit MultipartStream(std::string boundary, std::size_t headerLimit = 16 * 1024);

  // Parses the next bytes of the body. After an error every further call
  // returns that error.
  Status feed(std::string_view bytes, const PartSink& sink);
  // The body has ended: an error unless the closing delimiter was seen.
  Status finish() const;
  bool complete() const { return state_ == State::kDone; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kDone, kFailed };

  Status fail(std::string message);
  Status parseHeaders(std::string_view block, PartHeader& out);

  std::string delimiter_;  // "\r\n--" + boundary
  std::size_t headerLimit_;
  State state_ = State::kPreamble;
  std::string pending_;  // bytes received but not yet handed on
  Status error_;
};

}  // namespace loomcore::sim

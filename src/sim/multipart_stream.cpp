// Streaming multipart/form-data parsing; see multipart_stream.h. No shared
// state: each instance belongs to one thread at a time.
#include "sim/multipart_stream.h"

#include <cstring>
#include <string.h>  // memmem
#include <utility>
#include <vector>

namespace loomcore::sim {
namespace {

// Cuts a multipart body into parts while it is still arriving. feed() appends each chunk to
// pending_ and runs a state machine over it: find the delimiter, look at the two bytes behind it,
// collect a header block, then pass data to the sink until the next delimiter. Bytes that cannot
// be decided yet stay in pending_ for the next call, so a cut in the body only changes how data is
// spread over the callbacks. The helpers split and unquote parameters for both multipartBoundary()
// and parseHeaders(). A parse error goes through fail(), which makes it permanent.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits "a; b=\"x;y\"; c" at the semicolons outside quotes.
std::vector<std::string_view> splitParams(std::string_view s) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Inside quotes a backslash takes the next character with it, so an escaped quote does not end
    // the quoted stretch and expose a later semicolon.
    if (quoted && s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      quoted = !quoted;
    } else if (s[i] == ';' && !quoted) {
      out.push_back(trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  // This runs even for empty input, so the result has at least one element; parseHeaders() relies
  // on that when it reads params[0].
  out.push_back(trim(s.substr(start)));
  return out;
}

// The value of a `key=value` parameter, unquoted.
std::string unquote(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    // The size test keeps an escape from reaching the closing quote: for the four characters "a\"
    // the backslash at index 2 fails 4 < 4 and is kept itself, giving a\.
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

std::size_t findIn(std::string_view hay, std::string_view needle) {
  if (hay.size() < needle.size()) return std::string_view::npos;
  // memmem goes by length, so zero bytes in binary part data do not end the search.
  const void* p = memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return p == nullptr ? std::string_view::npos
                      : static_cast<std::size_t>(static_cast<const char*>(p) - hay.data());
}

}  // namespace

Result<std::string> multipartBoundary(std::string_view contentType) {
  auto params = splitParams(contentType);
  if (params.empty() || !equalsNoCase(params[0], "multipart/form-data")) {
    return Status::Error("content type must be multipart/form-data");
  }
  for (std::size_t i = 1; i < params.size(); ++i) {
    auto eq = params[i].find('=');
    if (eq == std::string_view::npos) continue;
    if (!equalsNoCase(trim(params[i].substr(0, eq)), "boundary")) continue;
    std::string b = unquote(trim(params[i].substr(eq + 1)));
    // RFC 2046: 1 to 70 characters.
    if (b.empty() || b.size() > 70) return Status::Error("invalid multipart boundary");
    return b;
  }
  return Status::Error("multipart boundary missing");
}

MultipartStream::MultipartStream(std::string boundary, std::size_t headerLimit)
    : delimiter_("\r\n--" + boundary), headerLimit_(headerLimit) {
  // The first delimiter may open the body without a preceding line break;
  // a virtual CRLF lets one search find it like every later one.
  pending_ = "\r\n";
}

// Drops the buffer along with storing the error. Header blocks and other views point into
// pending_, so a caller has to return at once after this.
Status MultipartStream::fail(std::string message) {
  state_ = State::kFailed;
  error_ = Status::Error(std::move(message));
  pending_.clear();
  pending_.shrink_to_fit();
  return error_;
}

Status MultipartStream::parseHeaders(std::string_view block, PartHeader& out) {
  bool disposition = false;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    // The last line carries no CRLF, because feed() cuts the block before the blank line; npos
    // then makes the line the whole remainder and ends the loop.
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail("malformed multipart part header");
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (equalsNoCase(name, "Content-Type")) {
      out.contentType = std::string(value);
    } else if (equalsNoCase(name, "Content-Disposition")) {
      auto params = splitParams(value);
      if (!equalsNoCase(params[0], "form-data")) {
        return fail("multipart part is not form-data");
      }
      disposition = true;
      for (std::size_t i = 1; i < params.size(); ++i) {
        auto eq = params[i].find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim(params[i].substr(0, eq));
        std::string v = unquote(trim(params[i].substr(eq + 1)));
        if (equalsNoCase(key, "name")) {
          out.name = std::move(v);
        } else if (equalsNoCase(key, "filename")) {
          out.fileName = std::move(v);
        }
      }
    }
  }
  // An empty block also ends here, so a part without any headers is refused.
  if (!disposition || out.name.empty()) return fail("multipart part without a field name");
  return Status::OK();
}

Status MultipartStream::feed(std::string_view bytes, const PartSink& sink) {
  if (state_ == State::kFailed) return error_;
  if (state_ == State::kDone) return Status::OK();  // the epilogue is ignored
  pending_.append(bytes);
  std::size_t pos = 0;  // consumed prefix of pending_
  const std::size_t dlen = delimiter_.size();
  for (;;) {
    std::string_view rest(pending_.data() + pos, pending_.size() - pos);
    if (state_ == State::kPreamble || state_ == State::kBody) {
      std::size_t at = findIn(rest, delimiter_);
      // Without a match, the last dlen - 1 bytes may be the start of a delimiter and are held
      // back. With boundary XyZ dlen is 7, so of 10 undecided bytes 4 go out and 6 stay.
      std::size_t emit = at != std::string_view::npos ? at
                         : rest.size() >= dlen        ? rest.size() - (dlen - 1)
                                                      : 0;
      if (state_ == State::kBody && emit > 0 && sink.data) {
        Status s = sink.data(rest.substr(0, emit));
        if (!s.ok()) return fail(s.message());
      }
      pos += emit;
      if (at == std::string_view::npos) break;
      pos += dlen;
      // The first delimiter is met in kPreamble, where no part is open, so only one found in kBody
      // ends a part.
      if (state_ == State::kBody && sink.end) {
        Status s = sink.end();
        if (!s.ok()) return fail(s.message());
      }
      state_ = State::kAfterDelimiter;
    } else if (state_ == State::kAfterDelimiter) {
      // Transport padding may follow a delimiter before its line break.
      std::size_t i = 0;
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      // Two bytes are needed to tell "--" from a line break. pos has not moved, so the next call
      // scans the padding again.
      if (rest.size() - i < 2) break;
      if (rest.substr(i, 2) == "--") {
        state_ = State::kDone;
        pending_.clear();
        return Status::OK();
      }
      if (rest.substr(i, 2) != "\r\n") return fail("malformed multipart delimiter");
      pos += i + 2;
      state_ = State::kHeaders;
    } else if (state_ == State::kHeaders) {
      // A line break right behind the delimiter line means no headers. Searching on for a double
      // CRLF would run into the part's data.
      std::size_t end = rest.substr(0, 2) == "\r\n" ? 0 : findIn(rest, "\r\n\r\n");
      if (end == std::string_view::npos) {
        // Up to three bytes beyond the limit may be the start of the blank
        // line that ends a block within it; refusing those would make the
        // same body pass or fail with where it was cut.
        if (rest.size() > headerLimit_ + 3) return fail("multipart part headers too large");
        break;
      }
      // A block that arrives whole never passes through the waiting branch above, so its length is
      // checked here too.
      if (end > headerLimit_) return fail("multipart part headers too large");
      PartHeader header;
      Status s = parseHeaders(rest.substr(0, end), header);
      // parseHeaders() has already gone through fail(), so its status is returned as it is.
      if (!s.ok()) return s;
      pos += end == 0 ? 2 : end + 4;
      if (sink.begin) {
        s = sink.begin(header);
        if (!s.ok()) return fail(s.message());
      }
      state_ = State::kBody;
    } else {
      break;
    }
  }
  // Consumed bytes are removed once per call, after the loop, since rest points into pending_
  // during it.
  pending_.erase(0, pos);
  return Status::OK();
}

Status MultipartStream::finish() const {
  if (state_ == State::kFailed) return error_;
  if (state_ != State::kDone)
    return Status::Error("multipart body ended before its closing delimiter");
  return Status::OK();
}

}  // namespace loomcore::sim

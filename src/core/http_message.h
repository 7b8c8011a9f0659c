// Plain request and reply values that every route handler works on.
//
// The socket code (core/http_server) builds a Request from the wire and sends
// the Reply that the handlers filled in; handlers and their tests never see a
// socket. A Request is read-only once built and may be read from several
// threads; a Reply belongs to the one handler that fills it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"

namespace loomcore {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of `name`, or nullptr.
  const std::string* find(std::string_view name) const;
  // The first value of `name`, or the empty text.
  std::string get(std::string_view name) const;
  // Replaces every value of `name` with one value.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value);
  void erase(std::string_view name);
  bool has(std::string_view name) const { return find(name) != nullptr; }
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // path and query exactly as sent
  std::string path;      // percent-decoded path, without the query
  std::string rawQuery;  // the text after "?", not decoded
  Headers headers;
  std::string body;  // at most the server's body cap
  // The Content-Length the client stated, when it stated one.
  std::optional<std::uint64_t> contentLength;
  // Ends when the client goes away or the server stops.
  ContextPtr ctx = Context::Background();

  // The first value of a query member, percent-decoded; nullopt when absent.
  std::optional<std::string> queryValue(std::string_view name) const;
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  // False until a handler has chosen a status; the dispatcher sends 200 then.
  bool statusWritten = false;

  void writeHeader(int code) {
    if (statusWritten) return;
    status = code;
    statusWritten = true;
  }
  void write(std::string_view bytes) {
    writeHeader(200);
    body.append(bytes);
  }
  void write(const char* bytes) { write(std::string_view(bytes)); }
  // The same for a text the caller gives up: the first write takes it
  // whole instead of copying it (a large document made per request).
  void write(std::string&& bytes) {
    writeHeader(200);
    if (body.empty()) {
      body = std::move(bytes);
    } else {
      body.append(bytes);
    }
  }
};

// A reply whose content nobody reads: an action that runs another action's
// handler (a delete that first cancels) passes this when that handler's
// answer must not reach the client. Being a fresh value, its header set
// starts empty, writes always succeed and whatever is set is dropped with it.
inline Reply ioDiscardResponseWriter() { return Reply{}; }

}  // namespace loomcore

// Requests for the tests of handlers and routers, built as the HTTP server
// hands them over, and a handler run on one. Test-only; plain functions over
// their arguments: safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/http_message.h"
#include "core/router.h"

namespace loomcore::testing {

// `target` is split at its first "?" into the path (taken as written: the
// server would have percent-decoded it) and the raw query. A body that is not
// empty comes with its stated length, as a client sends it; a `user` that is
// not empty goes into the gateway's X-TW-User-ID header.
inline Request makeRequest(std::string method, std::string target, std::string body = {},
                           std::string_view user = {}) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  const std::size_t query = req.target.find('?');
  req.path = req.target.substr(0, query);
  if (query != std::string::npos) req.rawQuery = req.target.substr(query + 1);
  if (!body.empty()) req.contentLength = body.size();
  req.body = std::move(body);
  if (!user.empty()) req.headers.add("X-TW-User-ID", std::string(user));
  return req;
}

// The reply `handler` gives to `req`.
inline Reply serve(const Handler& handler, const Request& req) {
  Reply reply;
  handler(req, reply);
  return reply;
}

}  // namespace loomcore::testing

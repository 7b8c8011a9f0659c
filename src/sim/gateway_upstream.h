// The gateway's client side: one request passed on to an upstream (the
// service or the simulator's control API) over plain HTTP on a fresh
// connection, and the header rules of passing a message through.
//
// Bodies are held whole in both directions. That is enough here: the store
// page sends small JSON bodies and gets small JSON answers, so the gateway
// caps them (a few MiB up, more down) instead of streaming them.
//
// forwardTo runs on the calling coroutine's executor (a connection's
// strand); any number of them may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <string>

#include "core/status.h"

namespace loomcore::sim {

using GatewayRequest = boost::beast::http::request<boost::beast::http::string_body>;
using GatewayResponse = boost::beast::http::response<boost::beast::http::string_body>;

struct Upstream {
  std::string host;       // as in the URL ("127.0.0.1")
  std::string port;       // "8080"; 80 when the URL names none
  std::string authority;  // host:port, for a Host header of our own
};

// An upstream from "http://host[:port]" (a trailing "/" allowed, nothing
// more: the gateway keeps each request's own path).
Result<Upstream> parseUpstream(const std::string& url);

// Removes the hop-by-hop fields - Connection and every field it names,
// Keep-Alive, Proxy-Connection, TE, Trailer, Transfer-Encoding, Upgrade -
// which belong to one connection and are not passed on.
void dropHopByHop(boost::beast::http::fields& fields);

// A JSON answer {"error": text} with that status.
GatewayResponse gatewayError(unsigned status, const std::string& text);

// Sends `request` (passed through as it is, on a connection of its own that
// closes after the answer) and reads the answer, all within `limit`. The
// answer's hop-by-hop fields are dropped; its Content-Length is the
// upstream's. A connection refused or cut, or an answer that cannot be read
// (larger than `answerLimit` included), is answered 502, the limit passing
// 504, both with {"error": ...}.
boost::asio::awaitable<GatewayResponse> forwardTo(const Upstream& upstream, GatewayRequest request,
                                                  std::chrono::milliseconds limit,
                                                  std::size_t answerLimit);

}  // namespace loomcore::sim

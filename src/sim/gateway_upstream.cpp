// Passing one request on with Beast over a fresh TCP connection. One
// deadline covers the whole exchange, from resolving to the answer's last
// byte.
#include "sim/gateway_upstream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/url/parse.hpp>

#include <nlohmann/json.hpp>

#include <vector>

#include "core/text.h"

namespace loomcore::sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

Result<Upstream> parseUpstream(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "http" || u->host().empty() || u->has_query() ||
      (u->path() != "" && u->path() != "/")) {
    return Status::Error("not an address of the form http://host:port: " + url);
  }
  Upstream up;
  up.host = u->host_address();
  up.port = u->has_port() ? std::string(u->port()) : "80";
  up.authority = std::string(u->host()) + ":" + up.port;
  return up;
}

// The names listed in Connection are copied out before anything is erased, because the tokens
// point into field values that erasing frees. Beast keeps fields of equal name next to each other,
// so the loop may stop at the first other name. "Connection: close, X-Trace" also removes X-Trace.
void dropHopByHop(http::fields& fields) {
  std::vector<std::string> named;
  for (auto it = fields.find(http::field::connection);
       it != fields.end() && it->name() == http::field::connection; ++it) {
    for (const auto& token : http::token_list(it->value())) named.emplace_back(token);
  }
  for (const std::string& name : named) fields.erase(name);
  for (http::field f : {http::field::connection, http::field::keep_alive,
                        http::field::proxy_connection, http::field::te, http::field::trailer,
                        http::field::transfer_encoding, http::field::upgrade}) {
    fields.erase(f);
  }
}

GatewayResponse gatewayError(unsigned status, const std::string& text) {
  GatewayResponse res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = nlohmann::json{{"error", text}}.dump() + "\n";
  res.prepare_payload();
  return res;
}

asio::awaitable<GatewayResponse> forwardTo(const Upstream& upstream, GatewayRequest request,
                                           std::chrono::milliseconds limit,
                                           std::size_t answerLimit) {
  // A timeout becomes 504 and any other error 502, with the step named in the text.
  auto failed = [&](const beast::error_code& ec, const char* step) {
    if (ec == beast::error::timeout) {
      return gatewayError(504, "upstream " + upstream.authority + " did not answer within " +
                                   std::to_string(limit.count()) + " ms");
    }
    return gatewayError(502, "upstream " + upstream.authority + ": " + step + ": " + ec.message());
  };
  const bool head = request.method() == http::verb::head;
  dropHopByHop(request);
  // The gateway reads the answer only after sending the whole body, so it
  // must not ask for "100 Continue" on the client's behalf.
  request.erase(http::field::expect);
  // Must follow dropHopByHop, which would remove the "Connection: close" this sets.
  request.keep_alive(false);
  // Transfer-Encoding is gone by now, so the body's length has to be stated anew.
  request.prepare_payload();

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Set once and not renewed, so the steps share one allowance: with 2 s, a connect that takes 0.5
  // s leaves 1.5 s for sending and reading.
  stream.expires_after(limit);
  asio::ip::tcp::resolver resolver(stream.get_executor());
  // as_tuple returns errors as values instead of throwing, which lets each step end in failed().
  auto [rec, endpoints] = co_await resolver.async_resolve(upstream.host, upstream.port,
                                                          asio::as_tuple(asio::use_awaitable));
  if (rec) co_return failed(rec, "resolve");
  auto [cec, ep] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return failed(cec, "connect");
  auto [wec, wn] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return failed(wec, "send");

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(answerLimit);
  parser.skip(head);  // the answer to HEAD has headers only, whatever they say
  auto [rdec, rn] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rdec) co_return failed(rdec, "answer");
  // The answer is already complete, so an error in closing does not matter.
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  GatewayResponse res = parser.release();
  // The upstream's "Connection: close" concerns this connection and must not end the client's.
  dropHopByHop(res);
  co_return res;
}

}  // namespace loomcore::sim

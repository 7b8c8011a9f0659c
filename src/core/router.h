// The route table and its dispatch.
//
// Routes are data: a pattern, whether it is exact or a prefix, and a handler
// that takes a plain Request and fills a Reply. `Router::route` is the one
// place that cleans paths (301 to the clean form, query kept) and picks the
// most specific route; `modelAPICORS` wraps the router and adds the
// cross-origin headers to every reply, and `modelAPIRefusal` adds the same
// to the replies the HTTP server writes without a handler. The table is
// built once at start-up and then only read, so routing may run on many
// threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_message.h"

namespace loomcore {

using Handler = std::function<void(const Request&, Reply&)>;

// Where the HTTP server runs a request's handler: on the I/O thread that
// read it (it never waits), on the workers of the record store (it reads or
// changes the records and waits for nothing slower), or on the workers that
// may wait on the model-host service. Requests of the store lane never queue
// behind requests that wait on a slow host.
enum class Lane { kInline, kStore, kHost };

struct Route {
  std::string pattern;  // a trailing "/" makes it a prefix pattern
  Handler handler;
  // The handler answers from what it holds, never waiting (no host call, no
  // lock that others hold across slow work, no sleep), so it may run on an
  // I/O thread. Unmarked handlers run on a worker pool.
  bool neverBlocks = false;
  // For a route that may wait: the lane of one request (by its method and
  // path, and what the service holds). None: the host lane.
  std::function<Lane(const Request& req)> lane = nullptr;
};

class Router {
 public:
  explicit Router(std::vector<Route> routes);
  // Routing only: the handler of the most specific matching pattern, or a
  // 301 to the cleaned path. No cross-origin work here.
  void route(const Request& req, Reply& reply) const;
  // Whether route() answers `req` without waiting: a redirect, the plain
  // 404, or a route marked neverBlocks.
  bool neverBlocks(const Request& req) const;
  // The lane of `req`: inline where it never waits, else its route's.
  Lane lane(const Request& req) const;
  // The pattern that would serve `path` ("" when none); for tests.
  std::string match(const std::string& path) const;

 private:
  // The most specific route for a clean `path`, or nullptr.
  const Route* find(std::string_view path) const;

  std::vector<Route> routes_;
};

// The lexically clean form of a request path, with a leading "/" added
// and a trailing "/" kept: no doubled slashes, no "." or
// ".." segments ("" and "/.." become "/").
std::string cleanPath(std::string_view path);

// The plain-text 404 "404 page not found" with "nosniff".
void writeNotFound(Reply& reply);

// The cross-origin rules of the model API, kept in this one function so
// that the replies the HTTP server writes itself follow them too: sets
// Cache-Control and the cross-origin headers for the request's Origin and
// Host on `reply`, and answers a preflight (OPTIONS) 204 with no body,
// replacing the status, type and body `reply` held. Returns true when it
// answered.
bool applyModelAPICORS(const Request& req, Reply& reply);

// modelAPICORS around a router: every request passes here first.
Handler modelAPICORS(Handler next);

// With modelAPICORS around `router`:
// preflights, which the wrapper answers itself, and whatever the router
// answers without waiting.
std::function<bool(const Request&)> modelAPIAnswersInline(std::shared_ptr<const Router> router);
// For HttpServerOptions::laneOf, likewise: preflights inline, the rest as
// the router says.
std::function<Lane(const Request&)> modelAPILane(std::shared_ptr<const Router> router);

// For HttpServerOptions::decorateRefusal: gives the server's own refusals
// what modelAPICORS gives every other reply, so that a browser on the store
// page sees the refusal instead of an opaque failure; a preflight the server
// could read but not route is answered as modelAPICORS answers it.
void modelAPIRefusal(const Request& read, Reply& refusal);

}  // namespace loomcore

// The route table and its dispatch.
//
// Routes are data: a pattern, whether it is exact or a prefix, and a handler
// that takes a plain Request and fills a Reply. `dispatch` is the one place
// that cleans paths (301 to the clean form, query kept), picks the most
// specific route, adds the cross-origin headers (modelAPICORS) and answers
// what no handler chose. The table is built once at start-up and then only
// read, so dispatch may run on many threads at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/http_message.h"

namespace loomcore {

struct server;

using Handler = std::function<void(const Request&, Reply&)>;

struct Route {
  std::string pattern;  // a trailing "/" makes it a prefix pattern
  Handler handler;
};

class Router {
 public:
  explicit Router(std::vector<Route> routes);
  // Routing only: the handler of the most specific matching pattern, or a
  // 301 to the cleaned path. No cross-origin work here.
  void route(const Request& req, Reply& reply) const;
  // The pattern that would serve `path` ("" when none); for tests.
  std::string match(const std::string& path) const;

 private:
  std::vector<Route> routes_;
};

// The service's full route table over `srv`.
std::vector<Route> serviceRoutes(server& srv);

// modelAPICORS around a router: every request passes here first.
Handler modelAPICORS(Handler next);

}  // namespace loomcore

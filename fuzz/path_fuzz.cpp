// Fuzz target: path cleaning and routing. The input's first line is the
// request path as the server decoded it (any bytes), the rest the raw query.
// A clean path is a fixed point of cleaning and holds no empty, "." or ".."
// segment; a path that is not clean is redirected to its clean form, which
// is served without another redirect, keeps the query as sent and never
// reads as another host ("//..."); a clean path reaches the handler of the
// most specific pattern that matches it, or the 404.
#include <string>

#include <boost/url/pct_string_view.hpp>

#include "core/router.h"
#include "fuzz_check.h"

using namespace loomcore;

namespace {

// The shapes of the service's route table: exact patterns, a prefix pattern
// beside an exact one of the same name, a nested exact pattern and the root.
const char* const kPatterns[] = {
    "/api/v1/health",
    "/api/v1/deployments",
    "/api/v1/deployments/",
    "/api/v1/deployments/requirements",
    "/static/",
    "/",
};

const Router& router() {
  static const Router r = [] {
    std::vector<Route> routes;
    for (const char* p : kPatterns) {
      routes.push_back(Route{p, [p](const Request&, Reply& reply) {
                               reply.headers.set("X-Pattern", p);
                               reply.writeHeader(200);
                             }});
    }
    return Router(std::move(routes));
  }();
  return r;
}

bool isClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  std::string_view rest = p.substr(1);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

Reply serve(const std::string& path, const std::string& rawQuery) {
  Request req;
  req.method = "GET";
  req.path = path;
  req.rawQuery = rawQuery;
  req.target = rawQuery.empty() ? path : path + "?" + rawQuery;
  Reply reply;
  router().route(req, reply);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = fuzz::splitLines(fuzz::asText(data, size), 2);
  const std::string path(lines[0]);
  const std::string rawQuery(lines[1]);

  const std::string clean = cleanPath(path);
  FUZZ_CHECK(isClean(clean), "a cleaned path is clean");
  FUZZ_CHECK(cleanPath(clean) == clean, "cleaning a clean path changes nothing");
  if (!path.empty() && path.back() == '/') {
    FUZZ_CHECK(clean.back() == '/', "a trailing slash is kept");
  }

  const Reply reply = serve(path, rawQuery);
  if (clean != path) {
    FUZZ_CHECK(reply.status == 301, "an unclean path is redirected");
    const std::string location = reply.headers.get("Location");
    FUZZ_CHECK(!location.starts_with("//") && location.starts_with("/"),
               "the redirect stays on this host");
    const std::size_t q = location.find('?');
    auto encoded = boost::urls::make_pct_string_view(std::string_view(location).substr(0, q));
    FUZZ_CHECK(encoded.has_value(), "the redirect's path is validly escaped");
    const std::string target = encoded->decode();
    FUZZ_CHECK(target == clean, "the redirect names the clean path");
    FUZZ_CHECK((q == std::string::npos ? std::string() : location.substr(q + 1)) == rawQuery,
               "the redirect keeps the query as sent");
    FUZZ_CHECK(serve(target, rawQuery).status != 301, "the redirect's target is not redirected");
    return 0;
  }
  const std::string pattern = router().match(path);
  if (pattern.empty()) {
    FUZZ_CHECK(reply.status == 404, "an unmatched path is not found");
    return 0;
  }
  FUZZ_CHECK(reply.status == 200 && reply.headers.get("X-Pattern") == pattern,
             "the matched pattern's handler serves");
  FUZZ_CHECK(pattern == path || (pattern.back() == '/' && path.starts_with(pattern)),
             "a pattern matches exactly or as a prefix");
  for (const char* p : kPatterns) {
    const std::string_view other(p);
    if (other == path) FUZZ_CHECK(other == pattern, "an exact pattern wins");
    if (other.back() == '/' && path.starts_with(other) && pattern != path) {
      FUZZ_CHECK(pattern.size() >= other.size(), "the longest prefix wins");
    }
  }
  return 0;
}

/*
 * Drives the route table and the cross-origin wrapper with hand-built requests and checks the
 * Reply they fill, with no server or socket involved. The routing tests call the router directly,
 * while the cross-origin tests put modelAPICORS in front of a small handler and look at which
 * headers it leaves. Handlers here write a fixed text, so the body tells which one ran. Requests
 * share one builder whose Host header decides which Origin is accepted.
 */
#include "core/router.h"

#include <memory>

#include <gtest/gtest.h>

#include "core/test_request.h"

namespace loomcore {
namespace {

// The service's patterns, each answering with its own name.
Router serviceShapedRouter() {
  std::vector<Route> routes;
  // The exact "/api/v1/deployments" and the prefix "/api/v1/deployments/" are separate routes, and
  // "/" is a prefix that catches every clean path nothing else takes.
  for (const char* p :
       {"/api/v1/health", "/api/v1/profile", "/api/v1/model-manifest", "/api/v1/distribution",
        "/api/v1/devices", "/api/v1/descriptor", "/api/v1/deployments/requirements",
        "/api/v1/deployments", "/api/v1/deployments/", "/"}) {
    std::string name = p;
    // The handler captures its own copy of the name, since it runs long after the loop variable is
    // gone.
    routes.push_back({name, [name](const Request&, Reply& r) { r.write(name); }});
  }
  return Router(std::move(routes));
}

// A request from a browser on the box.
Request browserRequest(std::string method, std::string path, std::string query = "") {
  // The "?" is added only with a query, so a request without one carries the bare path.
  Request req = testing::makeRequest(std::move(method), query.empty() ? path : path + "?" + query);
  // With this Host, port dropped and first label replaced, the accepted origin host is
  // "ai.box.example".
  req.headers.add("Host", "app.box.example:8080");
  return req;
}

// An exact match returns at once, while among prefixes the longest wins:
// "/api/v1/deployments/requirements/x" fits both "/" and "/api/v1/deployments/" and goes to the
// latter.
TEST(Router, MostSpecificPatternWins) {
  Router router = serviceShapedRouter();
  struct Case {
    std::string path, pattern;
  } cases[] = {
      {"/api/v1/health", "/api/v1/health"},
      {"/api/v1/health/", "/"},  // an exact pattern does not match below itself
      {"/api/v1/devices/", "/"},
      {"/api/v1/deployments", "/api/v1/deployments"},
      {"/api/v1/deployments/", "/api/v1/deployments/"},
      {"/api/v1/deployments/requirements", "/api/v1/deployments/requirements"},
      {"/api/v1/deployments/requirements/x", "/api/v1/deployments/"},
      {"/api/v1/deployments/abc/cancel", "/api/v1/deployments/"},
      {"/api/v1/deploymentsX", "/"},
      {"/", "/"},
      {"/anything/else", "/"},
  };
  for (const auto& c : cases) {
    // match gives the pattern alone and route runs its handler. Both use the same lookup, but
    // route redirects unclean paths first, so every path in this table has to be clean.
    EXPECT_EQ(router.match(c.path), c.pattern) << c.path;
    Reply reply;
    router.route(browserRequest("GET", c.path), reply);
    EXPECT_EQ(reply.status, 200) << c.path;
    EXPECT_EQ(reply.body, c.pattern) << c.path;
  }
}

TEST(Router, NoMatchingPatternGetsThePlainNotFound) {
  // Without a "/" route the lookup can come back empty, which the service-shaped table never
  // allows for a clean path.
  Router router({{"/only", [](const Request&, Reply& r) { r.write("x"); }}});
  Reply reply;
  router.route(browserRequest("GET", "/other"), reply);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "404 page not found\n");
  EXPECT_EQ(reply.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.headers.get("X-Content-Type-Options"), "nosniff");
}

// Cleaning drops empty and "." segments and lets ".." remove the segment before it, or nothing at
// the root. The trailing slash depends on the last character of the input: "/a/b/.." ends in a dot
// and gives "/a", while "/a/b/../" gives "/a/".
TEST(Router, UncleanPathsRedirectToTheCleanPathWithTheQuery) {
  Router router = serviceShapedRouter();
  struct Case {
    std::string path, query, location;
  } cases[] = {
      {"//api/v1/health", "", "/api/v1/health"},
      {"/api//v1/health", "a=1&b=%20", "/api/v1/health?a=1&b=%20"},
      {"/api/v1/./health", "", "/api/v1/health"},
      {"/api/v1/x/../health", "", "/api/v1/health"},
      {"/api/v1/deployments/./", "", "/api/v1/deployments/"},  // trailing slash kept
      {"/a/b/..", "", "/a"},
      {"/a/b/../", "", "/a/"},
      {"/..", "", "/"},
      {"/../../etc/passwd", "", "/etc/passwd"},
      {"", "", "/"},
      // Escaped again, so a browser never reads "/\host" as another host.
      {"//\\evil.example/.", "", "/%5Cevil.example"},
      {"/a b/./", "", "/a%20b/"},
  };
  for (const auto& c : cases) {
    Reply reply;
    router.route(browserRequest("GET", c.path, c.query), reply);
    EXPECT_EQ(reply.status, 301) << c.path;
    EXPECT_EQ(reply.headers.get("Location"), c.location) << c.path;
    // A redirect is only a status and a Location, and no handler runs, so the body stays empty.
    EXPECT_EQ(reply.body, "") << c.path;
  }
}

// Dots inside a longer name, as in "/a..b" or "/...", are ordinary characters; only a segment that
// is exactly "." or ".." counts.
TEST(Router, CleanPathsAreNotRedirected) {
  Router router = serviceShapedRouter();
  for (const char* p : {"/", "/a", "/a/", "/a/b.c/", "/.well-known/x", "/a..b", "/...", "/a/.b"}) {
    // The router decides with a separate check that builds no string, and it has to agree with
    // cleanPath. If it refused a path that cleanPath leaves alone, the redirect would point back
    // to the same path forever.
    EXPECT_EQ(cleanPath(p), p);
    Reply reply;
    router.route(browserRequest("GET", p), reply);
    EXPECT_EQ(reply.status, 200) << p;
  }
}

TEST(Router, TellsAheadWhichRequestsAreAnsweredWithoutWaiting) {
  Handler write = [](const Request&, Reply& r) { r.write("x"); };
  // The third field is neverBlocks, which is false when left out, so only "/quick" is marked. The
  // returned predicate keeps a share in the router.
  auto router = std::make_shared<const Router>(std::vector<Route>{
      {"/quick", write, true},
      {"/slow", write},
      {"/slow/", write},
  });
  const auto answersInline = modelAPIAnswersInline(router);
  struct Case {
    std::string method, path;
    bool inline_;
  } cases[] = {
      {"GET", "/quick", true},
      {"GET", "/slow", false},  // routes wait unless marked
      {"POST", "/slow/x", false},
      {"GET", "/quick/", true},  // the plain 404
      {"GET", "//slow", true},   // a redirect
      {"GET", "/slow/./x", true},
      {"OPTIONS", "/slow", true},  // the preflight, answered by the wrapper
  };
  for (const auto& c : cases) {
    // "//slow" counts as inline although "/slow" waits, because the redirect is answered before
    // any route is looked up.
    EXPECT_EQ(answersInline(browserRequest(c.method, c.path)), c.inline_) << c.method << c.path;
  }
}

struct CorsCase {
  std::string host, origin;
  bool accepted;
};

// The host loses its port and its first label, then gains "ai.": "app.box.example:8080" becomes
// "ai.box.example", which must equal the origin's host regardless of case. Hosts with no dot, such
// as "nas" or the IPv6 "::1", leave nothing to build from and accept no origin.
TEST(ModelAPICORS, AcceptsOnlyTheStorePageOfTheSameBox) {
  CorsCase cases[] = {
      {"app.box.example", "https://ai.box.example", true},
      {"app.box.example:8080", "https://ai.box.example:9443", true},  // ports ignored
      {"APP.Box.Example", "HTTPS://AI.BOX.EXAMPLE", true},            // no regard to case
      {"app.box.example", "  https://ai.box.example  ", true},        // trimmed
      {"app.box.example", "http://ai.box.example", false},            // https only
      {"app.box.example", "https://app.box.example", false},
      {"app.box.example", "https://ai.other.example", false},
      {"app.box.example", "https://ai.box.example.evil", false},
      {"app.box.example", "https://x.ai.box.example", false},
      {"nas", "https://ai.", false},  // single label: no origin at all
      {"nas:8080", "https://ai.nas", false},
      {".box.example", "https://ai.box.example", false},  // "." first
      {"app.box.example", "ai.box.example", false},       // not a URL with a scheme
      {"app.box.example", "https://ai.box.example/some/path", true},
      {"[::1]:8080", "https://ai.", false},
  };
  Handler cors = modelAPICORS([](const Request&, Reply& r) { r.write("next"); });
  for (const auto& c : cases) {
    Request req = browserRequest("GET", "/api/v1/health");
    // Replaces the Host that browserRequest already added, so the row's own host is the one
    // compared.
    req.headers.set("Host", c.host);
    req.headers.set("Origin", c.origin);
    Reply reply;
    cors(req, reply);
    // A refused origin does not stop the request: the handler still runs, and only the
    // origin-specific headers are withheld.
    EXPECT_EQ(reply.body, "next");
    EXPECT_EQ(reply.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(reply.headers.get("Access-Control-Allow-Headers"),
              "Content-Type, X-TW-User-ID, Accept-Language");
    EXPECT_EQ(reply.headers.get("Access-Control-Allow-Methods"),
              "GET, POST, PATCH, DELETE, OPTIONS");
    if (c.accepted) {
      // The reply echoes the origin as sent apart from outer blanks, keeping its port and letter
      // case, so the expected value is trimmed and not normalised.
      std::string trimmed = c.origin.substr(c.origin.find_first_not_of(' '));
      trimmed.erase(trimmed.find_last_not_of(' ') + 1);
      EXPECT_EQ(reply.headers.get("Access-Control-Allow-Origin"), trimmed)
          << c.host << " " << c.origin;
      EXPECT_EQ(reply.headers.get("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(reply.headers.get("Vary"), "Origin");
    } else {
      EXPECT_FALSE(reply.headers.has("Access-Control-Allow-Origin")) << c.host << " " << c.origin;
      EXPECT_FALSE(reply.headers.has("Access-Control-Allow-Credentials"));
      EXPECT_FALSE(reply.headers.has("Vary"));
    }
  }
}

// The last path would be a 301 and the second a 404 or a catch-all in a router, but a preflight is
// answered before the wrapped handler is called. A foreign origin still gets 204, only without the
// allow-origin header.
TEST(ModelAPICORS, OptionsIsAnsweredWithoutTheRouter) {
  bool routed = false;
  Handler cors = modelAPICORS([&](const Request&, Reply&) { routed = true; });
  for (const char* path : {"/api/v1/health", "/no/such/path", "//un/./clean"}) {
    Request req = browserRequest("OPTIONS", path);
    req.headers.set("Origin", "https://evil.example");
    Reply reply;
    cors(req, reply);
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.headers.get("Access-Control-Allow-Methods"),
              "GET, POST, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(reply.headers.get("Access-Control-Allow-Headers"),
              "Content-Type, X-TW-User-ID, Accept-Language");
    EXPECT_FALSE(reply.headers.has("Access-Control-Allow-Origin"));
  }
  EXPECT_FALSE(routed);
}

// The wrapper sets its headers before calling the router, and neither the 404 nor the redirect
// removes them.
TEST(ModelAPICORS, HeadersAlsoOnRedirectsAndNotFound) {
  // With no "/" route, "/nope" reaches the plain 404, while "/a//b" is redirected. The wrapper
  // below holds this router by reference, so it must outlive the calls.
  Router bare({{"/x", [](const Request&, Reply& r) { r.write("x"); }}});
  Handler cors = modelAPICORS([&](const Request& q, Reply& r) { bare.route(q, r); });
  for (const char* path : {"/nope", "/a//b"}) {
    Request req = browserRequest("GET", path);
    req.headers.set("Origin", "https://ai.box.example");
    Reply reply;
    cors(req, reply);
    EXPECT_NE(reply.status, 200);
    EXPECT_EQ(reply.headers.get("Cache-Control"), "no-store");
    EXPECT_EQ(reply.headers.get("Access-Control-Allow-Origin"), "https://ai.box.example");
  }
}

}  // namespace
}  // namespace loomcore

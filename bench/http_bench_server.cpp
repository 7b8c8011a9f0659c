// A stand-in for the service in HTTP benchmarks: health, the pinned build
// profile and the landing page through the real front (HttpServer,
// modelAPICORS, Router and the resource handlers), on 127.0.0.1 and the port
// given as the only argument. Serves until it is stopped from outside.
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http_server.h"
#include "service/resources.h"
#include "core/router.h"
#include "pinned/documents.h"

int main(int argc, char** argv) {
  using namespace loomcore;
  if (argc != 2) {
    std::cerr << "usage: http_bench_server PORT\n";
    return 2;
  }
  PinnedDocuments docs = builtinDocuments();
  std::string package = nlohmann::json::parse(docs.profile).value("package", "");

  auto router = std::make_shared<Router>(std::vector<Route>{
      {"/api/v1/health", healthHandler(package), true},
      {"/api/v1/profile", pinnedDocumentHandler(docs.profile), true},
      {"/", indexHandler(docs.landingPage), true},
  });
  HttpServerOptions options;
  options.laneOf = modelAPILane(router);
  options.address = "127.0.0.1";
  options.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  HttpServer server(options,
                    modelAPICORS([router](const Request& q, Reply& r) { router->route(q, r); }));
  if (Status s = server.start(); !s.ok()) {
    std::cerr << s.message() << "\n";
    return 1;
  }
  std::cerr << "http_bench_server listening on 127.0.0.1:" << server.port() << "\n";
  server.wait();
  return 0;
}

// A test helper for the browser test of the landing page: serves the page
// file named on the command line at "/" through the real front (HttpServer,
// modelAPICORS, Router, indexHandler) on an ephemeral loopback port, prints
// the port on one line, and serves until its standard input closes. Runs
// single-threaded apart from the server's own threads.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/http_server.h"
#include "service/resources.h"
#include "core/router.h"

int main(int argc, char** argv) {
  using namespace loomcore;
  if (argc != 2) {
    std::cerr << "usage: landing_test_server PAGE.html\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream page;
  page << in.rdbuf();

  auto router = std::make_shared<Router>(std::vector<Route>{{"/", indexHandler(page.str())}});
  HttpServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.workerThreads = 4;
  options.decorateRefusal = modelAPIRefusal;
  HttpServer server(options,
                    modelAPICORS([router](const Request& q, Reply& r) { router->route(q, r); }));
  if (Status s = server.start(); !s.ok()) {
    std::cerr << s.message() << "\n";
    return 1;
  }
  std::cout << server.port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  return 0;
}

// A driver for instruction counts of the descriptor's build under callgrind:
// makes the handler as start-up does, then answers COUNT descriptor requests
// (the first argument; default 1). Run it with two counts and divide the
// difference of the totals by the difference of the counts, so that start-up
// drops out:
//
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null descriptor_count 1
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null descriptor_count 11
//
// `health` as the second argument answers health requests instead.
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "pipeline/pipeline_env.h"
#include "service/handlers.h"
#include "service/startup.h"

int main(int argc, char** argv) {
  using namespace loomcore;
  const int count = argc > 1 ? std::atoi(argv[1]) : 1;
  const bool health = argc > 2 && std::strcmp(argv[2], "health") == 0;
  PipelineEnv srv;
  srv.docs = builtinDocuments();
  if (Status s = checkPinnedDocuments(srv.docs, &srv.profile, &srv.distribution); !s.ok()) {
    std::cerr << s.message() << "\n";
    return 1;
  }
  const Handler handler = health ? handleHealth(srv) : handleDescriptor(srv);
  Request req;
  req.method = "GET";
  req.target = req.path = health ? "/api/v1/health" : "/api/v1/descriptor";
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    Reply reply;
    handler(req, reply);
    if (reply.status != 200) return 1;
    bytes += reply.body.size();
  }
  std::cout << count << " replies, " << bytes << " bytes\n";
  return 0;
}

// matchRoute over the endpoint table: inserted values, literal-vs-value
// precedence, 404/405. Single-threaded.
#include "sim/host_routes.h"

#include <gtest/gtest.h>

namespace loomcore::sim {
namespace {

using Outcome = RouteMatch::Outcome;

// Runs request lines through matchRoute and compares the outcome, endpoint and path values with a
// table. The cases cover decoded values, an empty segment, a wrong prefix and a target without its
// leading slash, and they need no server or socket.
TEST(HostRoutes, Table) {
  struct Case {
    const char* method;
    const char* target;
    Outcome outcome;
    Endpoint endpoint;
    const char* serial;
    const char* job;
    const char* service;
  };
  // GET and DELETE on services/progress form a pair: the same path gives kServicesProgress for one
  // and a service named "progress" for the other. GET on services/svc fits only the DELETE row in
  // shape, hence kMethodNotAllowed.
  const Case cases[] = {
      {"GET", "/model-host/v1/devices", Outcome::kFound, Endpoint::kDevices, "", "", ""},
      {"GET", "/model-host/v1/devices/A%2FB%20C/resources", Outcome::kFound, Endpoint::kResources,
       "A/B C", "", ""},
      {"POST", "/model-host/v1/devices/S1/images/load/j%2F1/cancel", Outcome::kFound,
       Endpoint::kImageLoadCancel, "S1", "j/1", ""},
      {"GET", "/model-host/v1/artifacts/prepare/j1", Outcome::kFound, Endpoint::kPreparePoll, "",
       "j1", ""},
      {"GET", "/model-host/v1/devices/S1/services/progress?serviceId=a%20b+c", Outcome::kFound,
       Endpoint::kServicesProgress, "S1", "", "a b c"},
      {"DELETE", "/model-host/v1/devices/S1/services/progress", Outcome::kFound,
       Endpoint::kServicesDelete, "S1", "", "progress"},
      {"GET", "/model-host/v1/devices/S1/services/svc", Outcome::kMethodNotAllowed,
       Endpoint::kUnknown, "", "", ""},
      {"POST", "/model-host/v1/devices", Outcome::kMethodNotAllowed, Endpoint::kUnknown, "", "",
       ""},
      {"GET", "/model-host/v1/devices//resources", Outcome::kNotFound, Endpoint::kUnknown, "", "",
       ""},
      {"GET", "/model-host/v2/devices", Outcome::kNotFound, Endpoint::kUnknown, "", "", ""},
      {"GET", "model-host", Outcome::kBadTarget, Endpoint::kUnknown, "", "", ""},
  };
  for (const auto& c : cases) {
    RouteMatch m = matchRoute(c.method, c.target);
    EXPECT_EQ(m.outcome, c.outcome) << c.method << " " << c.target;
    EXPECT_EQ(m.endpoint, c.endpoint) << c.target;
    // Failed cases stop after outcome and endpoint; their value columns are left empty and are not
    // compared.
    if (c.outcome != Outcome::kFound) continue;
    EXPECT_EQ(m.serial, c.serial) << c.target;
    EXPECT_EQ(m.jobID, c.job) << c.target;
    EXPECT_EQ(m.serviceID, c.service) << c.target;
  }
}

}  // namespace
}  // namespace loomcore::sim

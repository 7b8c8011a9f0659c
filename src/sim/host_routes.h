// matchRoute: maps a method and request target of the model-host API onto
// an endpoint and the values inserted in its path. A pure function, safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "sim/vocabulary.h"

namespace loomcore::sim {

struct RouteMatch {
  enum class Outcome { kFound, kNotFound, kMethodNotAllowed, kBadTarget };
  Outcome outcome = Outcome::kNotFound;
  Endpoint endpoint = Endpoint::kUnknown;
  std::string path;       // percent-decoded path
  std::string rawQuery;   // after "?", not decoded
  std::string serial;     // devices/{serial}/...
  std::string jobID;      // .../{jobId}
  std::string serviceID;  // services/{serviceId}, or the serviceId query value
};

// `target` is the request target as sent (origin form, with query). Path
// values are percent-decoded one segment at a time, so an encoded "/" stays
// inside its segment.
RouteMatch matchRoute(std::string_view method, std::string_view target);

}  // namespace loomcore::sim

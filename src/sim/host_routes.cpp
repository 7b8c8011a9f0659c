// The model-host endpoint table; see host_routes.h. The table is built once
// and only read, so matching is safe from any thread.
#include "sim/host_routes.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <vector>

namespace loomcore::sim {
namespace {

using Outcome = RouteMatch::Outcome;

// Resolves a request line to an endpoint by scanning a fixed table of path shapes. matchRoute
// parses the target into decoded segments, drops the two prefix segments and tries each row
// through matches, which fills a copy of the result so far. The first row that fits in both shape
// and method ends the scan. Rows that fit in shape alone are remembered, so that a wrong method on
// a known path is told apart from an unknown path.
struct Pattern {
  const char* method;
  std::vector<std::string_view> segments;  // "{s}" serial, "{j}" job, "{v}" service
  Endpoint endpoint;
};

// The scan returns the first full fit, so a literal row must stand before a placeholder row of the
// same method and length. Segments are views of string literals and must not be empty, because
// matches looks at their first character.
const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> k = {
      {"GET", {"devices"}, Endpoint::kDevices},
      {"GET", {"devices", "{s}", "resources"}, Endpoint::kResources},
      {"GET", {"devices", "{s}", "process", "status"}, Endpoint::kProcessStatus},
      {"POST", {"devices", "{s}", "process", "stop"}, Endpoint::kProcessStop},
      {"POST", {"devices", "{s}", "artifacts", "status"}, Endpoint::kArtifactsStatus},
      {"POST", {"devices", "{s}", "images", "status"}, Endpoint::kImagesStatus},
      {"POST", {"artifacts", "prepare"}, Endpoint::kPrepareStart},
      {"GET", {"artifacts", "prepare", "{j}"}, Endpoint::kPreparePoll},
      {"POST", {"artifacts", "prepare", "{j}", "cancel"}, Endpoint::kPrepareCancel},
      {"POST", {"devices", "{s}", "artifacts", "upload"}, Endpoint::kUpload},
      {"POST", {"devices", "{s}", "images", "load"}, Endpoint::kImageLoadStart},
      {"GET", {"devices", "{s}", "images", "load", "{j}"}, Endpoint::kImageLoadPoll},
      {"POST", {"devices", "{s}", "images", "load", "{j}", "cancel"}, Endpoint::kImageLoadCancel},
      {"POST", {"devices", "{s}", "cache", "restore"}, Endpoint::kCacheRestore},
      {"POST", {"devices", "{s}", "services", "deploy"}, Endpoint::kServicesDeploy},
      {"GET", {"devices", "{s}", "services", "progress"}, Endpoint::kServicesProgress},
      {"DELETE", {"devices", "{s}", "services", "{v}"}, Endpoint::kServicesDelete},
  };
  return k;
}

// Literal segments win over inserted values, so "services/progress" is the
// progress endpoint and not a service named "progress".
bool matches(const Pattern& p, const std::vector<std::string>& segs, RouteMatch& m) {
  if (p.segments.size() != segs.size()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view want = p.segments[i];
    if (want.front() != '{') {
      if (segs[i] != want) return false;
    } else if (segs[i].empty()) {
      // An empty segment never fills a placeholder: "devices//resources" splits into "devices", ""
      // and "resources" and is refused here.
      return false;
    }
  }
  // Values are copied only once the whole shape fits, so a failed row leaves m unchanged.
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::string_view want = p.segments[i];
    if (want == "{s}") m.serial = segs[i];
    if (want == "{j}") m.jobID = segs[i];
    if (want == "{v}") m.serviceID = segs[i];
  }
  return true;
}

}  // namespace

RouteMatch matchRoute(std::string_view method, std::string_view target) {
  RouteMatch m;
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) {
    m.outcome = Outcome::kBadTarget;
    return m;
  }
  boost::urls::url_view u = *parsed;
  m.rawQuery = std::string(u.encoded_query());
  std::vector<std::string> segs;
  for (auto seg : u.segments()) segs.push_back(seg);
  // The path is joined from decoded segments, so a "%2F" now looks like a separator; match on
  // segs, not on this string.
  for (const auto& s : segs) m.path += "/" + s;
  static constexpr std::string_view kPrefix[] = {"model-host", "v1"};
  if (segs.size() < 3 || segs[0] != kPrefix[0] || segs[1] != kPrefix[1]) return m;
  segs.erase(segs.begin(), segs.begin() + 2);

  bool pathKnown = false;
  for (const auto& p : patterns()) {
    RouteMatch candidate = m;
    if (!matches(p, segs, candidate)) continue;
    // A literal match beats a placeholder one (progress vs. a service id).
    if (method != p.method) {
      // DELETE on services/progress passes here at the GET row, then fits the "{v}" row with
      // "progress" as the service.
      pathKnown = true;
      continue;
    }
    candidate.outcome = Outcome::kFound;
    candidate.endpoint = p.endpoint;
    if (p.endpoint == Endpoint::kServicesProgress) {
      // The first serviceId parameter counts; later ones are ignored.
      for (auto param : u.params()) {
        if (param.key == "serviceId") {
          candidate.serviceID = param.value;
          break;
        }
      }
    }
    return candidate;
  }
  m.outcome = pathKnown ? Outcome::kMethodNotAllowed : Outcome::kNotFound;
  return m;
}

}  // namespace loomcore::sim

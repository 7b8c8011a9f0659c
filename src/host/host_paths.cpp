// Paths of the model-host endpoints. Pure functions: safe from any thread.
#include "host/host_paths.h"

#include "core/url_escape.h"

namespace loomcore::hostpath {
namespace {

// Builds endpoint paths as plain strings that start with kPrefix. Paths below a device go through
// this helper, which escapes the serial number but appends the rest as it stands, so the rest must
// be fixed text and caller values are escaped before they are added. Job paths are made in two
// steps: a prefix function names the kind of job, then job or jobCancel adds the id.
std::string device(std::string_view serial, std::string_view rest) {
  return std::string(kPrefix) + "devices/" + escapePathSegment(serial) + std::string(rest);
}

}  // namespace

std::string devices() { return std::string(kPrefix) + "devices"; }
std::string deviceResources(std::string_view serial) { return device(serial, "/resources"); }
std::string processStatus(std::string_view serial) { return device(serial, "/process/status"); }
std::string processStop(std::string_view serial) { return device(serial, "/process/stop"); }
std::string artifactsStatus(std::string_view serial) { return device(serial, "/artifacts/status"); }
std::string imagesStatus(std::string_view serial) { return device(serial, "/images/status"); }
std::string artifactsPrepare() { return std::string(kPrefix) + "artifacts/prepare"; }
std::string artifactsPrepareJobPrefix() { return std::string(kPrefix) + "artifacts/prepare/"; }
std::string artifactsUpload(std::string_view serial) { return device(serial, "/artifacts/upload"); }
std::string imagesLoad(std::string_view serial) { return device(serial, "/images/load"); }
std::string imagesLoadJobPrefix(std::string_view serial) { return device(serial, "/images/load/"); }
std::string cacheRestore(std::string_view serial) { return device(serial, "/cache/restore"); }
std::string servicesDeploy(std::string_view serial) { return device(serial, "/services/deploy"); }
// The "?" and "=" travel in the unescaped rest; the service id follows them as a query value and
// so needs the query escaping, not the one for path segments.
std::string servicesProgress(std::string_view serial, std::string_view serviceID) {
  return device(serial, "/services/progress?serviceId=") + escapeQueryComponent(serviceID);
}
std::string service(std::string_view serial, std::string_view serviceID) {
  return device(serial, "/services/") + escapePathSegment(serviceID);
}
// The prefix is taken as it is, with no slash added. Escaping leaves "." and ".." unchanged, so an
// id has to pass checkJobID before it comes here.
std::string job(std::string_view prefix, std::string_view jobID) {
  return std::string(prefix) + escapePathSegment(jobID);
}
std::string jobCancel(std::string_view prefix, std::string_view jobID) {
  // Makes the prefix work with or without its final slash: "/model-host/v1/artifacts/prepare/" and
  // "j1" give "/model-host/v1/artifacts/prepare/j1/cancel", with no double slash.
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  return std::string(prefix) + "/" + escapePathSegment(jobID) + "/cancel";
}

}  // namespace loomcore::hostpath

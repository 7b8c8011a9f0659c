// Paths of the model-host endpoints, to be appended to the base URL.
//
// Every inserted value (a serial number, a service id, a job id) is escaped
// as one path segment, or as one query component where it is a query value,
// so that no value can reach another endpoint. Pure functions: safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace loomcore::hostpath {

inline constexpr std::string_view kPrefix = "/model-host/v1/";

std::string devices();
std::string deviceResources(std::string_view serial);
std::string processStatus(std::string_view serial);
std::string processStop(std::string_view serial);
std::string artifactsStatus(std::string_view serial);
std::string imagesStatus(std::string_view serial);
std::string artifactsPrepare();
// The poll prefix of download jobs, ending in "/".
std::string artifactsPrepareJobPrefix();
std::string artifactsUpload(std::string_view serial);
std::string imagesLoad(std::string_view serial);
// The poll prefix of image-load jobs of a device, ending in "/".
std::string imagesLoadJobPrefix(std::string_view serial);
std::string cacheRestore(std::string_view serial);
std::string servicesDeploy(std::string_view serial);
std::string servicesProgress(std::string_view serial, std::string_view serviceID);
std::string service(std::string_view serial, std::string_view serviceID);
// A job's poll path: a poll prefix (ending in "/") and the escaped job id.
std::string job(std::string_view prefix, std::string_view jobID);
// A job's cancel path: the prefix without its trailing "/", "/", the escaped
// job id and "/cancel".
std::string jobCancel(std::string_view prefix, std::string_view jobID);

}  // namespace loomcore::hostpath

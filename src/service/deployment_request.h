// deploymentRequest: the body of a deployment POST (and of a retry or start),
// its decoding, and `deploymentSettings`, the check that completes its
// tunable settings (mode, concurrency, context length, download source).
// Pure functions over their arguments: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/status.h"

namespace loomcore {

struct deploymentRequest {
  std::string SerialNumber;
  std::vector<std::string> SerialNumbers;
  std::string Mode;
  std::int64_t Concurrency = 0;
  std::int64_t ContextLength = 0;
  std::string ModelProvider;
  nlohmann::json Parameters;  // an object of free members, or null
  bool StopExisting = false;
  bool StopProtected = false;
  std::vector<std::string> ProtectedProcessIDs;
};

// The disk space the requirements answer tells the page to keep free.
inline constexpr std::int64_t kSafeReserveBytes = 10737418240;

// The body with the shared body decoder: at most 64 KiB, every member one
// of the request's, names without regard to case.
Status decodeDeploymentRequest(std::string_view body, deploymentRequest* out);

// The settings a deployment runs with.
struct DeploymentChoice {
  std::string hub;  // "modelscope" or "huggingface"
  std::int64_t contextLength = 0;
};

// Checks the settings in a fixed order; the error is the first refusal's
// user-facing text.
Result<DeploymentChoice> deploymentSettings(const deploymentRequest& req);

}  // namespace loomcore

// The endpoints' names, as faults, holds and the request log spell them;
// see vocabulary.h. Pure functions.
#include "sim/vocabulary.h"

namespace loomcore::sim {

// Keeps every endpoint name in one switch, which the reverse lookup searches too, so both
// directions agree on the spelling.
std::string_view endpointName(Endpoint e) {
  switch (e) {
    case Endpoint::kDevices:
      return "devices";
    case Endpoint::kResources:
      return "resources";
    case Endpoint::kProcessStatus:
      return "process/status";
    case Endpoint::kProcessStop:
      return "process/stop";
    case Endpoint::kArtifactsStatus:
      return "artifacts/status";
    case Endpoint::kImagesStatus:
      return "images/status";
    case Endpoint::kPrepareStart:
      return "artifacts/prepare";
    case Endpoint::kPreparePoll:
      // The braces are literal text, so a lookup finds this name only with "{jobId}" in it, not
      // with a real job's id.
      return "artifacts/prepare/{jobId}";
    case Endpoint::kPrepareCancel:
      return "artifacts/prepare/{jobId}/cancel";
    case Endpoint::kUpload:
      return "artifacts/upload";
    case Endpoint::kImageLoadStart:
      return "images/load";
    case Endpoint::kImageLoadPoll:
      return "images/load/{jobId}";
    case Endpoint::kImageLoadCancel:
      return "images/load/{jobId}/cancel";
    case Endpoint::kCacheRestore:
      return "cache/restore";
    case Endpoint::kServicesDeploy:
      return "services/deploy";
    case Endpoint::kServicesProgress:
      return "services/progress";
    case Endpoint::kServicesDelete:
      return "services/{serviceId}";
    case Endpoint::kModelList:
      return "v1/models";
    case Endpoint::kModelChat:
      return "v1/chat/completions";
    // Shares the fallback below with values outside the enum.
    case Endpoint::kUnknown:
      break;
  }
  return "unknown";
}

std::optional<Endpoint> endpointByName(std::string_view name) {
  // Relies on the enumerators counting up from 0 with kUnknown last: one added after it would
  // never be found. "process/stop", for example, matches at i = 3.
  for (int i = 0; i < static_cast<int>(Endpoint::kUnknown); ++i) {
    if (endpointName(static_cast<Endpoint>(i)) == name) return static_cast<Endpoint>(i);
  }
  // Also the answer for "unknown", since the loop ends before kUnknown.
  return std::nullopt;
}

}  // namespace loomcore::sim

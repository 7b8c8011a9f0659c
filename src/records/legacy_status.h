// deployStatus: the single-deployment status of the earlier version of this
// service, kept in deployment.json. A plain value; the server holds it under
// `mu`.
#pragma once

#include <string>

#include "core/timestamp.h"
#include "records/texts.h"

namespace loomcore {

struct deployStatus {
  std::string State = "not_deployed";
  std::string Message{kLegacyNotDeployedMessage};
  std::string Error;
  std::string APIURL;
  std::string SerialNumber;
  std::string ModelProvider;
  Timestamp StartedAt;
  Timestamp FinishedAt;
};

}  // namespace loomcore

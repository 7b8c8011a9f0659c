// deploymentRecord and deploymentLog: one deployment of the model on one
// device, owned by one user. Plain values; the server's store owns the live
// records under `mu` and hands out copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/timestamp.h"
#include "host/artifact_job.h"

namespace loomcore {

struct deploymentLog {
  Timestamp timestamp;
  std::string message;
};

// The transfer figures (bytes, speed, time left, files) are those of the
// job or upload the run follows; see transferFigures.
struct deploymentRecord : transferFigures {
  std::string ID;
  std::string ModelName;
  std::string ModelVersion;
  std::string ModelID;
  std::string APIKey;
  std::string SerialNumber;
  std::string DeviceName;
  std::string DeviceModel;
  std::string Mode;
  std::int64_t Concurrency = 0;
  std::int64_t MaxNumSeqs = 0;
  std::int64_t MaxConcurrency = 0;
  std::int64_t ContextLength = 0;
  std::string ModelProvider;
  nlohmann::json Parameters = nlohmann::json::object();  // sorted members
  std::string Status;
  std::string Stage;
  std::string Message;
  Timestamp StartedAt;
  Timestamp FinishedAt;
  std::int64_t Progress = 0;
  std::int64_t PhaseProgress = 0;
  std::string APIURL;
  bool Accessible = false;
  std::string Error;
  std::string PiAgentConfigPath;
  bool PiAgentConfigReady = false;
  std::vector<deploymentLog> Logs;
  // The owner. Never part of an API answer; stored as "userId" in the file.
  std::string UserID;
};

}  // namespace loomcore

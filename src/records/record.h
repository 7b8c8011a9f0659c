// deploymentRecord and deploymentLog: one deployment of the model on one
// device, owned by one user, with the claim of an action on its device and
// the host job its run started (both kept in the file only). Plain values:
// the RecordStore owns the live records under its own lock and hands out
// copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/timestamp.h"
#include "records/transfer_figures.h"

namespace loomcore {

struct deploymentLog {
  Timestamp timestamp;
  std::string message;
};

// A state-changing request that an action sends to the record's device
// (stop, the service delete, a cancel's job cancel and process stop). It is
// claimed in the store before it is sent and settled once the host has
// answered or the request has given up; while it stands no new attempt
// begins on the device. Kept in the file, so that a restart knows what was
// in flight.
struct DeviceClaim {
  std::string action;  // "stop", "delete", "cancel"; empty: none
  Timestamp since;

  bool held() const { return !action.empty(); }
};

// The host job a run of the record started and may still be running there:
// noted when the start's answer arrives, cleared once the job is seen to
// end or has been cancelled. Kept in the file, so that a job a killed run
// was following is cancelled before the next run starts another.
struct StartedJob {
  std::string id;
  std::string pollPath;  // the job's poll prefix, ending in "/"
  Timestamp since;

  bool held() const { return !id.empty(); }
};

// The transfer figures (bytes, speed, time left, files) are those of the
// job or upload the run follows.
struct deploymentRecord : TransferFigures {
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
  // Kept in the file only ("claim", "job"), never in an API answer.
  DeviceClaim Claim;
  StartedJob Job;
};

}  // namespace loomcore

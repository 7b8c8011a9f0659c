// artifactJob: a model-host job as started and as polled, with the eight
// transfer figures it reports. A plain value type; the pipeline copies the
// figures into the record of the deployment that follows the job.
#pragma once

#include <cstdint>
#include <string>

namespace loomcore {

struct artifactJob {
  std::string JobID;
  std::string Status;
  std::string Message;
  std::string Error;
  std::string Phase;
  std::int64_t Progress = 0;
  bool Loaded = false;
  bool Reused = false;
  // Bytes, speed, time left and files of the job's transfer.
  std::int64_t CurrentBytes = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t SpeedBytesPerSecond = 0;
  std::int64_t ETASeconds = 0;
  std::string CurrentFile;
  std::int64_t CompletedFiles = 0;
  std::int64_t TotalFiles = 0;
  bool Estimated = false;
};

}  // namespace loomcore

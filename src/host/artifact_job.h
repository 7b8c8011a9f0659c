// artifactJob: a model-host job as started and as polled, and the eight
// transfer figures that a job reports and a deployment record shows. Plain
// values; the record store keeps the job being followed under its lock.
#pragma once

#include <cstdint>
#include <string>

namespace loomcore {

// Bytes, speed, time left and files of a transfer. Declared once: a job's
// report and the record of the running deployment carry the same figures.
struct transferFigures {
  std::int64_t CurrentBytes = 0;
  std::int64_t TotalBytes = 0;
  std::int64_t SpeedBytesPerSecond = 0;
  std::int64_t ETASeconds = 0;
  std::string CurrentFile;
  std::int64_t CompletedFiles = 0;
  std::int64_t TotalFiles = 0;
  bool Estimated = false;
};

struct artifactJob : transferFigures {
  std::string JobID;
  std::string Status;
  std::string Message;
  std::string Error;
  std::string Phase;
  std::int64_t Progress = 0;
  bool Loaded = false;
  bool Reused = false;
};

}  // namespace loomcore

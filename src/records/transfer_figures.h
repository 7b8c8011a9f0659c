// TransferFigures: bytes, speed, time left and files of the transfer that a
// running deployment follows (a host job's or an upload's), as its record
// shows them. The pipeline fills them from what it follows; the record
// store clears them when a stage or an attempt begins. A plain value type.
#pragma once

#include <cstdint>
#include <string>

namespace loomcore {

struct TransferFigures {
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

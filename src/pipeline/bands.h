// The progress bands of a deployment run: the stretch of overall progress
// that each stage moves through, from its base up to base + span. Every
// writer of run progress takes its band from here, so that the bands join
// up without gaps or overlaps; each stage of a run names its band here.
// Compile-time constants: safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>


namespace loomcore {

struct ProgressBand {
  std::int64_t base;
  std::int64_t span;
};

namespace bands {

// "checking": the device, the artifacts, the stop of confirmed services.
inline constexpr ProgressBand kChecking{0, 5};
// "downloading" and "verifying": the host's download job into the drive.
inline constexpr ProgressBand kDownload{5, 55};
// "transferring": the model files sent from the drive to the device.
inline constexpr ProgressBand kModelTransfer{60, 15};
// "loading", and the image-load job's own "transferring" phase, which stays
// in this band rather than going back to the model files' one.
inline constexpr ProgressBand kImageLoad{75, 13};
// "restoring_cache": the warm cache put in place.
inline constexpr ProgressBand kCacheRestore{88, 5};
// "starting", "loading_weights" and "health_check" while the service starts.
inline constexpr ProgressBand kServiceStart{93, 6};
// "health_check" while the model API is probed: held at 99 until it answers.
inline constexpr ProgressBand kProbe{99, 0};

}  // namespace bands

// A stage of a run as its record shows it, together with the band its
// progress moves through: the writers take the two as one, so that no
// stage is reported in another's band.
struct RunStage {
  std::string_view name;
  ProgressBand band;
};

namespace stages {

inline constexpr RunStage kChecking{"checking", bands::kChecking};
inline constexpr RunStage kDownloading{"downloading", bands::kDownload};
inline constexpr RunStage kVerifying{"verifying", bands::kDownload};
inline constexpr RunStage kTransferring{"transferring", bands::kModelTransfer};
inline constexpr RunStage kLoading{"loading", bands::kImageLoad};
// The image-load job's own transfer phase, in the image band.
inline constexpr RunStage kImageTransferring{"transferring", bands::kImageLoad};
inline constexpr RunStage kRestoringCache{"restoring_cache", bands::kCacheRestore};
inline constexpr RunStage kStarting{"starting", bands::kServiceStart};
inline constexpr RunStage kLoadingWeights{"loading_weights", bands::kServiceStart};
// The service's own health check while it starts.
inline constexpr RunStage kServiceHealthCheck{"health_check", bands::kServiceStart};
// The probe of the model API: held at 99 until it answers.
inline constexpr RunStage kProbing{"health_check", bands::kProbe};

}  // namespace stages

}  // namespace loomcore

// The progress bands of a deployment run: the stretch of overall progress
// that each stage moves through, from its base up to base + span. Every
// writer of run progress takes its band from here, so that the bands join
// up without gaps or overlaps. Compile-time constants and two thin forwarders
// to the store's writers (the job's one hands the record the job's figures):
// safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/artifact_job.h"
#include "records/store.h"

namespace loomcore {

struct progressBand {
  std::int64_t base;
  std::int64_t span;
};

namespace bands {

// "checking": the device, the artifacts, the stop of confirmed services.
inline constexpr progressBand kChecking{0, 5};
// "downloading" and "verifying": the host's download job into the drive.
inline constexpr progressBand kDownload{5, 55};
// "transferring": the model files sent from the drive to the device.
inline constexpr progressBand kModelTransfer{60, 15};
// "loading", and the image-load job's own "transferring" phase, which stays
// in this band rather than going back to the model files' one.
inline constexpr progressBand kImageLoad{75, 13};
// "restoring_cache": the warm cache put in place.
inline constexpr progressBand kCacheRestore{88, 5};
// "starting", "loading_weights" and "health_check" while the service starts.
inline constexpr progressBand kServiceStart{93, 6};
// "health_check" while the model API is probed: held at 99 until it answers.
inline constexpr progressBand kProbe{99, 0};

}  // namespace bands

// The store's writers with the band passed whole.
inline void progress(RecordStore& store, std::string_view stage, progressBand band,
                     std::int64_t phase, std::string_view message) {
  progress(store, stage, band.base, band.span, phase, message);
}
inline void progressJob(RecordStore& store, std::string_view stage, progressBand band,
                        std::string_view message, const artifactJob& job) {
  transferFigures figures;
  figures.CurrentBytes = job.CurrentBytes;
  figures.TotalBytes = job.TotalBytes;
  figures.SpeedBytesPerSecond = job.SpeedBytesPerSecond;
  figures.ETASeconds = job.ETASeconds;
  figures.CurrentFile = job.CurrentFile;
  figures.CompletedFiles = job.CompletedFiles;
  figures.TotalFiles = job.TotalFiles;
  figures.Estimated = job.Estimated;
  progressJob(store, stage, band.base, band.span, message, job.Progress, figures);
}

}  // namespace loomcore

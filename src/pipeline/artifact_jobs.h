// The two long waits of artifact preparation: following a model-host job to
// its end (the download job and the image-load job) and streaming one model
// file from the user's network drive to a device. Both report into the record
// of the running deployment through the record store's progress writers, and
// do nothing to any record when no deployment runs.
//
// Both run on the one deployment run's task. waitArtifactJob keeps the job it
// follows in the store (followJob) so that a cancel can cancel the host job;
// the store's lock is never held across a host call or a wait.
// An uploadProgressReader belongs to one upload and is called only on the
// thread that reads the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "catalogue/distribution.h"
#include "core/context.h"
#include "core/effects.h"
#include "core/status.h"
#include "host/artifact_job.h"
#include "pipeline/pipeline_env.h"

namespace loomcore {

// Follows the job `started` (the decoded answer of the request that started
// it) under the poll prefix `prefix` (ending in "/") until it succeeds, fails
// or the context ends. `label` names the step in messages ("下载制品",
// "导入镜像"). A prefix holding "/images/load/" is an image-load job
// (stages "loading"/"transferring", band bands::kImageLoad), any other a
// download job (stages "downloading"/"verifying", band bands::kDownload).
// Polls every `timings.jobPollInterval`; a context that ends meanwhile ends
// the wait at once with the context's error.
Status waitArtifactJob(pipelineEnv& env, const ContextPtr& ctx, std::string_view prefix,
                       std::string_view userID, std::string_view label, artifactJob started);

// The distribution's folder on the network drive: the drive's mount point
// joined with the distribution's storage path, cleaned.
std::string networkRoot(const pipelineEnv& env);

// Streams the model file "target"/<file.Name> below networkRoot to the
// device's artifact upload endpoint, with the five text fields and the file
// part, reporting the bytes read, the speed and the time left into the
// running record at most once per `timings.uploadReportInterval` and once at
// the end. `bytesAfter` is what the caller still has to upload after this
// file; the time left counts it too.
Status uploadModelFile(pipelineEnv& env, const ContextPtr& ctx, std::string_view serial,
                       std::string_view userID, const artifactFile& file,
                       std::int64_t bytesAfter = 0);

// The read progress of one upload: fed with the bytes read so far after each
// read of the file, it reports at most once per `interval` (measured on
// `clock` from the moment it is built) and always at the end of the file.
// Each report carries the speed over the last few seconds and the seconds
// left for the rest of this file plus `bytesAfter`; both are 0 while no time
// has been measured.
class uploadProgressReader {
 public:
  struct report {
    std::int64_t read = 0;
    std::int64_t speedBytesPerSecond = 0;
    std::int64_t etaSeconds = 0;
  };
  // How far back the speed looks.
  static constexpr std::chrono::seconds kSpeedWindow{5};

  uploadProgressReader(Clock& clock, std::chrono::milliseconds interval, std::int64_t size,
                       std::int64_t bytesAfter, std::function<void(const report&)> onReport);

  // The MultipartFile::onRead of the upload.
  void onRead(std::int64_t readSoFar, bool atEnd);

 private:
  using TimePoint = std::chrono::system_clock::time_point;
  struct sample {
    TimePoint time;
    std::int64_t read = 0;
  };
  std::int64_t speed() const;

  Clock& clock_;
  const std::chrono::milliseconds interval_;
  const std::int64_t size_;
  const std::int64_t bytesAfter_;
  const std::function<void(const report&)> onReport_;
  TimePoint last_;               // the last report, or the start
  std::int64_t prevRead_ = 0;    // the count of the previous read
  std::deque<sample> samples_;   // oldest first; the first one at or before the window
};

}  // namespace loomcore

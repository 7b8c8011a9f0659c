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
// thread that reads the file; an UploadLegMeter belongs to one run's
// uploads, which follow each other.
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
Status waitArtifactJob(PipelineEnv& env, const ContextPtr& ctx, std::string_view prefix,
                       std::string_view userID, std::string_view label, artifactJob started);

// The distribution's folder on the network drive: the drive's mount point
// joined with the distribution's storage path, cleaned.
std::string networkRoot(const PipelineEnv& env);

// The speed and time left of one upload leg: every model file that a run
// uploads, measured as one stream of bytes. A small file takes about one
// request's latency whatever its size, so timing files one by one shows a
// speed and a time left that swing wildly at every small file; across files
// the figures follow the line. Fed with the bytes sent, it keeps samples of
// the last few seconds. Belongs to one run and is used on its task only.
class UploadLegMeter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // How far back the speed looks.
  static constexpr std::chrono::seconds kSpeedWindow{5};
  // A shorter span gives no speed: it would measure latency, not the line.
  static constexpr std::chrono::seconds kMinSpeedSpan{1};

  struct Figures {
    std::int64_t speedBytesPerSecond = 0;  // 0 while none can be told
    std::int64_t etaSeconds = 0;           // 0 while the speed is 0
    // The leg has run long enough to be timed: a speed of 0 then means that
    // no byte moved within the window, not that none can be told yet.
    bool timed = false;
  };

  // A leg of `legBytes` in all, starting at `start`.
  UploadLegMeter(TimePoint start, std::int64_t legBytes);

  // The next file of the leg begins: the files before it count as sent.
  void beginFile();
  // `readSoFar` bytes of the current file have been sent at `now`. A count
  // below the one before means that the file is sent again from its start;
  // the speed is then measured anew from there.
  Figures sent(TimePoint now, std::int64_t readSoFar);

 private:
  struct Sample {
    TimePoint time;
    std::int64_t sent = 0;  // bytes of the leg
  };

  const std::int64_t legBytes_;
  std::int64_t before_ = 0;     // bytes of the files before the current one
  std::int64_t last_ = 0;       // bytes of the leg at the newest sample
  std::deque<Sample> samples_;  // oldest first; the first one at or before the window
};

// Streams the model file "target"/<file.Name> below networkRoot, opened once
// through `env.driveFiles` for both its size check and its bytes, to the
// device's artifact upload endpoint, with the five text fields and the file
// part, reporting the bytes read, and the speed and time left of `leg`,
// into the running record at most once per `timings.uploadReportInterval`
// and once at the end. Without a leg the file is a leg of its own.
Status uploadModelFile(PipelineEnv& env, const ContextPtr& ctx, std::string_view serial,
                       std::string_view userID, const artifactFile& file,
                       UploadLegMeter* leg = nullptr);

// The read progress of one upload: fed with the bytes of the file read so
// far after each read of it, it reports at most once per `interval`
// (measured on `clock` from the moment it is built) and always at the end
// of the file, with the figures of the leg the file belongs to.
class uploadProgressReader {
 public:
  struct report {
    std::int64_t read = 0;  // of this file
    std::int64_t speedBytesPerSecond = 0;
    std::int64_t etaSeconds = 0;
    bool timed = false;  // see UploadLegMeter::Figures
  };

  uploadProgressReader(Clock& clock, std::chrono::milliseconds interval, UploadLegMeter& leg,
                       std::function<void(const report&)> onReport);

  // The MultipartFile::onRead of the upload.
  void onRead(std::int64_t readSoFar, bool atEnd);

 private:
  Clock& clock_;
  const std::chrono::milliseconds interval_;
  UploadLegMeter& leg_;
  const std::function<void(const report&)> onReport_;
  std::chrono::system_clock::time_point last_;  // the last report, or the start
};

}  // namespace loomcore

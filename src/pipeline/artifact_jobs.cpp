// Following host jobs and streaming model files to a device. The followed-job
// note and every record change go through the store's operations, so its
// lock is never held across a host call, a wait or a file read.
#include "pipeline/artifact_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "catalogue/catalogue.h"
#include "host/host_json.h"
#include "host/host_paths.h"
#include "host/multipart.h"
#include "pipeline/bands.h"
#include "records/store.h"

namespace loomcore {
namespace {

// Up to this much of a refused upload's answer goes into the error.
constexpr std::size_t kUploadErrorBodyLimit = 32768;
// A bound on the speed samples kept, whatever the report interval.
constexpr std::size_t kMaxSpeedSamples = 64;

struct jobKind {
  std::string_view plainStage;
  std::string_view phase;         // the job phase that shows as its own stage
  std::string_view variantStage;
  progressBand band;
};

constexpr jobKind kDownloadJob{"downloading", "verifying", "verifying", bands::kDownload};
constexpr jobKind kImageLoadJob{"loading", "transferring", "transferring", bands::kImageLoad};

const jobKind& kindOf(std::string_view prefix) {
  return prefix.find("/images/load/") != std::string_view::npos ? kImageLoadJob : kDownloadJob;
}

// Empties the followed-job note on every way out of a wait.
class followedJobNote {
 public:
  followedJobNote(RecordStore& store, std::string_view prefix, const artifactJob& job)
      : store_(store) {
    store_.followJob(prefix, job);
  }
  ~followedJobNote() { store_.forgetJob(); }
  followedJobNote(const followedJobNote&) = delete;
  followedJobNote& operator=(const followedJobNote&) = delete;

  void update(const artifactJob& job) { store_.updateFollowedJob(job); }

 private:
  RecordStore& store_;
};

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

Status waitArtifactJob(pipelineEnv& env, const ContextPtr& ctx, std::string_view prefix,
                       std::string_view userID, std::string_view label, artifactJob started) {
  const jobKind& kind = kindOf(prefix);
  RecordStore& store = *env.store;
  artifactJob job = std::move(started);
  followedJobNote note(store, prefix, job);

  for (;;) {
    if (job.Status == "succeeded" || job.Loaded || job.Reused) break;
    if (job.Status == "failed" || job.Status == "canceled") {
      return Status::Error(std::string(label) + ": " + job.Error + " " + job.Message);
    }
    if (job.JobID.empty()) {
      return Status::Error(std::string(label) + ": Host did not return a job ID");
    }
    const std::string message = std::string(label) + "：" + job.Phase + " " +
                                std::to_string(job.Progress) + "%";
    setMessage(store, message);
    const std::string_view stage = job.Phase == kind.phase ? kind.variantStage : kind.plainStage;
    progressJob(store, stage, kind.band, message, job);

    if (Status s = ctx->sleepFor(env.timings.jobPollInterval); !s.ok()) return s;
    Result<nlohmann::json> answer = env.client->getHost(ctx, hostpath::job(prefix, job.JobID), userID);
    if (!answer.ok()) return answer.status();
    // Members the poll answer lacks keep what the job said before.
    if (Status s = mergeArtifactJob(*answer, &job); !s.ok()) return s;
    note.update(job);
  }

  job.Progress = 100;
  progressJob(store, kind.plainStage, kind.band, std::string(label) + "完成", job);
  return Status::OK();
}

std::string networkRoot(const pipelineEnv& env) {
  return cleanFilePath(env.networkDriveRoot + "/" + env.distribution.StoragePath);
}

// ---- uploads ----

uploadProgressReader::uploadProgressReader(Clock& clock, std::chrono::milliseconds interval,
                                           std::int64_t size, std::int64_t bytesAfter,
                                           std::function<void(const report&)> onReport)
    : clock_(clock),
      interval_(interval),
      size_(size),
      bytesAfter_(bytesAfter),
      onReport_(std::move(onReport)),
      last_(clock.now()) {
  samples_.push_back(sample{last_, 0});
}

void uploadProgressReader::onRead(std::int64_t readSoFar, bool atEnd) {
  const TimePoint now = clock_.now();
  if (readSoFar < prevRead_) {
    // The transport sends the body again from its start: the bytes counted
    // so far say nothing about the speed of this pass.
    samples_.clear();
    samples_.push_back(sample{now, readSoFar});
  }
  prevRead_ = readSoFar;
  if (!atEnd && now - last_ < interval_) return;
  last_ = now;
  samples_.push_back(sample{now, readSoFar});
  // Keep one sample at or before the window's start, so that the speed
  // always spans at least the window once the upload has run that long.
  while (samples_.size() > 2 && samples_[1].time <= now - kSpeedWindow) samples_.pop_front();
  while (samples_.size() > kMaxSpeedSamples) samples_.pop_front();

  report r;
  r.read = readSoFar;
  r.speedBytesPerSecond = speed();
  if (r.speedBytesPerSecond > 0) {
    const std::int64_t left = std::max<std::int64_t>(size_ - readSoFar, 0) + bytesAfter_;
    r.etaSeconds = (left + r.speedBytesPerSecond - 1) / r.speedBytesPerSecond;
  }
  if (onReport_) onReport_(r);
}

std::int64_t uploadProgressReader::speed() const {
  const sample& first = samples_.front();
  const sample& newest = samples_.back();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(newest.time - first.time).count();
  const std::int64_t bytes = newest.read - first.read;
  if (micros <= 0 || bytes <= 0) return 0;
  return bytes * 1'000'000 / micros;
}

Status uploadModelFile(pipelineEnv& env, const ContextPtr& ctx, std::string_view serial,
                       std::string_view userID, const artifactFile& file,
                       std::int64_t bytesAfter) {
  const std::string path = cleanFilePath(networkRoot(env) + "/target/" + file.Name);

  // The size is checked before anything is sent: a file the download job
  // left short or long would only be refused by the device after the whole
  // transfer.
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Status::Error("open " + path + ": " + errnoText(errno));
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!sized || static_cast<std::int64_t>(st.st_size) != file.Size) {
      return Status::Error("downloaded file has wrong size: " + file.Name);
    }
  }

  RecordStore& store = *env.store;
  const std::int64_t size = file.Size;
  const std::string name = file.Name;
  uploadProgressReader reader(
      store.clock(), env.timings.uploadReportInterval, size, bytesAfter,
      [&store, &name, size](const uploadProgressReader::report& r) {
        updateCurrentRecord(store, [&](deploymentRecord& rec) {
          if (!isRunningStatus(rec.Status)) return;
          rec.CurrentBytes = r.read;
          rec.TotalBytes = size;
          rec.CurrentFile = name;
          if (size > 0) rec.PhaseProgress = r.read * 100 / size;
          // Until this file has been timed, the figures found stay.
          if (r.speedBytesPerSecond > 0) {
            rec.SpeedBytesPerSecond = r.speedBytesPerSecond;
            rec.ETASeconds = r.etaSeconds;
          }
        });
      });

  const std::vector<MultipartField> fields = {
      {"role", "target"},
      {"namespace", env.distribution.Namespace},
      {"name", file.Name},
      {"size", std::to_string(file.Size)},
      {"sha256", file.SHA256},
  };
  MultipartFile part;
  part.fieldName = "file";
  part.fileName = file.Name;
  part.contentType = "application/octet-stream";
  part.path = path;
  part.onRead = [&reader](std::int64_t readSoFar, bool atEnd) { reader.onRead(readSoFar, atEnd); };

  Result<UploadAnswer> answer = env.client->uploadMultipart(
      ctx, hostpath::artifactsUpload(serial), userID, fields, part, kUploadErrorBodyLimit);
  if (!answer.ok()) return answer.status();
  if (answer->status >= 200 && answer->status <= 299) return Status::OK();
  return Status::Error("model upload " + file.Name + ": Host " + answer->statusLine + ": " +
                       answer->body);
}

}  // namespace loomcore

// Following host jobs and streaming model files to a device. The followed-job
// note and every record change go through the store's operations, so its
// lock is never held across a host call, a wait or a file read.
#include "pipeline/artifact_jobs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "catalogue/catalogue.h"
#include "host/host_json.h"
#include "host/host_paths.h"
#include "host/multipart.h"
#include "pipeline/bands.h"
#include "pipeline/progress.h"
#include "pipeline/texts.h"
#include "records/store.h"

namespace loomcore {
namespace {

// Up to this much of a refused upload's answer goes into the error.
constexpr std::size_t kUploadErrorBodyLimit = 32768;
// Samples of an upload leg closer together than this are merged into the
// newer one, which bounds the samples kept to about 50 per speed window
// however often the file is read.
constexpr std::chrono::milliseconds kMinSampleGap{100};

struct JobKind {
  RunStage plainStage;
  std::string_view phase;  // the job phase that shows as its own stage
  RunStage variantStage;
};

constexpr JobKind kDownloadJob{stages::kDownloading, "verifying", stages::kVerifying};
constexpr JobKind kImageLoadJob{stages::kLoading, "transferring", stages::kImageTransferring};

const JobKind& kindOf(std::string_view prefix) {
  return prefix.find("/images/load/") != std::string_view::npos ? kImageLoadJob : kDownloadJob;
}

// Empties the followed-job note on every way out of a wait.
class FollowedJobNote {
 public:
  FollowedJobNote(RecordStore& store, std::string_view prefix, const artifactJob& job)
      : store_(store) {
    store_.followJob(prefix, job.JobID);
  }
  ~FollowedJobNote() { store_.forgetJob(); }
  FollowedJobNote(const FollowedJobNote&) = delete;
  FollowedJobNote& operator=(const FollowedJobNote&) = delete;

 private:
  RecordStore& store_;
};

// Whether a job still moves: the host may go on reporting the speed it had
// when its job hung, so a job whose bytes, files and phase have not changed
// for the speed window reads speed 0 and time left 0, whatever the host says.
class JobMotion {
 public:
  explicit JobMotion(Clock& clock) : clock_(clock), since_(clock.now()) {}

  void applyTo(artifactJob& job) {
    const auto now = clock_.now();
    auto mark = std::make_tuple(job.CurrentBytes, job.CompletedFiles, job.CurrentFile, job.Phase,
                                job.Progress);
    if (mark != last_) {
      last_ = std::move(mark);
      since_ = now;
      return;
    }
    if (now - since_ >= UploadLegMeter::kSpeedWindow) {
      job.SpeedBytesPerSecond = 0;
      job.ETASeconds = 0;
    }
  }

 private:
  Clock& clock_;
  std::chrono::system_clock::time_point since_;
  std::tuple<std::int64_t, std::int64_t, std::string, std::string, std::int64_t> last_{-1, -1, "",
                                                                                       "", -1};
};

}  // namespace

Status waitArtifactJob(PipelineEnv& env, const ContextPtr& ctx, std::string_view prefix,
                       std::string_view userID, std::string_view label, artifactJob started) {
  const JobKind& kind = kindOf(prefix);
  RecordStore& store = *env.store;
  artifactJob job = std::move(started);
  FollowedJobNote note(store, prefix, job);
  JobMotion motion(store.clock());

  for (;;) {
    if (job.Status == "succeeded" || job.Loaded || job.Reused) break;
    if (job.Status == "failed" || job.Status == "canceled") {
      store.jobEnded();
      return Status::Error(std::string(label) + ": " + job.Error + " " + job.Message);
    }
    if (job.JobID.empty()) {
      return Status::Error(std::string(label) + ": Host did not return a job ID");
    }
    const std::string message =
        std::string(label) + "：" + job.Phase + " " + std::to_string(job.Progress) + "%";
    const RunStage& stage = job.Phase == kind.phase ? kind.variantStage : kind.plainStage;
    motion.applyTo(job);
    progressJob(store, stage, message, job);

    if (Status s = ctx->sleepFor(env.timings.jobPollInterval); !s.ok()) return s;
    Result<nlohmann::json> answer =
        env.client->getHost(ctx, hostpath::job(prefix, job.JobID), userID);
    if (!answer.ok()) return answer.status();
    // Members the poll answer lacks keep what the job said before.
    if (Status s = mergeArtifactJob(*answer, &job); !s.ok()) return s;
  }

  store.jobEnded();
  job.Progress = 100;
  progressJob(store, kind.plainStage, std::string(label) + std::string(kJobDoneSuffix), job);
  return Status::OK();
}

std::string networkRoot(const PipelineEnv& env) {
  return cleanFilePath(env.networkDriveRoot + "/" + env.distribution.StoragePath);
}

// ---- uploads ----

UploadLegMeter::UploadLegMeter(TimePoint start, std::int64_t legBytes) : legBytes_(legBytes) {
  samples_.push_back(Sample{start, 0});
}

void UploadLegMeter::beginFile() { before_ = last_; }

UploadLegMeter::Figures UploadLegMeter::sent(TimePoint now, std::int64_t readSoFar) {
  const std::int64_t total = before_ + readSoFar;
  if (total < last_) {
    // The transport sends the file again from its start: what was counted
    // of it says nothing about the line any more.
    samples_.clear();
  }
  last_ = total;
  if (samples_.size() >= 2 && now - samples_[samples_.size() - 2].time < kMinSampleGap) {
    samples_.back() = Sample{now, total};
  } else {
    samples_.push_back(Sample{now, total});
  }
  // Keep one sample at or before the window's start, so that the speed
  // spans the whole window once the leg has run that long.
  while (samples_.size() > 2 && samples_[1].time <= now - kSpeedWindow) samples_.pop_front();

  Figures f;
  const Sample& first = samples_.front();
  const auto span = now - first.time;
  const std::int64_t bytes = total - first.sent;
  if (span < kMinSpeedSpan) return f;
  f.timed = true;
  if (bytes <= 0) return f;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  f.speedBytesPerSecond = bytes * 1'000'000 / micros;
  if (f.speedBytesPerSecond <= 0) return Figures{0, 0, true};
  const std::int64_t left = std::max<std::int64_t>(legBytes_ - total, 0);
  f.etaSeconds = (left + f.speedBytesPerSecond - 1) / f.speedBytesPerSecond;
  return f;
}

uploadProgressReader::uploadProgressReader(Clock& clock, std::chrono::milliseconds interval,
                                           UploadLegMeter& leg,
                                           std::function<void(const report&)> onReport)
    : clock_(clock),
      interval_(interval),
      leg_(leg),
      onReport_(std::move(onReport)),
      last_(clock.now()) {}

void uploadProgressReader::onRead(std::int64_t readSoFar, bool atEnd) {
  const auto now = clock_.now();
  // Every read feeds the leg, so that a file sent again is seen at once.
  const UploadLegMeter::Figures leg = leg_.sent(now, readSoFar);
  if (!atEnd && now - last_ < interval_) return;
  last_ = now;
  report r;
  r.read = readSoFar;
  r.speedBytesPerSecond = leg.speedBytesPerSecond;
  r.etaSeconds = leg.etaSeconds;
  r.timed = leg.timed;
  if (onReport_) onReport_(r);
}

Status uploadModelFile(PipelineEnv& env, const ContextPtr& ctx, std::string_view serial,
                       std::string_view userID, const artifactFile& file, UploadLegMeter* leg) {
  const std::string path = cleanFilePath(networkRoot(env) + "/target/" + file.Name);

  // The size is checked before anything is sent: a file the download job
  // left short or long would only be refused by the device after the whole
  // transfer. The bytes come from the same open file, so what is sent is
  // what was measured even if the path is replaced meanwhile.
  Result<std::unique_ptr<ReadableFile>> opened = env.driveFiles->openRead(path);
  if (!opened.ok()) return opened.status();
  ReadableFile& source = **opened;
  if (Result<std::int64_t> found = source.size(); !found.ok() || *found != file.Size) {
    return Status::Error("downloaded file has wrong size: " + file.Name);
  }

  RecordStore& store = *env.store;
  const std::int64_t size = file.Size;
  const std::string name = file.Name;
  std::optional<UploadLegMeter> ownLeg;
  if (leg == nullptr) leg = &ownLeg.emplace(store.clock().now(), size);
  leg->beginFile();
  uploadProgressReader reader(store.clock(), env.timings.uploadReportInterval, *leg,
                              [&store, &name, size](const uploadProgressReader::report& r) {
                                updateCurrentRecord(store, [&](deploymentRecord& rec) {
                                  if (!isRunningStatus(rec.Status)) return;
                                  rec.CurrentBytes = r.read;
                                  rec.TotalBytes = size;
                                  rec.CurrentFile = name;
                                  if (size > 0) rec.PhaseProgress = r.read * 100 / size;
                                  // Until the leg can be timed, the figures found stay;
                                  // then no byte in the window reads 0.
                                  if (r.timed) {
                                    rec.SpeedBytesPerSecond = r.speedBytesPerSecond;
                                    rec.ETASeconds = r.etaSeconds;
                                  }
                                });
                              });

  const std::vector<MultipartField> fields = {
      {"role", "target"},      {"namespace", env.distribution.Namespace},
      {"name", file.Name},     {"size", std::to_string(file.Size)},
      {"sha256", file.SHA256},
  };
  MultipartFile part;
  part.fieldName = "file";
  part.fileName = file.Name;
  part.contentType = "application/octet-stream";
  part.source = &source;
  part.onRead = [&reader](std::int64_t readSoFar, bool atEnd) { reader.onRead(readSoFar, atEnd); };

  Result<UploadAnswer> answer = env.client->uploadMultipart(
      ctx, hostpath::artifactsUpload(serial), userID, fields, part, kUploadErrorBodyLimit);
  if (!answer.ok()) return answer.status();
  if (answer->status >= 200 && answer->status <= 299) return Status::OK();
  return Status::HttpError(answer->status, "model upload " + file.Name + ": Host " +
                                               answer->statusLine + ": " + answer->body);
}

}  // namespace loomcore

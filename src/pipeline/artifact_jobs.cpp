// Following host jobs and streaming model files to a device. The followed-job
// note is read and written under the store's `mu`, which is never held across
// a host call or a wait; every record change goes through the store's
// writers.
#include "pipeline/artifact_jobs.h"

#include <mutex>

#include "catalogue/catalogue.h"
#include "host/host_json.h"
#include "host/host_paths.h"
#include "records/store.h"

namespace loomcore {
namespace {

struct jobKind {
  std::string_view plainStage;
  std::string_view phase;         // the job phase that shows as its own stage
  std::string_view variantStage;
  std::int64_t base;
  std::int64_t span;
};

constexpr jobKind kDownloadJob{"downloading", "verifying", "verifying", 5, 55};
constexpr jobKind kImageLoadJob{"loading", "transferring", "transferring", 75, 13};

const jobKind& kindOf(std::string_view prefix) {
  return prefix.find("/images/load/") != std::string_view::npos ? kImageLoadJob : kDownloadJob;
}

// Empties the followed-job note on every way out of a wait.
class followedJobNote {
 public:
  followedJobNote(RecordStore& store, std::string_view prefix, const artifactJob& job)
      : store_(store) {
    std::lock_guard lock(store_.mu);
    store_.currentJob = job;
    store_.currentJobPath = prefix;
  }
  ~followedJobNote() {
    std::lock_guard lock(store_.mu);
    store_.currentJob = artifactJob{};
    store_.currentJobPath.clear();
  }
  followedJobNote(const followedJobNote&) = delete;
  followedJobNote& operator=(const followedJobNote&) = delete;

  void update(const artifactJob& job) {
    std::lock_guard lock(store_.mu);
    store_.currentJob = job;
  }

 private:
  RecordStore& store_;
};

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
    progressJob(store, stage, kind.base, kind.span, message, job);

    if (Status s = ctx->sleepFor(env.timings.jobPollInterval); !s.ok()) return s;
    Result<nlohmann::json> answer = env.client->getHost(ctx, hostpath::job(prefix, job.JobID), userID);
    if (!answer.ok()) return answer.status();
    // Members the poll answer lacks keep what the job said before.
    if (Status s = mergeArtifactJob(*answer, &job); !s.ok()) return s;
    note.update(job);
  }

  job.Progress = 100;
  progressJob(store, kind.plainStage, kind.base, kind.span, std::string(label) + "完成", job);
  return Status::OK();
}

std::string networkRoot(const pipelineEnv& env) {
  return cleanFilePath(env.networkDriveRoot + "/" + env.distribution.StoragePath);
}

}  // namespace loomcore

// The progress writers of a run, over the store's change of the running
// record (updateCurrentRecord). Safe from any thread.
#include "pipeline/progress.h"

#include <algorithm>
#include <optional>
#include <string>

namespace loomcore {
namespace {

// The stage, progress and message part of a report.
void applyProgress(deploymentRecord& r, const RunStage& stage, std::int64_t phase,
                   std::string_view message, Timestamp now) {
  const std::int64_t p = std::clamp<std::int64_t>(phase, 0, 100);
  const std::int64_t overall = stage.band.base + stage.band.span * p / 100;
  if (r.Progress < overall) r.Progress = overall;
  if (r.Stage != stage.name) static_cast<TransferFigures&>(r) = TransferFigures{};
  r.Stage = stage.name;
  r.PhaseProgress = p;
  r.Message = message;
  addRecordLog(r, message, now);
}

// The record's figures of a job's transfer.
TransferFigures jobFigures(const artifactJob& job) {
  TransferFigures f;
  f.CurrentBytes = job.CurrentBytes;
  f.TotalBytes = job.TotalBytes;
  f.SpeedBytesPerSecond = job.SpeedBytesPerSecond;
  f.ETASeconds = job.ETASeconds;
  f.CurrentFile = job.CurrentFile;
  f.CompletedFiles = job.CompletedFiles;
  f.TotalFiles = job.TotalFiles;
  f.Estimated = job.Estimated;
  return f;
}

// One report: `apply` on the running record while it deploys or starts
// (`always` after it, whatever the status), and the operator's log line
// when the record enters a new stage.
template <typename Apply>
void report(RecordStore& store, const RunStage& stage, Apply apply,
            const RecordChange& always = {}) {
  std::optional<deploymentRecord> entered;  // the record, when it entered the stage
  updateCurrentRecord(store, [&](deploymentRecord& r) {
    if (isRunningStatus(r.Status)) {
      if (r.Stage != stage.name) entered = r;
      apply(r);
    }
    if (always) always(r);
  });
  if (entered) logRecordEvent(*entered, "stage " + std::string(stage.name));
}

}  // namespace

void progress(RecordStore& store, const RunStage& stage, std::int64_t phase,
              std::string_view message, const RecordChange& edit) {
  const Timestamp now = nowUTC(store);
  report(store, stage, [&](deploymentRecord& r) {
    applyProgress(r, stage, phase, message, now);
    if (edit) edit(r);
  });
}

void progressAfterNote(RecordStore& store, std::string_view note, const RunStage& stage,
                       std::int64_t phase, std::string_view message) {
  const Timestamp now = nowUTC(store);
  report(store, stage, [&](deploymentRecord& r) {
    addRecordLog(r, note, now);
    applyProgress(r, stage, phase, message, now);
  });
}

void progressJob(RecordStore& store, const RunStage& stage, std::string_view message,
                 const artifactJob& job) {
  const Timestamp now = nowUTC(store);
  report(
      store, stage, [&](deploymentRecord& r) { applyProgress(r, stage, job.Progress, message, now); },
      [&](deploymentRecord& r) { static_cast<TransferFigures&>(r) = jobFigures(job); });
}

void setMessage(RecordStore& store, std::string_view message) {
  const Timestamp now = nowUTC(store);
  updateCurrentRecord(store, [&](deploymentRecord& r) {
    if (!isRunningStatus(r.Status)) return;
    r.Message = message;
    addRecordLog(r, message, now);
  });
}

}  // namespace loomcore

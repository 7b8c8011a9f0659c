// The record store: the deployment records of every user, kept in
// deployments.json, together with the other state that the same lock `mu`
// guards (the running deployment, the host job it follows, the cancel
// functions of active runs and the legacy status).
//
// Every operation here takes `mu` itself, except those named "...Locked",
// whose caller holds it, and `addRecordLog`, which edits a record the caller
// may already edit (inside a change, under `mu`, or a record not yet in the
// store). Handlers get copies of records, so they encode answers after the
// lock is released. The progress writers address the record of the running
// deployment (`currentID`) and do nothing when no run is going. The file is
// written through the store's file system, times come from its clock and ids
// from its random source. No request to the model-host service is ever made
// while `mu` is held.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/effects.h"
#include "core/status.h"
#include "core/timestamp.h"
#include "host/artifact_job.h"
#include "records/legacy_status.h"
#include "records/record.h"

namespace loomcore {

// Status values of a record.
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusDeploying = "deploying";
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCanceled = "canceled";
inline constexpr std::string_view kStatusStopped = "stopped";

// "queued", "deploying" or "starting": a run is waiting or going.
bool isActiveStatus(std::string_view status);

// The text a restart leaves on records whose run it cut off.
inline constexpr std::string_view kRestartMessage =
    "控制服务重启，部署已中断；可重试并复用已下载文件";
// A record keeps at most this many log entries, the newest.
inline constexpr std::size_t kMaxRecordLogs = 150;

class RecordStore {
 public:
  RecordStore(std::string dataDir, std::shared_ptr<FileSystem> fs, std::shared_ptr<Clock> clock,
              std::shared_ptr<RandomSource> random)
      : dataDir_(std::move(dataDir)),
        fs_(std::move(fs)),
        clock_(std::move(clock)),
        random_(std::move(random)) {}
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // Read-only after construction.
  const std::string& dataDir() const { return dataDir_; }
  FileSystem& fs() const { return *fs_; }
  Clock& clock() const { return *clock_; }
  RandomSource& random() const { return *random_; }

  std::mutex mu;
  // --- guarded by mu ---
  deployStatus status;                                  // the legacy status
  std::map<std::string, deploymentRecord> records;      // id -> record
  std::map<std::string, std::function<void()>> active;  // record id -> cancel
  std::string currentID;                                // the running record
  // The attempt that run works on: the record's startedAt when the run was
  // started. A retry right after a cancel begins a new attempt of the same
  // record while the old run may still be unwinding; the run's writes go to
  // its own attempt only.
  Timestamp currentStartedAt;
  artifactJob currentJob;                               // the job it follows
  std::string currentJobPath;                           // that job's poll prefix
  // --- end of the fields guarded by mu ---

 private:
  const std::string dataDir_;
  const std::shared_ptr<FileSystem> fs_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<RandomSource> random_;
};

// A change edits the stored record in place while `mu` is held; it must not
// block or call the store again.
using RecordChange = std::function<void(deploymentRecord&)>;

// dataDir joined with "deployments.json".
std::string recordsPath(const RecordStore& store);

// Fills `records` from the file. A missing file leaves the store empty; an
// undecodable one gives "load deployment records: <decoder error>". Records
// that were waiting or running are marked failed by the restart. The file
// itself is not rewritten.
Status loadRecords(RecordStore& store);

// Writes every record to the file; the caller holds `mu`.
Status saveRecordsLocked(RecordStore& store);

// 32 lower-case hexadecimal digits from 16 random bytes.
Result<std::string> newRecordID(RecordStore& store);

// A copy of the record when it exists and belongs to `userID`.
std::optional<deploymentRecord> getRecord(RecordStore& store, std::string_view id,
                                          std::string_view userID);

// Applies `change` to the stored record (owner not compared), holds an active
// record's progress below 100, saves (a save error is not reported: the change
// stays in memory and reaches the file with the next save) and answers a copy.
std::optional<deploymentRecord> updateRecord(RecordStore& store, std::string_view id,
                                             const RecordChange& change);

// Applies `change` as updateRecord does to the record of the running
// deployment (currentID), but only while it still holds the attempt that run
// works on (currentStartedAt). Does nothing when no run is going.
void updateCurrentRecord(RecordStore& store, const RecordChange& change);

// The startedAt of a new attempt of a record whose current attempt started
// at `previous`: `now`, or a nanosecond later when the clock has not moved
// on since, so that no two attempts of a record share their start.
Timestamp nextAttemptStart(const Timestamp& previous, Timestamp now);

// Appends `message` with time `now` unless it is blank or repeats the last
// entry; keeps the newest 150 entries.
void addRecordLog(deploymentRecord& record, std::string_view message, Timestamp now);
// The same with the current time of the store's clock (UTC).
void addRecordLog(RecordStore& store, deploymentRecord& record, std::string_view message);

// The current time of the store's clock, UTC.
Timestamp nowUTC(RecordStore& store);

// Progress writers: they address the record whose run is going (currentID),
// in the attempt that run works on (see updateCurrentRecord).
// Moves the record of the running deployment into `stage` with overall
// progress base + span * phase / 100 (never falling) and `message`.
void progress(RecordStore& store, std::string_view stage, std::int64_t base, std::int64_t span,
              std::int64_t phase, std::string_view message);
// `progress` with the job's progress together with the job's transfer
// figures, in one change and one save, so that no reader sees the new
// progress beside the old figures.
void progressJob(RecordStore& store, std::string_view stage, std::int64_t base, std::int64_t span,
                 std::string_view message, const artifactJob& job);
// Sets the message (and logs it) while the current record is deploying or
// starting.
void setMessage(RecordStore& store, std::string_view message);

}  // namespace loomcore

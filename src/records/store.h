// The record store: the deployment records of every user, kept in
// deployments.json, together with the other state that its one lock guards
// (the running deployment, the host job it follows, the cancel functions of
// active runs and the legacy status).
//
// The lock is the store's own: no other floor sees it. Every operation takes
// it for itself and hands out copies, so callers encode answers, make host
// requests and wait without it. A change of a record names what its caller
// decided on (`RecordPremise`: the attempt of the copy it looked at and the
// statuses it may change from); a change whose premise no longer holds is
// not applied, and the caller hears so together with the record as it now
// stands. updateCurrentRecord addresses the record of the running
// deployment in its run's attempt and does nothing when no run is going.
// The file is written through the store's file system, times come from its clock and ids
// from its random source. Safe from any thread.
//
// Saving: a change is applied to the records under the lock, and the file
// is written (all records, atomically) after the lock is released, by one
// thread at a time: a change made while a write is going waits for it, and
// the next write carries every change made before it began (group commit),
// encoding only the records that changed. Readers see the records as the
// file holds them: a change shows once its write is done, so nothing a
// reader saw is undone by a crash, and no reader waits for the disk. A
// caller returns once its change is on disk. The changes an action makes
// for a user (changeSaved, claim, settle, remove, queue) stay only once on
// disk: a failed write takes them back, and other changes of the same
// record wait until that is decided. A run's progress may be committed by
// a background task instead (saveInBackground). The run-end counter's lock
// is taken alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/effects.h"
#include "core/status.h"
#include "core/tasks.h"
#include "core/thread_annotations.h"
#include "core/timestamp.h"
#include "records/legacy_status.h"
#include "records/record.h"
#include "records/texts.h"  // kRestartMessage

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
// "deploying" or "starting": a run is going.
bool isRunningStatus(std::string_view status);

// A record keeps at most this many log entries, the newest.
inline constexpr std::size_t kMaxRecordLogs = 150;

// A change edits the stored record in place while the store's lock is held;
// it must not block or call the store again.
using RecordChange = std::function<void(deploymentRecord&)>;

// What a change was decided on. A change applies only while the stored
// record is still in `attempt` (its startedAt) and in one of `statuses`.
struct RecordPremise {
  std::optional<Timestamp> attempt;        // none: any attempt
  std::vector<std::string_view> statuses;  // empty: any status
  // Also that no action's claim stands on the record's device (for the
  // changes that begin a new attempt).
  bool deviceUnclaimed = false;

  // Any attempt, any status: for changes that hold whatever the record does
  // (a rename).
  static RecordPremise any() { return {}; }
  // The attempt of `record`, in any status.
  static RecordPremise attemptOf(const deploymentRecord& record) { return {record.StartedAt, {}}; }
  // The attempt of `record`, while in one of `statuses`.
  static RecordPremise attemptOf(const deploymentRecord& record,
                                 std::initializer_list<std::string_view> statuses) {
    return {record.StartedAt, statuses};
  }
  // An attempt known by its start, while in one of `statuses`.
  static RecordPremise forAttempt(const Timestamp& startedAt,
                                  std::initializer_list<std::string_view> statuses) {
    return {startedAt, statuses};
  }

  // The same premise, also requiring that no claim stands on the device.
  RecordPremise unclaimed() const {
    RecordPremise p = *this;
    p.deviceUnclaimed = true;
    return p;
  }

  // Attempt and statuses; the claim part is the store's to check.
  bool holdsFor(const deploymentRecord& record) const;
};

// The statuses in which a run waits or goes.
inline constexpr std::initializer_list<std::string_view> kActiveStatuses = {
    kStatusQueued, kStatusDeploying, kStatusStarting};

// What became of a change: applied, refused because its premise no longer
// held, or not made because the record is gone. `record` is the record as it
// now stands (after the change when applied); empty when it is gone.
// kDeviceClaimed: attempt and statuses held, but an action's claim stands
// on the device (its host request is still on its way). kSaveFailed: the
// change could not be saved and was taken back, so memory holds what the
// file holds; `saveError` says why.
struct ChangeOutcome {
  enum class Kind { kApplied, kPremiseFailed, kDeviceClaimed, kSaveFailed, kNotFound };
  Kind kind = Kind::kNotFound;
  std::optional<deploymentRecord> record;
  Status saveError;

  bool applied() const { return kind == Kind::kApplied; }
  bool found() const { return kind != Kind::kNotFound; }
  bool claimed() const { return kind == Kind::kDeviceClaimed; }
  bool saveFailed() const { return kind == Kind::kSaveFailed; }
};

// What became of queueing a user's deployment on a device.
// kClaimed: an action's host request on the device is still on its way.
struct QueueOutcome {
  enum class Kind { kQueued, kBusy, kClaimed, kFailed };
  Kind kind = Kind::kFailed;
  deploymentRecord record;  // the queued record (kQueued)
  Status error;             // the id source's or the save's error (kFailed)
};

// The cancel handle of a run and the host job it follows, as a cancel of
// one attempt may use them.
struct RunHandle {
  std::function<void()> cancel;  // empty when no run of that attempt is going
  std::string jobID;             // the job that run follows; empty when none
  std::string jobPath;           // its poll prefix
};

// A snapshot of the run state, for diagnostics and tests.
struct RunState {
  std::string currentID;
  Timestamp currentStartedAt;
  std::string currentJob;  // the followed job's id
  std::string currentJobPath;
  std::vector<std::string> activeIDs;
};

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

  // Gives the store a task runner for the saves of a run's progress (see
  // updateCurrentRecord): with one, such a change is committed by a short
  // task (one at a time, carrying every change made before it writes), so
  // that the run (an upload's read callback among others) never waits for
  // the disk. Without one, or once it is gone, those changes are committed
  // on the caller's thread.
  // Set once, before the store is shared; the runner's tasks must end
  // before the store goes (PipelineEnv destroys the runner first).
  void saveInBackground(std::weak_ptr<TaskRunner> tasks) { tasks_ = std::move(tasks); }

  // Read-only after construction.
  const std::string& dataDir() const { return dataDir_; }
  FileSystem& fs() const { return *fs_; }
  Clock& clock() const { return *clock_; }
  RandomSource& random() const { return *random_; }

  // ---- loading and saving ----

  // Fills the store from the file. A missing file leaves it empty; an
  // undecodable one gives "load deployment records: <decoder error>".
  // Records that were waiting or running are marked failed by the restart.
  // The file itself is not rewritten.
  Status load() EXCLUDES(mu_);
  // Writes every record to the file.
  Status save() EXCLUDES(mu_);
  // Tries the data directory as saves use it (creates it, writes, syncs,
  // renames and removes a probe file), so that start-up can refuse one that
  // cannot be written.
  Status checkWritable() EXCLUDES(mu_);

  // ---- reading ----

  // A copy of the record when it exists and belongs to `userID`.
  std::optional<deploymentRecord> get(std::string_view id, std::string_view userID) const
      EXCLUDES(mu_);
  // A copy of the record, whoever owns it.
  std::optional<deploymentRecord> find(std::string_view id) const EXCLUDES(mu_);
  // Copies of the records of `userID`, in no particular order.
  std::vector<deploymentRecord> listOf(std::string_view userID) const EXCLUDES(mu_);
  // The records of `userID` as API answers show them (encodeJSON of
  // recordJSON, no line feed), each with its startedAt, in no particular
  // order. Each record's text is kept from its last change and shared, so a
  // list copies no record and encodes only what changed since the last one.
  std::vector<std::pair<Timestamp, std::shared_ptr<const std::string>>> apiTextsOf(
      std::string_view userID) const EXCLUDES(mu_);
  // Copies of every record, in no particular order.
  std::vector<deploymentRecord> all() const EXCLUDES(mu_);
  // The "succeeded" records with no claim on them, each with only what a
  // look at its device needs (id, owner, serial, attempt, status, API
  // address, accessible): no log is copied, so a store of thousands of
  // records costs a round of the watch next to nothing under the lock.
  std::vector<deploymentRecord> readyRecords() const EXCLUDES(mu_);
  // Copies of the records that hold an action's claim (few, and none but
  // after a crash at start-up).
  std::vector<deploymentRecord> claimedRecords() const EXCLUDES(mu_);
  // Whether `userID` has a waiting or running record on one of `serials`.
  bool anyActiveOn(std::string_view userID, const std::vector<std::string>& serials) const
      EXCLUDES(mu_);
  // Whether an action's claim stands on one of the user's `serials`.
  bool anyClaimedOn(std::string_view userID, const std::vector<std::string>& serials) const
      EXCLUDES(mu_);

  // ---- changing ----

  // Applies `change` to the stored record (owner not compared) if `premise`
  // holds for it, holds an active record's progress below 100, and returns
  // once a write carried it. A save error is not reported: the change stays
  // in memory and reaches the file, and readers, with the next save.
  ChangeOutcome change(std::string_view id, const RecordPremise& premise,
                       const RecordChange& change) EXCLUDES(mu_);
  // As change, but committed in the background when the store has a runner
  // for that (saveInBackground): the caller returns without waiting for
  // the disk. For the progress a run reports while it works.
  ChangeOutcome changeInBackground(std::string_view id, const RecordPremise& premise,
                                   const RecordChange& change) EXCLUDES(mu_);

  // As change, but the change stays only once it is on disk: a failed
  // write takes the change back (kSaveFailed), and other changes of the
  // record wait until that is decided. For the actions a user asked for,
  // whose answer must not say what a restart would undo.
  ChangeOutcome changeSaved(std::string_view id, const RecordPremise& premise,
                            const RecordChange& change) EXCLUDES(mu_);

  // Claims the record's device for `action` (see DeviceClaim) if `premise`
  // holds and no claim stands on the device, applies `change` (may be
  // empty) in the same step, and saves it as changeSaved does: a claim that
  // is not on disk is not taken. kDeviceClaimed when another claim stands.
  // The caller sends its host request only when this applied, and ends the
  // claim with settle.
  ChangeOutcome claim(std::string_view id, const RecordPremise& premise, std::string_view action,
                      const RecordChange& change) EXCLUDES(mu_);
  // Ends the record's claim for `action` and applies `change` (may be
  // empty) in the same step, saved as changeSaved does; when the save fails
  // the change is taken back but the claim ends all the same (its request
  // is over, and the claim in the file is resolved at the next start).
  // kPremiseFailed when the record holds no such claim.
  ChangeOutcome settle(std::string_view id, std::string_view action, const RecordChange& change)
      EXCLUDES(mu_);

  // Queues a deployment of `userID` on `serial`: refuses when the user has a
  // waiting or running record there (kBusy) or an action's claim stands on
  // the device (kClaimed); else takes the user's newest
  // record on the device, or a new one with a fresh id, applies `fill` and
  // saves. When the save fails nothing stays changed: a new record is
  // removed and a reused one gets back what it held (kFailed).
  QueueOutcome queue(std::string_view userID, std::string_view serial, const RecordChange& fill)
      EXCLUDES(mu_);

  // Puts `record` in as it is, replacing one with the same id, and saves;
  // the save's error is returned, the record stays all the same.
  Status put(deploymentRecord record) EXCLUDES(mu_);

  // Puts an imported record in unless any record of any user is on its
  // device already, marks the legacy status migrated and saves both files.
  // False when the device was taken.
  bool importLegacy(deploymentRecord record) EXCLUDES(mu_);

  // Removes the record if `premise` holds for it, with the cancel function
  // of its run, and saves as changeSaved does. When the save fails the record
  // is put back (without a claim it held: its request is over) and the
  // outcome is kSaveFailed.
  ChangeOutcome remove(std::string_view id, const RecordPremise& premise) EXCLUDES(mu_);

  // ---- the run in progress ----

  // The run of the record's attempt `attempt` begins: its cancel function
  // goes into `active`, and it becomes the current run with no job.
  void beginRun(const std::string& id, const Timestamp& attempt, std::function<void()> cancel)
      EXCLUDES(mu_);
  // That run ends: its cancel function leaves `active`, and if it is still
  // the current run, the store forgets it and its job.
  void endRun(const std::string& id) EXCLUDES(mu_);
  // Waits until no run of the record's attempt `attempt` is going any more,
  // or `limit` has passed; tells which.
  bool waitRunEnded(std::string_view id, const Timestamp& attempt,
                    std::chrono::milliseconds limit) const EXCLUDES(mu_);
  // The host job the current run waits on, polled under `path`; a job with
  // an id is also noted in the record (StartedJob) and saved.
  void followJob(std::string_view path, std::string_view jobID) EXCLUDES(mu_);
  // The job the current run follows has ended at the host: the record's
  // note of it goes.
  void jobEnded() EXCLUDES(mu_);
  // The current run waits on no job.
  void forgetJob() EXCLUDES(mu_);
  // What a cancel of the record's attempt `attempt` may act on: the run's
  // cancel function and its job, only when the run going is of that attempt.
  RunHandle runOf(std::string_view id, const Timestamp& attempt) const EXCLUDES(mu_);
  // The record and attempt of the run in progress; empty id when none.
  std::pair<std::string, Timestamp> currentRun() const EXCLUDES(mu_);
  RunState snapshot() const EXCLUDES(mu_);

  // ---- the legacy status ----

  deployStatus legacyStatus() const EXCLUDES(mu_);
  // Whether a finished legacy deployment waits to be imported; a flag test,
  // for the check that every list makes.
  bool legacyImportPending() const EXCLUDES(mu_);
  void setLegacyStatus(deployStatus status) EXCLUDES(mu_);
  // Writes deployment.json; failures are logged ("create status dir: ...")
  // or dropped.
  void saveLegacyStatus() EXCLUDES(mu_);

 private:
  // What one write carries: every record as its piece of the file
  // (savedRecordText, kept from its last change and shared), the records
  // changed since the write before, and the newest change it holds.
  struct RecordsSnapshot {
    std::uint64_t upTo = 0;
    std::vector<std::shared_ptr<const std::string>> pieces;
    std::set<std::string, std::less<>> changed;
  };
  RecordsSnapshot snapshotLocked() REQUIRES(mu_);
  // Joins and writes `snap`. Only the one committing thread writes, so
  // writes never overtake each other.
  Status writeRecords(const RecordsSnapshot& snap);
  // Returns once a write that began after change `seq` is over, writing it
  // itself when no other thread is (group commit: one write carries every
  // change made before it began). The lock is released while the file is
  // written. The status of the write that carried the change.
  Status commitLocked(std::uint64_t seq) REQUIRES(mu_);
  // After a write of `snap`: when it reached the disk, readers see what it
  // carried and the actions it carried stay; when it failed, those actions
  // are taken back.
  void resolveLocked(RecordsSnapshot& snap, const Status& written) REQUIRES(mu_);
  // Commits every change so far on a background task when the store has a
  // runner, else on the caller's thread.
  void commitInBackground() EXCLUDES(mu_);
  void saveStatusLocked() REQUIRES(mu_);  // in legacy.cpp, with the file form

  const std::string dataDir_;
  const std::shared_ptr<FileSystem> fs_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<RandomSource> random_;

  mutable Mutex mu_;
  deployStatus status_ GUARDED_BY(mu_);  // the legacy status
  // id -> record, with every change applied: what changes are decided on.
  std::map<std::string, deploymentRecord, std::less<>> records_ GUARDED_BY(mu_);
  // id -> the record as the file holds it (empty: not in the file), for the
  // records whose change is not on disk yet. Readers see these in place of
  // records_, so they never see what a crash would undo; a change shows
  // once its write is done.
  std::map<std::string, std::optional<deploymentRecord>, std::less<>> onDisk_ GUARDED_BY(mu_);
  // The record as readers see it; nullptr when they see none.
  const deploymentRecord* visibleLocked(std::string_view id) const REQUIRES(mu_);
  // Every record readers see, valid while the lock is held.
  std::vector<const deploymentRecord*> visibleRecordsLocked() const REQUIRES(mu_);
  // The records of `userID` that readers see, likewise: found through the
  // index of users, so a list costs what the user holds, not the store.
  std::vector<const deploymentRecord*> visibleRecordsOfLocked(std::string_view userID) const
      REQUIRES(mu_);
  // userID -> the ids of that user's records in records_.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> byUser_ GUARDED_BY(mu_);
  // The ids of the user's records in records_ (none: an empty set).
  const std::set<std::string, std::less<>>& idsOfLocked(std::string_view userID) const
      REQUIRES(mu_);
  // records_ changed only through these two, which keep byUser_ with it.
  deploymentRecord& setLocked(const std::string& id, deploymentRecord r) REQUIRES(mu_);
  void eraseLocked(std::string_view id) REQUIRES(mu_);

  // Record id -> its API text as readers see it; an entry goes when a write
  // shows a change of the record and comes back with the next list.
  mutable std::map<std::string, std::shared_ptr<const std::string>, std::less<>> apiText_
      GUARDED_BY(mu_);
  // Record id -> its piece of the file as of its last change: a save
  // encodes only the records that changed since the one before.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> savedText_ GUARDED_BY(mu_);

  // Called before the record `id` is changed, created or removed (the
  // record as it stands is the one the file holds, or the one the write
  // going carries); returns the change's sequence number for commitLocked.
  std::uint64_t touchLocked(std::string_view id) REQUIRES(mu_);
  std::uint64_t changes_ GUARDED_BY(mu_) = 0;   // sequence of the newest change
  std::uint64_t resolved_ GUARDED_BY(mu_) = 0;  // newest change whose write is over
  bool committing_ GUARDED_BY(mu_) = false;     // a thread is writing
  Status lastWrite_ GUARDED_BY(mu_);            // the status of the last write
  bool backgroundCommit_ GUARDED_BY(mu_) = false;  // a background commit is started
  // Changed since the last snapshot taken.
  std::set<std::string, std::less<>> unsaved_ GUARDED_BY(mu_);
  // Carried by the write going.
  std::set<std::string, std::less<>> writing_ GUARDED_BY(mu_);
  // The records the write going carries that changed again meanwhile, as it
  // carries them: what readers see once it is done.
  std::map<std::string, std::optional<deploymentRecord>, std::less<>> carried_ GUARDED_BY(mu_);
  // Wakes the threads waiting for a write or for an action's change to be
  // on disk.
  mutable CondVar committed_;

  // An action's change that stays only once it is on disk: the record as it
  // was before (empty: there was none), to take back if its write fails.
  // Other changes of the record wait until it is decided.
  struct PendingAction {
    std::uint64_t seq = 0;
    std::optional<deploymentRecord> before;
    bool decided = false;
    Status result;
  };
  std::map<std::string, std::shared_ptr<PendingAction>, std::less<>> pending_ GUARDED_BY(mu_);
  // Waits until no action's change of the record `id` is undecided.
  void waitDecidedLocked(std::string_view id) REQUIRES(mu_);
  // Notes the change `seq` of `id` as an action's, with the record before.
  std::shared_ptr<PendingAction> holdLocked(std::string_view id, std::uint64_t seq,
                                            std::optional<deploymentRecord> before) REQUIRES(mu_);
  // Commits an action's change and tells what became of it.
  ChangeOutcome decideLocked(std::string_view id, const std::shared_ptr<PendingAction>& action)
      REQUIRES(mu_);

  // Record id -> the cancel function of its run and the attempt it is for.
  struct ActiveRun {
    Timestamp attempt;
    std::function<void()> cancel;
  };
  std::map<std::string, ActiveRun, std::less<>> active_ GUARDED_BY(mu_);
  std::string currentID_ GUARDED_BY(mu_);  // the running record
  // The attempt that run works on: the record's startedAt when the run was
  // started. A retry right after a cancel begins a new attempt of the same
  // record while the old run may still be unwinding; the run's writes go to
  // its own attempt only.
  Timestamp currentStartedAt_ GUARDED_BY(mu_);
  std::string currentJob_ GUARDED_BY(mu_);      // the id of the job it follows
  std::string currentJobPath_ GUARDED_BY(mu_);  // that job's poll prefix

  // Counts the runs ended, so that waitRunEnded wakes for each; taken
  // alone, never with mu_ held.
  mutable Mutex endMu_;
  mutable CondVar endCv_;
  std::uint64_t runsEnded_ GUARDED_BY(endMu_) = 0;

  // The runner of background commits.
  std::weak_ptr<TaskRunner> tasks_;

  // Whether an action's claim stands on the user's device.
  bool deviceClaimedLocked(std::string_view userID, std::string_view serial) const REQUIRES(mu_);

  // The record `id` when `premise` holds for it (and, when the premise asks,
  // no claim stands on its device); else nullptr, with the refusal in
  // *refused. Waits first until no action's change of it is undecided.
  deploymentRecord* premisedLocked(std::string_view id, const RecordPremise& premise,
                                   ChangeOutcome* refused) REQUIRES(mu_);
  // change and changeInBackground: applied under the lock and committed, by
  // the caller or in the background.
  ChangeOutcome changeThenSave(std::string_view id, const RecordPremise& premise,
                               const RecordChange& change, bool inBackground) EXCLUDES(mu_);
  // An action's change of `r` (edited already from `before`): kept to the
  // rules, committed, and taken back when its write fails.
  ChangeOutcome saveOrTakeBackLocked(deploymentRecord& r, deploymentRecord before,
                                     std::uint64_t seq) REQUIRES(mu_);

  // Whether the last write failed: the first failure and the first success
  // after failures are logged. Only the committing thread touches it.
  bool failing_ = false;
};

// dataDir joined with "deployments.json".
std::string recordsPath(const RecordStore& store);

// store.load().
Status loadRecords(RecordStore& store);

// store.checkWritable(), its error as the start-up fault "data directory
// <dir> cannot be written: <error>".
Status checkDataDirectory(RecordStore& store);

// Removes the temporary files ("deployments.json.tmp", "deployment.json.tmp")
// that a save cut off by a crash left in the data directory, logging each
// one removed and each that cannot be (the next save would truncate it
// anyway, so neither stops start-up). Runs at start-up before the files are
// loaded, while no save can run: removing a temporary file that a save is
// writing would fail that save.
void removeStaleTemporaries(RecordStore& store);

// 32 lower-case hexadecimal digits from 16 random bytes.
Result<std::string> newRecordID(RecordStore& store);

// store.get(id, userID).
std::optional<deploymentRecord> getRecord(RecordStore& store, std::string_view id,
                                          std::string_view userID);

// Applies `change` as RecordStore::changeInBackground does to the record of
// the running deployment, but only while it still holds the attempt that
// run works on. Does nothing when no run is going.
void updateCurrentRecord(RecordStore& store, const RecordChange& change);

// The startedAt of a new attempt of a record whose current attempt started
// at `previous`: `now`, or a nanosecond later when the clock has not moved
// on since, so that no two attempts of a record share their start.
Timestamp nextAttemptStart(const Timestamp& previous, Timestamp now);

// Begins a new attempt of the record in `status` ("queued" or "starting")
// with `message`: a fresh startedAt (see nextAttemptStart), stage
// "checking", no progress, figures, current file, API address, agent
// configuration, error or finish of the attempt before, and the message
// logged. The one place where an attempt begins: a new deployment reusing
// the record, a retry and a start.
void beginAttempt(deploymentRecord& record, std::string_view status, std::string_view message,
                  Timestamp now);

// Appends `message` with time `now` unless it is blank or repeats the last
// entry; keeps the newest 150 entries.
void addRecordLog(deploymentRecord& record, std::string_view message, Timestamp now);
// The same with the current time of the store's clock (UTC).
void addRecordLog(RecordStore& store, deploymentRecord& record, std::string_view message);

// The current time of the store's clock, UTC.
Timestamp nowUTC(RecordStore& store);

// One line of the operator's log about the record: "deployment <id> (device
// <serial>, user <user>): <event>". Names nothing else of the record (no
// API key); `event` must hold no secret either.
void logRecordEvent(const deploymentRecord& record, std::string_view event);

}  // namespace loomcore

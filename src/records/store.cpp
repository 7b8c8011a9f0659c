// The record store: load, ids, lookups, changes under a premise, queueing,
// removal, the legacy status and the log rule (the way to the disk is
// store_commit.cpp, the run registry run_registry.cpp). Every member takes
// the store's lock itself; the "...Locked" ones are called with it held.
// Safe from any thread.
#include "records/store.h"

#include <algorithm>
#include <vector>

#include "core/hex.h"
#include "core/json_reply.h"
#include "core/log.h"
#include "core/package.h"
#include "core/redact.h"
#include "core/text.h"
#include "records/legacy.h"
#include "records/record_json.h"

namespace loomcore {
namespace {

// What holds for every stored record after any change: 100 % comes only
// together with a final status, and only a running record moves, so any
// other shows no speed and no time left.
void keepRecordRules(deploymentRecord& r) {
  if (isRunningStatus(r.Status)) {
    if (r.Progress > 99) r.Progress = 99;
  } else {
    r.SpeedBytesPerSecond = 0;
    r.ETASeconds = 0;
  }
}

}  // namespace

// A queued record is not running yet, so the progress writers leave its stage, progress and
// message alone.
bool isRunningStatus(std::string_view status) {
  return status == kStatusDeploying || status == kStatusStarting;
}

// Active means the device is taken: queue refuses a second record for it, and load marks such
// records as failed.
bool isActiveStatus(std::string_view status) {
  return status == kStatusQueued || isRunningStatus(status);
}

// An attempt is recognised by its start time, since a record and its ID are reused for later
// attempts. An empty status list accepts every status, so a default premise holds for any record.
bool RecordPremise::holdsFor(const deploymentRecord& record) const {
  if (attempt && !(record.StartedAt == *attempt)) return false;
  if (statuses.empty()) return true;
  return std::find(statuses.begin(), statuses.end(), record.Status) != statuses.end();
}

// Testing for an empty directory first keeps back() from being called on an empty string. Both
// "/data" and "/data/" give "/data/deployments.json"; an empty directory gives a relative path.
std::string recordsPath(const RecordStore& store) {
  if (store.dataDir().empty() || store.dataDir().back() == '/')
    return store.dataDir() + "deployments.json";
  return store.dataDir() + "/deployments.json";
}

Timestamp nowUTC(RecordStore& store) { return Timestamp::fromSystem(store.clock().now()); }

// ---- loading and saving ----

Status RecordStore::load() {
  auto text = fs().readFile(recordsPath(*this));
  if (!text.ok()) {
    if (text.status().isNotFound()) return Status::OK();
    return text.status();
  }
  auto decoded = decodeSavedRecords(*text);
  if (!decoded.ok()) return Status::Wrap("load deployment records", decoded.status());

  const Timestamp now = nowUTC(*this);
  MutexLock lock(mu_);
  apiText_.clear();
  savedText_.clear();
  onDisk_.clear();
  unsaved_.clear();
  records_.clear();
  byUser_.clear();
  for (auto& r : *decoded) {
    if (r.UserID.empty() || r.ID.empty()) continue;
    if (isActiveStatus(r.Status)) {
      r.Status = kStatusFailed;
      r.Stage = kStatusFailed;
      r.Message = kRestartMessage;
      r.Error = kRestartMessage;
      r.FinishedAt = now;
    }
    keepRecordRules(r);
    std::string id = r.ID;
    setLocked(id, std::move(r));
  }
  return Status::OK();
}

Status RecordStore::checkWritable() {
  if (Status s = fs().makeDirs(dataDir(), package::kDataDirMode); !s.ok()) return s;
  const std::string probe = recordsPath(*this) + ".check";
  if (Status s = fs().writeFileAtomic(probe, "", package::kDataFileMode); !s.ok()) return s;
  return fs().removeFile(probe);
}

Status loadRecords(RecordStore& store) { return store.load(); }

Status checkDataDirectory(RecordStore& store) {
  return Status::Wrap("data directory " + store.dataDir() + " cannot be written",
                      store.checkWritable());
}

void removeStaleTemporaries(RecordStore& store) {
  for (const std::string& path :
       {atomicWriteTemporary(recordsPath(store)), atomicWriteTemporary(statusPath(store))}) {
    Status s = store.fs().removeFile(path);
    if (s.ok()) {
      logLine("removed stale temporary file " + path);
    } else if (!s.isNotFound()) {
      logLine("remove stale temporary file: " + s.message());
    }
  }
}

Result<std::string> newRecordID(RecordStore& store) {
  // 16 random bytes become 32 lowercase hex digits.
  unsigned char bytes[16];
  if (Status s = store.random().fill(bytes, sizeof bytes); !s.ok()) return s;
  return hexLower(bytes);
}

// ---- reading ----

std::optional<deploymentRecord> RecordStore::get(std::string_view id,
                                                 std::string_view userID) const {
  MutexLock lock(mu_);
  const deploymentRecord* r = visibleLocked(id);
  if (r == nullptr || r->UserID != userID) return std::nullopt;
  return *r;
}

std::optional<deploymentRecord> RecordStore::find(std::string_view id) const {
  MutexLock lock(mu_);
  const deploymentRecord* r = visibleLocked(id);
  if (r == nullptr) return std::nullopt;
  return *r;
}

std::vector<deploymentRecord> RecordStore::listOf(std::string_view userID) const {
  std::vector<deploymentRecord> out;
  MutexLock lock(mu_);
  for (const deploymentRecord* r : visibleRecordsOfLocked(userID)) out.push_back(*r);
  return out;
}

std::vector<deploymentRecord> RecordStore::all() const {
  std::vector<deploymentRecord> out;
  MutexLock lock(mu_);
  out.reserve(records_.size());
  for (const deploymentRecord* r : visibleRecordsLocked()) out.push_back(*r);
  return out;
}

std::vector<std::pair<Timestamp, std::shared_ptr<const std::string>>> RecordStore::apiTextsOf(
    std::string_view userID) const {
  std::vector<std::pair<Timestamp, std::shared_ptr<const std::string>>> out;
  MutexLock lock(mu_);
  for (const deploymentRecord* r : visibleRecordsOfLocked(userID)) {
    auto cached = apiText_.find(r->ID);
    if (cached == apiText_.end()) {
      cached =
          apiText_.emplace(r->ID, std::make_shared<const std::string>(encodeJSON(recordJSON(*r))))
              .first;
    }
    out.emplace_back(r->StartedAt, cached->second);
  }
  return out;
}

std::vector<deploymentRecord> RecordStore::readyRecords() const {
  std::vector<deploymentRecord> out;
  MutexLock lock(mu_);
  for (const auto& [id, r] : records_) {
    if (r.Status != kStatusSucceeded || r.Claim.held()) continue;
    deploymentRecord light;
    light.ID = r.ID;
    light.UserID = r.UserID;
    light.SerialNumber = r.SerialNumber;
    light.StartedAt = r.StartedAt;
    light.Status = r.Status;
    light.APIURL = r.APIURL;
    light.Accessible = r.Accessible;
    out.push_back(std::move(light));
  }
  return out;
}

std::vector<deploymentRecord> RecordStore::claimedRecords() const {
  std::vector<deploymentRecord> out;
  MutexLock lock(mu_);
  for (const auto& [id, r] : records_) {
    if (r.Claim.held()) out.push_back(r);
  }
  return out;
}

bool RecordStore::anyActiveOn(std::string_view userID,
                              const std::vector<std::string>& serials) const {
  MutexLock lock(mu_);
  for (const std::string& id : idsOfLocked(userID)) {
    const deploymentRecord& r = records_.find(id)->second;
    if (!isActiveStatus(r.Status)) continue;
    if (std::find(serials.begin(), serials.end(), r.SerialNumber) != serials.end()) return true;
  }
  return false;
}

bool RecordStore::anyClaimedOn(std::string_view userID,
                               const std::vector<std::string>& serials) const {
  MutexLock lock(mu_);
  for (const std::string& serial : serials) {
    if (deviceClaimedLocked(userID, serial)) return true;
  }
  return false;
}

std::optional<deploymentRecord> getRecord(RecordStore& store, std::string_view id,
                                          std::string_view userID) {
  return store.get(id, userID);
}

// ---- changing ----

ChangeOutcome RecordStore::changeInBackground(std::string_view id, const RecordPremise& premise,
                                              const RecordChange& edit) {
  return changeThenSave(id, premise, edit, /*inBackground=*/true);
}

deploymentRecord* RecordStore::premisedLocked(std::string_view id, const RecordPremise& premise,
                                              ChangeOutcome* refused) {
  waitDecidedLocked(id);
  auto it = records_.find(id);
  if (it == records_.end()) {
    *refused = ChangeOutcome{};
    return nullptr;
  }
  deploymentRecord& r = it->second;
  if (!premise.holdsFor(r)) {
    *refused = ChangeOutcome{ChangeOutcome::Kind::kPremiseFailed, r, {}};
    return nullptr;
  }
  if (premise.deviceUnclaimed && deviceClaimedLocked(r.UserID, r.SerialNumber)) {
    *refused = ChangeOutcome{ChangeOutcome::Kind::kDeviceClaimed, r, {}};
    return nullptr;
  }
  return &r;
}

ChangeOutcome RecordStore::changeThenSave(std::string_view id, const RecordPremise& premise,
                                          const RecordChange& edit, bool inBackground) {
  ChangeOutcome out;
  {
    MutexLock lock(mu_);
    deploymentRecord* r = premisedLocked(id, premise, &out);
    if (r == nullptr) return out;
    const std::uint64_t seq = touchLocked(id);
    edit(*r);
    keepRecordRules(*r);
    out = ChangeOutcome{ChangeOutcome::Kind::kApplied, *r, {}};
    // The next successful write carries the change when this one fails.
    if (!inBackground) {
      commitLocked(seq).ignore();
      return out;
    }
  }
  commitInBackground();
  return out;
}

bool RecordStore::deviceClaimedLocked(std::string_view userID, std::string_view serial) const {
  for (const std::string& id : idsOfLocked(userID)) {
    const deploymentRecord& r = records_.find(id)->second;
    if (r.SerialNumber == serial && r.Claim.held()) return true;
  }
  return false;
}

ChangeOutcome RecordStore::change(std::string_view id, const RecordPremise& premise,
                                  const RecordChange& edit) {
  return changeThenSave(id, premise, edit, /*inBackground=*/false);
}

ChangeOutcome RecordStore::saveOrTakeBackLocked(deploymentRecord& r, deploymentRecord before,
                                                std::uint64_t seq) {
  keepRecordRules(r);
  std::string id = r.ID;
  return decideLocked(id, holdLocked(id, seq, std::move(before)));
}

ChangeOutcome RecordStore::changeSaved(std::string_view id, const RecordPremise& premise,
                                       const RecordChange& edit) {
  MutexLock lock(mu_);
  ChangeOutcome refused;
  deploymentRecord* r = premisedLocked(id, premise, &refused);
  if (r == nullptr) return refused;
  deploymentRecord before = *r;
  const std::uint64_t seq = touchLocked(id);
  edit(*r);
  return saveOrTakeBackLocked(*r, std::move(before), seq);
}

ChangeOutcome RecordStore::claim(std::string_view id, const RecordPremise& premise,
                                 std::string_view action, const RecordChange& edit) {
  const Timestamp now = nowUTC(*this);
  return changeSaved(id, premise.unclaimed(), [&](deploymentRecord& r) {
    r.Claim = DeviceClaim{std::string(action), now};
    if (edit) edit(r);
  });
}

ChangeOutcome RecordStore::settle(std::string_view id, std::string_view action,
                                  const RecordChange& edit) {
  MutexLock lock(mu_);
  waitDecidedLocked(id);
  auto it = records_.find(id);
  if (it == records_.end()) return ChangeOutcome{};
  deploymentRecord& r = it->second;
  if (r.Claim.action != action) return ChangeOutcome{ChangeOutcome::Kind::kPremiseFailed, r, {}};
  deploymentRecord before = r;
  before.Claim = DeviceClaim{};
  const std::uint64_t seq = touchLocked(id);
  r.Claim = DeviceClaim{};
  if (edit) edit(r);
  return saveOrTakeBackLocked(r, std::move(before), seq);
}

QueueOutcome RecordStore::queue(std::string_view userID, std::string_view serial,
                                const RecordChange& fill) {
  QueueOutcome out;
  MutexLock lock(mu_);
  // An action's change on the device that is not on disk yet may still be
  // taken back: the queue decides on what stays.
  for (bool undecided = true; undecided;) {
    undecided = false;
    for (const auto& [id, a] : pending_) {
      auto r = records_.find(id);
      if (r != records_.end() && r->second.UserID == userID && r->second.SerialNumber == serial) {
        undecided = true;
        waitDecidedLocked(id);
        break;
      }
    }
  }
  deploymentRecord* reused = nullptr;
  for (const std::string& id : idsOfLocked(userID)) {
    deploymentRecord& r = records_.find(id)->second;
    if (r.SerialNumber != serial) continue;
    if (isActiveStatus(r.Status)) {
      out.kind = QueueOutcome::Kind::kBusy;
      return out;
    }
    if (r.Claim.held()) {
      out.kind = QueueOutcome::Kind::kClaimed;
      return out;
    }
    if (reused == nullptr || reused->StartedAt < r.StartedAt) reused = &r;
  }
  // When the save fails nothing stays: a record queued without a run would
  // wait forever and keep the device busy.
  std::optional<deploymentRecord> before;
  std::uint64_t seq = 0;
  if (reused != nullptr) {
    before = *reused;
    seq = touchLocked(reused->ID);
  } else {
    auto id = newRecordID(*this);
    if (!id.ok()) {
      out.error = id.status();
      return out;
    }
    deploymentRecord fresh;
    fresh.ID = *id;
    fresh.UserID = std::string(userID);
    seq = touchLocked(*id);
    reused = &setLocked(*id, std::move(fresh));
  }
  fill(*reused);
  std::string id = reused->ID;
  ChangeOutcome decided = decideLocked(id, holdLocked(id, seq, std::move(before)));
  if (decided.saveFailed()) {
    out.error = decided.saveError;
    return out;
  }
  out.kind = QueueOutcome::Kind::kQueued;
  out.record = std::move(*decided.record);
  return out;
}

Status RecordStore::put(deploymentRecord record) {
  MutexLock lock(mu_);
  waitDecidedLocked(record.ID);
  std::string id = record.ID;
  const std::uint64_t seq = touchLocked(id);
  setLocked(id, std::move(record));
  return commitLocked(seq);
}

bool RecordStore::importLegacy(deploymentRecord record) {
  MutexLock lock(mu_);
  for (const auto& [id, r] : records_) {
    if (r.SerialNumber == record.SerialNumber) return false;
  }
  std::string id = record.ID;
  const std::uint64_t seq = touchLocked(id);
  setLocked(id, std::move(record));
  status_.State = kLegacyStateMigrated;
  saveStatusLocked();
  commitLocked(seq).ignore();
  return true;
}

ChangeOutcome RecordStore::remove(std::string_view id, const RecordPremise& premise) {
  MutexLock lock(mu_);
  waitDecidedLocked(id);
  auto it = records_.find(id);
  if (it == records_.end()) return ChangeOutcome{};
  if (!premise.holdsFor(it->second)) {
    return ChangeOutcome{ChangeOutcome::Kind::kPremiseFailed, it->second, {}};
  }
  // Put back when the save fails, without a claim it held: its request is
  // over.
  deploymentRecord before = it->second;
  before.Claim = DeviceClaim{};
  const std::uint64_t seq = touchLocked(id);
  eraseLocked(id);
  ChangeOutcome gone = decideLocked(id, holdLocked(id, seq, std::move(before)));
  if (gone.saveFailed()) return gone;
  if (auto a = active_.find(id); a != active_.end()) active_.erase(a);
  return ChangeOutcome{ChangeOutcome::Kind::kApplied, std::nullopt, {}};
}

bool RecordStore::legacyImportPending() const {
  MutexLock lock(mu_);
  return status_.State == kLegacyStateSucceeded;
}

deployStatus RecordStore::legacyStatus() const {
  MutexLock lock(mu_);
  return status_;
}

// Changes memory only; the file follows with saveLegacyStatus.
void RecordStore::setLegacyStatus(deployStatus status) {
  MutexLock lock(mu_);
  status_ = std::move(status);
}

void RecordStore::saveLegacyStatus() {
  MutexLock lock(mu_);
  saveStatusLocked();
}

// ---- the log rule and the progress writers ----

void addRecordLog(deploymentRecord& record, std::string_view message, Timestamp now) {
  if (isBlank(message)) return;
  // Only the last entry is compared, so the reports A, A, B, A are kept as A, B, A, and a repeated
  // message keeps the time of its first report.
  if (!record.Logs.empty() && record.Logs.back().message == message) return;
  record.Logs.push_back(deploymentLog{now, std::string(message)});
  // The oldest entries go first. The surplus is computed instead of assumed to be one, because a
  // record loaded from the file is not trimmed and may hold more.
  if (record.Logs.size() > kMaxRecordLogs) {
    record.Logs.erase(
        record.Logs.begin(),
        record.Logs.begin() + static_cast<std::ptrdiff_t>(record.Logs.size() - kMaxRecordLogs));
  }
}

void addRecordLog(RecordStore& store, deploymentRecord& record, std::string_view message) {
  addRecordLog(record, message, nowUTC(store));
}

void updateCurrentRecord(RecordStore& store, const RecordChange& change) {
  const auto [id, attempt] = store.currentRun();
  if (id.empty()) return;
  // A run's progress never waits for the disk: a save of a large store, or
  // on a slow disk, inside an upload's read callback would stall the bytes.
  store.changeInBackground(id, RecordPremise{attempt, {}}, change);
}

void beginAttempt(deploymentRecord& r, std::string_view status, std::string_view message,
                  Timestamp now) {
  r.Status = status;
  r.Stage = "checking";
  r.Message = message;
  r.Progress = r.PhaseProgress = 0;
  static_cast<TransferFigures&>(r) = TransferFigures{};
  r.APIURL.clear();
  r.Accessible = false;
  r.PiAgentConfigReady = false;
  r.Error.clear();
  r.StartedAt = nextAttemptStart(r.StartedAt, now);
  r.FinishedAt = Timestamp{};
  addRecordLog(r, message, now);
}

// Makes sure a new attempt differs from the previous one, as premises compare start times. Equal
// times move on by one nanosecond, and 999,999,999 nanoseconds carry into the next second. An
// earlier time is returned as it is.
Timestamp nextAttemptStart(const Timestamp& previous, Timestamp now) {
  if (!(now == previous)) return now;
  if (++now.nanos == 1'000'000'000) {
    now.nanos = 0;
    ++now.seconds;
  }
  return now;
}

void logRecordEvent(const deploymentRecord& r, std::string_view event) {
  logLine("deployment " + r.ID + " (device " + r.SerialNumber + ", user " + r.UserID +
          "): " + std::string(event));
}

}  // namespace loomcore

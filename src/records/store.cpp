// The record store over `RecordStore::records`, guarded by its `mu`: load,
// save, ids, lookup, locked update, the log rule and the progress writers.
// Every function takes `mu` itself except saveRecordsLocked (caller holds it)
// and addRecordLog (caller may edit the record).
#include "records/store.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/package.h"
#include "core/text.h"
#include "records/record_json.h"

namespace loomcore {
namespace {


bool isRunning(std::string_view status) {
  return status == kStatusDeploying || status == kStatusStarting;
}

// The record of the running deployment and the attempt its run works on.
struct currentRun {
  std::string id;
  Timestamp startedAt;
};

currentRun currentRunOf(RecordStore& store) {
  std::lock_guard lock(store.mu);
  return currentRun{store.currentID, store.currentStartedAt};
}

// The stage, progress and message part of a progress report.
void applyProgress(deploymentRecord& r, std::string_view stage, std::int64_t base,
                   std::int64_t span, std::int64_t phase, std::string_view message,
                   Timestamp now) {
  const std::int64_t p = std::clamp<std::int64_t>(phase, 0, 100);
  const std::int64_t overall = base + span * p / 100;
  if (r.Progress < overall) r.Progress = overall;
  r.Stage = stage;
  r.PhaseProgress = p;
  r.Message = message;
  addRecordLog(r, message, now);
}

}  // namespace

bool isActiveStatus(std::string_view status) {
  return status == kStatusQueued || isRunning(status);
}

std::string recordsPath(const RecordStore& store) {
  if (store.dataDir().empty() || store.dataDir().back() == '/') return store.dataDir() + "deployments.json";
  return store.dataDir() + "/deployments.json";
}

Timestamp nowUTC(RecordStore& store) { return Timestamp::fromSystem(store.clock().now()); }

Status loadRecords(RecordStore& store) {
  bool notFound = false;
  auto text = store.fs().readFile(recordsPath(store), &notFound);
  if (!text.ok()) {
    if (notFound) return Status::OK();
    return text.status();
  }
  auto decoded = decodeSavedRecords(*text);
  if (!decoded.ok()) return Status::Wrap("load deployment records", decoded.status());

  const Timestamp now = nowUTC(store);
  std::lock_guard lock(store.mu);
  for (auto& r : *decoded) {
    if (r.UserID.empty() || r.ID.empty()) continue;
    if (isActiveStatus(r.Status)) {
      r.Status = kStatusFailed;
      r.Stage = kStatusFailed;
      r.Message = kRestartMessage;
      r.Error = kRestartMessage;
      r.FinishedAt = now;
    }
    std::string id = r.ID;
    store.records.insert_or_assign(std::move(id), std::move(r));
  }
  return Status::OK();
}

Status saveRecordsLocked(RecordStore& store) {
  if (Status s = store.fs().makeDirs(store.dataDir(), package::kDataDirMode); !s.ok()) return s;
  std::vector<const deploymentRecord*> list;
  list.reserve(store.records.size());
  for (const auto& [id, r] : store.records) list.push_back(&r);
  std::string text;
  try {
    text = encodeSavedRecords(list);
  } catch (const std::exception& e) {
    return Status::Error(std::string("encode deployment records: ") + e.what());
  }
  return store.fs().writeFileAtomic(recordsPath(store), text, package::kDataFileMode);
}

Result<std::string> newRecordID(RecordStore& store) {
  unsigned char bytes[16];
  if (Status s = store.random().fill(bytes, sizeof bytes); !s.ok()) return s;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  return id;
}

std::optional<deploymentRecord> getRecord(RecordStore& store, std::string_view id,
                                          std::string_view userID) {
  std::lock_guard lock(store.mu);
  auto it = store.records.find(std::string(id));
  if (it == store.records.end() || it->second.UserID != userID) return std::nullopt;
  return it->second;
}

std::optional<deploymentRecord> updateRecord(RecordStore& store, std::string_view id,
                                             const RecordChange& change) {
  std::lock_guard lock(store.mu);
  auto it = store.records.find(std::string(id));
  if (it == store.records.end()) return std::nullopt;
  deploymentRecord& r = it->second;
  change(r);
  // 100 comes only together with a final status.
  if (isRunning(r.Status) && r.Progress > 99) r.Progress = 99;
  saveRecordsLocked(store).ignore();  // the next successful save carries the change
  return r;
}

void addRecordLog(deploymentRecord& record, std::string_view message, Timestamp now) {
  if (isBlank(message)) return;
  if (!record.Logs.empty() && record.Logs.back().message == message) return;
  record.Logs.push_back(deploymentLog{now, std::string(message)});
  if (record.Logs.size() > kMaxRecordLogs) {
    record.Logs.erase(record.Logs.begin(),
                      record.Logs.begin() + static_cast<std::ptrdiff_t>(record.Logs.size() -
                                                                        kMaxRecordLogs));
  }
}

void addRecordLog(RecordStore& store, deploymentRecord& record, std::string_view message) {
  addRecordLog(record, message, nowUTC(store));
}

void updateCurrentRecord(RecordStore& store, const RecordChange& change) {
  const currentRun run = currentRunOf(store);
  if (run.id.empty()) return;
  updateRecord(store, run.id, [&](deploymentRecord& r) {
    if (r.StartedAt == run.startedAt) change(r);
  });
}

Timestamp nextAttemptStart(const Timestamp& previous, Timestamp now) {
  if (!(now == previous)) return now;
  if (++now.nanos == 1'000'000'000) {
    now.nanos = 0;
    ++now.seconds;
  }
  return now;
}

void progress(RecordStore& store, std::string_view stage, std::int64_t base, std::int64_t span,
              std::int64_t phase, std::string_view message) {
  const Timestamp now = nowUTC(store);
  updateCurrentRecord(store, [&](deploymentRecord& r) {
    if (!isRunning(r.Status)) return;
    applyProgress(r, stage, base, span, phase, message, now);
  });
}

void progressJob(RecordStore& store, std::string_view stage, std::int64_t base,
                 std::int64_t span, std::string_view message, const artifactJob& job) {
  const Timestamp now = nowUTC(store);
  updateCurrentRecord(store, [&](deploymentRecord& r) {
    if (isRunning(r.Status)) applyProgress(r, stage, base, span, job.Progress, message, now);
    // The figures follow the job whatever the status; they are only ever
    // shown beside it.
    static_cast<transferFigures&>(r) = job;
  });
}

void setMessage(RecordStore& store, std::string_view message) {
  const Timestamp now = nowUTC(store);
  updateCurrentRecord(store, [&](deploymentRecord& r) {
    if (!isRunning(r.Status)) return;
    r.Message = message;
    addRecordLog(r, message, now);
  });
}

}  // namespace loomcore

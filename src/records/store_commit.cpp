// The record store's way to the disk: the snapshot a write carries, the
// group commit that lets one write carry every change made before it began,
// what readers see (the file's state, never a change still on its way), and
// the take-back of an action's change whose write failed. Every member here
// but writeRecords runs with the store's lock held; the committing thread
// releases it while the file is written. Safe from any thread.
#include "records/store.h"

#include "core/log.h"
#include "core/package.h"
#include "core/redact.h"
#include "records/record_json.h"

namespace loomcore {

// ---- what readers see ----

const deploymentRecord* RecordStore::visibleLocked(std::string_view id) const {
  if (auto d = onDisk_.find(id); d != onDisk_.end()) return d->second ? &*d->second : nullptr;
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : &it->second;
}

std::vector<const deploymentRecord*> RecordStore::visibleRecordsLocked() const {
  std::vector<const deploymentRecord*> out;
  out.reserve(records_.size());
  for (const auto& [id, r] : records_) {
    if (const deploymentRecord* v = visibleLocked(id)) out.push_back(v);
  }
  // Removed records stay visible until their removal is on disk.
  for (const auto& [id, r] : onDisk_) {
    if (r && !records_.contains(id)) out.push_back(&*r);
  }
  return out;
}

std::vector<const deploymentRecord*> RecordStore::visibleRecordsOfLocked(
    std::string_view userID) const {
  std::vector<const deploymentRecord*> out;
  for (const std::string& id : idsOfLocked(userID)) {
    const deploymentRecord* v = visibleLocked(id);
    if (v != nullptr && v->UserID == userID) out.push_back(v);
  }
  // Records of the user as the file holds them that the index no longer
  // finds there: removed, or put in under another user, since.
  for (const auto& [id, r] : onDisk_) {
    if (!r || r->UserID != userID) continue;
    auto now = records_.find(id);
    if (now == records_.end() || now->second.UserID != userID) out.push_back(&*r);
  }
  return out;
}

const std::set<std::string, std::less<>>& RecordStore::idsOfLocked(std::string_view userID) const {
  static const std::set<std::string, std::less<>> kNone;
  auto it = byUser_.find(userID);
  return it == byUser_.end() ? kNone : it->second;
}

deploymentRecord& RecordStore::setLocked(const std::string& id, deploymentRecord r) {
  if (auto old = records_.find(id); old != records_.end() && old->second.UserID != r.UserID) {
    eraseLocked(id);
  }
  byUser_[r.UserID].insert(id);
  return records_.insert_or_assign(id, std::move(r)).first->second;
}

void RecordStore::eraseLocked(std::string_view id) {
  auto it = records_.find(id);
  if (it == records_.end()) return;
  if (auto u = byUser_.find(it->second.UserID); u != byUser_.end()) {
    if (auto i = u->second.find(id); i != u->second.end()) u->second.erase(i);
    if (u->second.empty()) byUser_.erase(u);
  }
  records_.erase(it);
}

std::uint64_t RecordStore::touchLocked(std::string_view id) {
  if (auto it = savedText_.find(id); it != savedText_.end()) savedText_.erase(it);
  if (!unsaved_.contains(id)) {
    std::optional<deploymentRecord> now;
    if (auto it = records_.find(id); it != records_.end()) now = it->second;
    if (writing_.contains(id)) {
      // The write going carries the record as it stands: readers see that
      // once the write is done, not this change.
      carried_.insert_or_assign(std::string(id), std::move(now));
    } else if (!onDisk_.contains(id)) {
      onDisk_.emplace(std::string(id), std::move(now));
    }
    unsaved_.emplace(id);
  }
  return ++changes_;
}

// ---- writing ----

RecordStore::RecordsSnapshot RecordStore::snapshotLocked() {
  RecordsSnapshot snap;
  snap.pieces.reserve(records_.size());
  for (const auto& [id, r] : records_) {
    auto kept = savedText_.find(id);
    if (kept == savedText_.end()) {
      kept = savedText_.emplace(id, std::make_shared<const std::string>(savedRecordText(r))).first;
    }
    snap.pieces.push_back(kept->second);
  }
  snap.upTo = changes_;
  snap.changed.swap(unsaved_);
  writing_ = snap.changed;
  return snap;
}

Status RecordStore::writeRecords(const RecordsSnapshot& snap) {
  if (Status s = fs().makeDirs(dataDir(), package::kDataDirMode); !s.ok()) return s;
  std::vector<const std::string*> pieces;
  pieces.reserve(snap.pieces.size());
  for (const auto& p : snap.pieces) pieces.push_back(p.get());
  std::string text;
  try {
    text = joinSavedRecordTexts(pieces);
  } catch (const std::exception& e) {
    return Status::Error(std::string("encode deployment records: ") + e.what());
  }
  if (Status s = fs().writeFileAtomic(recordsPath(*this), text, package::kDataFileMode); !s.ok()) {
    if (!failing_) logLine("save deployment records: " + publicError(s));
    failing_ = true;
    return s;
  }
  if (failing_) logLine("deployment records saved again");
  failing_ = false;
  return Status::OK();
}

Status RecordStore::commitLocked(std::uint64_t seq) {
  while (resolved_ < seq) {
    if (committing_) {
      committed_.wait(mu_);
      continue;
    }
    committing_ = true;
    RecordsSnapshot snap = snapshotLocked();
    mu_.unlock();
    Status written = writeRecords(snap);
    mu_.lock();
    resolveLocked(snap, written);
    committing_ = false;
    committed_.notifyAll();
  }
  return lastWrite_;
}

void RecordStore::resolveLocked(RecordsSnapshot& snap, const Status& written) {
  resolved_ = snap.upTo;
  lastWrite_ = written;
  writing_.clear();
  if (written.ok()) {
    for (const std::string& id : snap.changed) {
      if (auto c = carried_.find(id); c != carried_.end()) {
        onDisk_.insert_or_assign(id, std::move(c->second));
      } else if (auto d = onDisk_.find(id); d != onDisk_.end()) {
        onDisk_.erase(d);
      }
      if (auto a = apiText_.find(id); a != apiText_.end()) apiText_.erase(a);
    }
    carried_.clear();
  } else {
    // The file still holds what it held: what readers see stays, and the
    // records go to the next write again.
    carried_.clear();
    unsaved_.insert(snap.changed.begin(), snap.changed.end());
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    PendingAction& a = *it->second;
    if (a.seq > snap.upTo) {
      ++it;
      continue;
    }
    a.decided = true;
    a.result = written;
    if (!written.ok()) {
      // Nothing else changed the record since (its changes wait for the
      // decision), so the record before is what memory goes back to.
      touchLocked(it->first);
      if (a.before) {
        setLocked(it->first, *a.before);
      } else {
        eraseLocked(it->first);
      }
    }
    it = pending_.erase(it);
  }
}

void RecordStore::commitInBackground() {
  std::shared_ptr<TaskRunner> tasks = tasks_.lock();
  {
    MutexLock lock(mu_);
    if (tasks && backgroundCommit_) return;  // the one started carries this change
    if (tasks) backgroundCommit_ = true;
  }
  if (tasks && tasks->start("save records", [this] {
                      MutexLock lock(mu_);
                      backgroundCommit_ = false;
                      commitLocked(changes_).ignore();
                    }).ok()) {
    return;
  }
  MutexLock lock(mu_);
  if (tasks) backgroundCommit_ = false;
  commitLocked(changes_).ignore();
}

Status RecordStore::save() {
  MutexLock lock(mu_);
  // A save writes the file even when nothing changed since the last.
  return commitLocked(++changes_);
}

// ---- actions' changes ----

void RecordStore::waitDecidedLocked(std::string_view id) {
  while (pending_.contains(id)) committed_.wait(mu_);
}

std::shared_ptr<RecordStore::PendingAction> RecordStore::holdLocked(
    std::string_view id, std::uint64_t seq, std::optional<deploymentRecord> before) {
  auto action = std::make_shared<PendingAction>();
  action->seq = seq;
  action->before = std::move(before);
  pending_.insert_or_assign(std::string(id), action);
  return action;
}

ChangeOutcome RecordStore::decideLocked(std::string_view id,
                                        const std::shared_ptr<PendingAction>& action) {
  commitLocked(action->seq).ignore();
  std::optional<deploymentRecord> now;
  if (auto it = records_.find(id); it != records_.end()) now = it->second;
  if (!action->result.ok()) {
    return ChangeOutcome{ChangeOutcome::Kind::kSaveFailed, std::move(now), action->result};
  }
  return ChangeOutcome{ChangeOutcome::Kind::kApplied, std::move(now), {}};
}

}  // namespace loomcore

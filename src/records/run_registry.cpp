// The record store's run registry: the cancel function of each active run
// and the attempt it is for, the run in progress, the host job it follows
// (noted in its record too, so that a restart can cancel it) and the count
// of runs ended that a cancel waits on. Members of RecordStore under its
// one lock (the run-end count under a small lock of its own, taken alone).
// Safe from any thread.
#include <chrono>
#include <string>

#include "records/store.h"

namespace loomcore {

void RecordStore::beginRun(const std::string& id, const Timestamp& attempt,
                           std::function<void()> cancel) {
  MutexLock lock(mu_);
  active_[id] = ActiveRun{attempt, std::move(cancel)};
  currentID_ = id;
  currentStartedAt_ = attempt;
  currentJob_.clear();
  currentJobPath_.clear();
}

void RecordStore::endRun(const std::string& id) {
  {
    MutexLock lock(mu_);
    active_.erase(id);
    if (currentID_ == id) {
      currentID_.clear();
      currentStartedAt_ = Timestamp{};
      currentJob_.clear();
      currentJobPath_.clear();
    }
  }
  MutexLock ended(endMu_);
  ++runsEnded_;
  endCv_.notifyAll();
}

bool RecordStore::waitRunEnded(std::string_view id, const Timestamp& attempt,
                               std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock ended(endMu_);
  for (;;) {
    // The count is read before the look, so an end between the two wakes
    // the wait below at once.
    const std::uint64_t seen = runsEnded_;
    ended.unlock();
    if (!runOf(id, attempt).cancel) return true;
    ended.lock();
    while (runsEnded_ == seen && endCv_.waitUntil(endMu_, deadline)) {
    }
    if (runsEnded_ == seen) {
      ended.unlock();
      return !runOf(id, attempt).cancel;
    }
  }
}

void RecordStore::followJob(std::string_view path, std::string_view jobID) {
  const Timestamp now = nowUTC(*this);
  MutexLock lock(mu_);
  currentJob_ = jobID;
  currentJobPath_ = path;
  waitDecidedLocked(currentID_);
  auto it = records_.find(currentID_);
  if (jobID.empty() || it == records_.end() || !(it->second.StartedAt == currentStartedAt_)) {
    return;
  }
  const std::uint64_t seq = touchLocked(it->first);
  it->second.Job = StartedJob{std::string(jobID), std::string(path), now};
  commitLocked(seq).ignore();
}

void RecordStore::jobEnded() {
  MutexLock lock(mu_);
  waitDecidedLocked(currentID_);
  auto it = records_.find(currentID_);
  if (it == records_.end() || !it->second.Job.held()) return;
  const std::uint64_t seq = touchLocked(it->first);
  it->second.Job = StartedJob{};
  commitLocked(seq).ignore();
}

void RecordStore::forgetJob() {
  MutexLock lock(mu_);
  currentJob_.clear();
  currentJobPath_.clear();
}

RunHandle RecordStore::runOf(std::string_view id, const Timestamp& attempt) const {
  RunHandle h;
  MutexLock lock(mu_);
  if (auto it = active_.find(id); it != active_.end() && it->second.attempt == attempt) {
    h.cancel = it->second.cancel;
  }
  if (currentID_ == id && currentStartedAt_ == attempt) {
    h.jobID = currentJob_;
    h.jobPath = currentJobPath_;
  }
  return h;
}

std::pair<std::string, Timestamp> RecordStore::currentRun() const {
  MutexLock lock(mu_);
  return {currentID_, currentStartedAt_};
}

RunState RecordStore::snapshot() const {
  RunState s;
  MutexLock lock(mu_);
  s.currentID = currentID_;
  s.currentStartedAt = currentStartedAt_;
  s.currentJob = currentJob_;
  s.currentJobPath = currentJobPath_;
  for (const auto& [id, a] : active_) s.activeIDs.push_back(id);
  return s;
}

}  // namespace loomcore

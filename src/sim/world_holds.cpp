// World: holds - placing and releasing them, waiting until one has stopped
// something, and deferring an answer while a hold is in place. Public
// functions take World::mu_; the *Locked ones and whileHeld expect it held.
#include "sim/world.h"

namespace loomcore::sim {

HoldID World::hold(Hold h) {
  MutexLock lock(mu_);
  HoldID id = holds_.add(std::move(h));
  changed_.notifyAll();
  return id;
}

bool World::release(HoldID id) {
  MutexLock lock(mu_);
  const auto now = SteadyClock::now();
  // What reached the hold unobserved is stopped there first, then let go.
  observeAllLocked(now);
  bool found = holds_.remove(id);
  recheckHeldLocked(now);
  changed_.notifyAll();
  return found;
}

void World::releaseAll() {
  MutexLock lock(mu_);
  const auto now = SteadyClock::now();
  observeAllLocked(now);
  holds_.clear();
  recheckHeldLocked(now);
  changed_.notifyAll();
}

bool World::waitHeld(HoldID id, std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    const auto now = SteadyClock::now();
    auto next = observeAllLocked(now);
    if (holds_.met(id)) return true;
    if (!holds_.exists(id) || now >= deadline) return false;
    // Wake when a job or start reaches its next phase, or on any request.
    changed_.waitUntil(mu_, next && *next < deadline ? *next : deadline);
  }
}

std::vector<HoldInfo> World::holds() const {
  MutexLock lock(mu_);
  return holds_.list();
}

void World::noteHeldLocked(HoldID id) {
  if (holds_.met(id)) return;
  holds_.markMet(id);
  changed_.notifyAll();
}

Answer World::whileHeld(HoldID id, std::function<Answer()> then) {
  noteHeldLocked(id);
  Answer a;
  a.delay = kHoldRecheck;
  a.later = [this, id, then = std::move(then)]() {
    {
      MutexLock lock(mu_);
      if (holds_.exists(id)) return whileHeld(id, then);
    }
    return then();
  };
  return a;
}

std::optional<SteadyClock::time_point> World::observeAllLocked(SteadyClock::time_point now) {
  std::optional<SteadyClock::time_point> next;
  auto consider = [&](std::optional<SteadyClock::time_point> t) {
    if (t && *t > now && (!next || *t < *next)) next = t;
  };
  for (auto& [id, job] : jobs_) {
    if (job.ended) continue;
    advanceLocked(job, now);
    if (!job.ended) consider(job.course.nextEvent());
  }
  for (auto& [user, list] : users_) {
    for (auto& d : list) {
      for (auto& [id, s] : d.deployed) {
        if (!s.running) continue;
        startPointLocked(user, d.info.serialNumber, s, now);
        consider(s.start.nextEvent());
      }
    }
  }
  return next;
}

void World::recheckHeldLocked(SteadyClock::time_point now) {
  // Lambdas name the map entries, not structured bindings: clang 14 cannot
  // capture a binding.
  for (auto& entry : jobs_) {
    auto& job = entry.second;
    if (job.ended) continue;
    job.course.recheck(now, [&](const std::string& phase) {
      mu_.assertHeld();  // called within this scope
      return holds_.job(job.userID, job.serial, phase);
    });
  }
  for (auto& entry : users_) {
    const std::string& user = entry.first;
    for (auto& d : entry.second) {
      for (auto& [id, s] : d.deployed) {
        s.start.recheck(now, [&](const std::string& stage) {
          mu_.assertHeld();
          return holds_.service(user, d.info.serialNumber, stage);
        });
      }
    }
  }
}

}  // namespace loomcore::sim

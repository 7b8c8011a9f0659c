// The watch of ready models: the loop, the checks and what they write.
#include "pipeline/watcher.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

#include "core/log.h"

#include "host/devices.h"
#include "pipeline/readiness.h"
#include "pipeline/runner.h"
#include "records/store.h"

namespace loomcore {

ModelWatcher::ModelWatcher(PipelineEnv& env)
    : env_(env), ctx_(Context::WithCancel(Context::Background())) {
  Status started = env_.tasks->start("model watch", [this] {
    while (ctx_->err().ok()) {
      const auto began = std::chrono::steady_clock::now();
      round();
      const auto next = began + env_.timings.watchInterval;
      if (!ctx_->sleepFor(next - std::chrono::steady_clock::now()).ok()) break;
    }
    MutexLock lock(mu_);
    loopEnded_ = true;
    cv_.notifyAll();
  });
  if (!started.ok()) {
    logLine("model watch: " + started.message());
    MutexLock lock(mu_);
    loopEnded_ = true;
  }
}

ModelWatcher::~ModelWatcher() {
  ctx_->cancel();
  MutexLock lock(mu_);
  while (!loopEnded_ || !out_.empty()) cv_.wait(mu_);
}

void ModelWatcher::round() {
  // A record with an action on its way is that action's to settle.
  const std::vector<deploymentRecord> ready = env_.store->readyRecords();
  {
    std::map<std::string, Timestamp, std::less<>> attempts;
    for (const deploymentRecord& r : ready) attempts.emplace(r.ID, r.StartedAt);
    MutexLock lock(mu_);
    // The watch stops for records that left "succeeded".
    for (auto it = misses_.begin(); it != misses_.end();) {
      const auto a = attempts.find(it->first);
      const bool kept = a != attempts.end() && a->second == it->second.first;
      it = kept ? std::next(it) : misses_.erase(it);
    }
  }
  // The checks are spread over the period, so that a store of a thousand
  // ready records (all of whose devices a power cut takes off at once)
  // never makes a thousand checks and changes at one moment; each check
  // still goes on its own task and waits for no other.
  const auto gap = env_.timings.watchInterval / std::max<std::size_t>(1, ready.size());
  for (const deploymentRecord& r : ready) {
    if (!ctx_->err().ok()) return;
    {
      MutexLock lock(mu_);
      if (!out_.insert(r.ID).second) continue;  // the last check is still out
      Status s = env_.tasks->start("watch " + r.ID, [this, r] {
        check(r);
        checkEnded(r.ID);
      });
      if (!s.ok()) out_.erase(r.ID);
    }
    if (gap.count() > 0 && !ctx_->sleepFor(gap).ok()) return;
  }
}

void ModelWatcher::checkEnded(const std::string& id) {
  MutexLock lock(mu_);
  out_.erase(id);
  cv_.notifyAll();
}

void ModelWatcher::check(const deploymentRecord& r) {
  const auto limit = env_.timings.watchProbeLimit;
  std::string apiURL = r.APIURL;
  ContextPtr ctx = Context::WithTimeout(ctx_, limit);
  auto devices = fetchDevices(*env_.client, ctx, r.UserID);
  ctx->cancel();
  if (!ctx_->err().ok()) return;
  if (devices.ok()) {
    const auto device = std::find_if(devices->begin(), devices->end(), [&](const hostDevice& d) {
      return d.SerialNumber == r.SerialNumber;
    });
    if (device == devices->end()) {
      missed(r, "the device is not in the device list");
      return;
    }
    if (!device->Online) {
      missed(r, "the device is offline");
      return;
    }
    // The model is looked for where the device is now.
    apiURL = modelAPIBase(device->IP, env_.profile.APIPort) + "/v1";
  }
  // Without the device list (the host did not answer) the model is still
  // looked for where the record says it is.
  const std::string base = apiURL.ends_with("/v1") ? apiURL.substr(0, apiURL.size() - 3) : apiURL;
  ContextPtr probe = Context::WithTimeout(ctx_, limit);
  const bool listed = modelListed(probe, base, env_.profile.ServedName, limit);
  probe->cancel();
  if (!ctx_->err().ok()) return;
  if (listed) {
    answered(r, apiURL);
  } else {
    missed(r, "the model API at " + apiURL + " did not answer its model list");
  }
}

void ModelWatcher::answered(const deploymentRecord& r, const std::string& apiURL) {
  {
    MutexLock lock(mu_);
    misses_.erase(r.ID);
  }
  if (r.Accessible && r.APIURL == apiURL) return;
  const Timestamp now = nowUTC(*env_.store);
  const ChangeOutcome out = env_.store->changeInBackground(
      r.ID, RecordPremise::attemptOf(r, {kStatusSucceeded}).unclaimed(), [&](deploymentRecord& x) {
        x.Accessible = true;
        x.APIURL = apiURL;
        x.Message = kReadyMessage;
        addRecordLog(x, kReadyMessage, now);
      });
  if (!out.applied()) return;
  if (r.APIURL != apiURL) {
    logRecordEvent(*out.record, "the device's address changed; model API now " + apiURL);
  }
  if (!r.Accessible) logRecordEvent(*out.record, "model API reachable again at " + apiURL);
}

void ModelWatcher::missed(const deploymentRecord& r, const std::string& why) {
  int misses = 0;
  {
    MutexLock lock(mu_);
    auto& entry = misses_[r.ID];
    if (!(entry.first == r.StartedAt)) entry = {r.StartedAt, 0};
    misses = ++entry.second;
  }
  if (misses < kWatchMissesToFail || !r.Accessible) return;
  const Timestamp now = nowUTC(*env_.store);
  const ChangeOutcome out = env_.store->changeInBackground(
      r.ID, RecordPremise::attemptOf(r, {kStatusSucceeded}).unclaimed(), [&](deploymentRecord& x) {
        x.Accessible = false;
        x.Message = kModelUnreachable;
        addRecordLog(x, kModelUnreachable, now);
      });
  if (out.applied()) logRecordEvent(*out.record, "model API unreachable: " + why);
}

}  // namespace loomcore

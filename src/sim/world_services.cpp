// World: deployed services and their start, and the streamed model-file
// upload. Endpoint functions run with World::mu_ held; the public entry
// points take it themselves.
#include <algorithm>

#include "sim/body_fields.h"
#include "sim/compose_check.h"
#include "sim/world.h"

namespace loomcore::sim {

using nlohmann::json;

namespace {

// The index is shared: it is the segment number in a service's start, StartPoint::stage,
// Deployed::failAt and the position in kMessages. Index 3, one past the end, stands for a start
// that is complete. A change of order or number has to be made in all of these places.
constexpr const char* kStages[] = {"starting", "loading-weights", "health-check"};

}  // namespace

// ---- services ----

World::StartPoint World::startPointLocked(const std::string& userID, const std::string& serial,
                                          Deployed& s, SteadyClock::time_point now) {
  // Brings the start up to `now` and then applies a planned failure, so a call can change
  // s.running and s.failed. Callers must look at those two after the call before they use the
  // returned point.
  Timeline::Position p = s.start.advance(now, [&](const std::string& stage) {
    mu_.assertHeld();  // called within this scope
    return holds_.service(userID, serial, stage);
  });
  if (s.start.heldBy() != 0) noteHeldLocked(s.start.heldBy());
  StartPoint out;
  // A negative failAt means that no failure is planned. With failAt 1 the service fails as soon as
  // loading-weights begins. The comparison is >= because a late call may find the start several
  // stages further on.
  if (s.failAt >= 0 && !s.failed && static_cast<int>(p.segment) >= s.failAt) {
    s.failed = true;
    s.running = false;
  }
  // A finished start returns the StartPoint with its defaults, and callers take a stage of 3 or
  // more as running.
  if (p.segment >= s.start.size()) return out;
  const double length = s.start.segment(p.segment).seconds;
  const double total = s.start.total();
  out.stage = static_cast<int>(p.segment);
  // Percentages are cut to whole numbers. With three stages of 10 s and 25 s elapsed, the stage is
  // 2, phaseProgress 50 and progress 83. A length of 0 gives 0 instead of a division by zero.
  out.phaseProgress = length > 0 ? static_cast<int>(p.into * 100 / length) : 0;
  out.progress = total > 0 ? static_cast<int>(p.elapsed * 100 / total) : 0;
  return out;
}

// Like the platform, the deploy request is answered once the service is up;
// until then the answer defers itself to the next moment the start moves on.
Answer World::deployAnswerLocked(const std::string& userID, const std::string& serial,
                                 const std::string& serviceID, std::uint64_t generation) {
  DeviceState* dev = findDeviceLocked(userID, serial);
  // Without a device there is no map to take an iterator from, so an empty one fills the place.
  // The next condition tests dev first and does not compare it.
  auto it = dev == nullptr ? decltype(dev->deployed)::iterator{} : dev->deployed.find(serviceID);
  // The generation tells this deployment from a later one under the same id. If generation 4 is
  // waiting and an overwriting deploy creates 5, the answer for 4 says that its service stopped,
  // rather than reporting on the new one.
  if (dev == nullptr || it == dev->deployed.end() || it->second.generation != generation) {
    return errorAnswer(500, "service " + serviceID + " stopped before it started");
  }
  const auto now = SteadyClock::now();
  Deployed& s = it->second;
  const int stage = s.running ? startPointLocked(userID, serial, s, now).stage : -1;
  // Tested before s.running, because a failure clears that flag too. In the other order the caller
  // would get the general 500 instead of the fault's own status and body.
  if (s.failed) {
    Answer failed;
    failed.status = s.failStatus;
    failed.body = s.failBody;
    return failed;
  }
  if (!s.running) return errorAnswer(500, "service " + serviceID + " stopped before it started");
  if (stage >= 3) {
    return jsonAnswer(200, json{{"serviceId", serviceID}, {"status", "running"}});
  }
  Answer a;
  auto next = s.start.nextEvent();
  // Rounded up so that the recheck does not come just before the event: 2.3 ms becomes 3 ms. The
  // minimum of 1 ms keeps an event that is due now from causing a recheck without any pause. If no
  // next moment is known, the answer looks again after kHoldRecheck.
  a.delay = next ? std::max(std::chrono::milliseconds(1),
                            std::chrono::ceil<std::chrono::milliseconds>(*next - now))
                 : kHoldRecheck;
  // Captures names and the generation, not a pointer to the device or service, since either may be
  // gone when this runs. It takes mu_ itself and so must be called without the lock.
  a.later = [this, userID, serial, serviceID, generation] {
    MutexLock lock(mu_);
    return deployAnswerLocked(userID, serial, serviceID, generation);
  };
  return a;
}

// Checks run from the request's own form to the device's state, and nothing on the device changes
// until all have passed. Then the service replaces any earlier one of the same id, and the answer
// is given at once or deferred by deployAnswerLocked.
Answer World::deploy(const std::string& userID, DeviceState& d, const json& body,
                     const std::optional<Fault>& fault) {
  auto id = needString(body, "serviceId");
  if (!id.ok()) return errorAnswer(400, id.status().message());
  if (!isSafeName(*id)) return errorAnswer(400, "invalid serviceId");
  auto compose = needString(body, "compose");
  if (!compose.ok()) return errorAnswer(400, compose.status().message());
  auto force = needBool(body, "forceRecreate");
  if (!force.ok()) return errorAnswer(400, force.status().message());
  auto overwrite = needBool(body, "dirOverWrite");
  if (!overwrite.ok()) return errorAnswer(400, overwrite.status().message());
  auto facts = readCompose(*compose);
  if (!facts.ok()) return errorAnswer(400, facts.status().message());
  const std::string image = facts->image;
  if (settings_.deployRequiresLoadedImage && d.images.find(image) == d.images.end()) {
    return errorAnswer(409, "image " + image + " is not loaded on the device");
  }
  // A file not rendered for this device never starts, so its model API is
  // never ready.
  RenderedFacts rendered;
  if (settings_.deployChecksRendering) {
    DeviceFolders folders;
    // The known roots are those the device reported plus one for each stored file's namespace, so
    // a compose file can refer to folders that uploads have created.
    folders.artifactRoots = d.reportedRoots;
    for (const auto& f : d.files)
      folders.artifactRoots.insert(settings_.deviceArtifactRoot + "/" + f.nameSpace);
    if (auto w = d.warmCaches.find(*id); w != d.warmCaches.end())
      folders.warmCacheFingerprint = w->second;
    auto checked = checkRendered(*facts, *id, folders);
    if (!checked.ok()) return errorAnswer(400, checked.status().message());
    rendered = *checked;
  } else {
    // Without the check just the model directory is taken from the compose file; the cache root
    // and context length keep their defaults.
    rendered.modelDirectory = facts->modelDirectory.value_or("");
  }
  // A failed or stopped service still occupies its id, so deploying it again needs dirOverWrite or
  // a serviceDelete first.
  if (d.deployed.count(*id) != 0 && !*overwrite) {
    return errorAnswer(409, "service directory already exists: " + *id);
  }
  Deployed s;
  if (fault && fault->kind == Fault::Kind::kDeployFailsAt) {
    auto stage = std::find(std::begin(kStages), std::end(kStages), fault->stage);
    if (stage == std::end(kStages) && fault->stage != "running") {
      return errorAnswer(500, "the simulator's fault names no start stage: " + fault->stage);
    }
    // "running" is not in kStages, so find returns the end and failAt becomes 3: the service fails
    // at the moment its start would be complete. "health-check" gives 2.
    s.failAt = static_cast<int>(stage - std::begin(kStages));
    s.failStatus = fault->status;
    s.failBody = fault->body;
  }
  s.id = *id;
  s.compose = *compose;
  s.image = image;
  s.modelDirectory = rendered.modelDirectory;
  s.cacheRoot = rendered.cacheRoot;
  s.contextLength = rendered.contextLength;
  s.servedModelID = facts->servedModelID.value_or(settings_.servedModelID);
  const double stage = std::chrono::duration<double>(settings_.serviceStageDuration).count();
  s.start =
      Timeline({{kStages[0], stage}, {kStages[1], stage}, {kStages[2], stage}}, SteadyClock::now());
  s.generation = nextGeneration_++;
  // Copied because the next line moves s away.
  const std::uint64_t generation = s.generation;
  // The whole entry is replaced, so nothing of an earlier start or failure under this id carries
  // over.
  d.deployed[*id] = std::move(s);
  if (modelAPI_ != nullptr) {
    Status st = modelAPI_->listen(d.info.ip);
    if (!st.ok()) {
      // The entry stays in the map as a stopped service, which is what serviceProgress reports
      // from then on.
      d.deployed[*id].running = false;
      return errorAnswer(500, "service started but its port cannot listen: " + st.message());
    }
  }
  // A service with a planned failure takes the waiting path even if deploys do not wait, since
  // that is how the fault's status and body reach the caller.
  if (!settings_.deployWaitsForStart && d.deployed[*id].failAt < 0) {
    return jsonAnswer(200, json{{"serviceId", *id}, {"status", "starting"}});
  }
  return deployAnswerLocked(userID, d.info.serialNumber, *id, generation);
}

Answer World::serviceProgress(const std::string& userID, DeviceState& d,
                              const std::string& serviceID) {
  auto it = d.deployed.find(serviceID);
  if (it == d.deployed.end()) return errorAnswer(404, "service not found: " + serviceID);
  Deployed& s = it->second;
  // Advancing first brings out a failure that has come due since the last request, so the tests
  // below see it. Failed is tested before stopped because a failed service is not running either.
  if (s.running) startPointLocked(userID, d.info.serialNumber, s, SteadyClock::now());
  if (s.failed) {
    return jsonAnswer(200, json{{"serviceId", serviceID},
                                {"stage", "failed"},
                                {"status", "failed"},
                                {"message", "service failed to start"},
                                {"progress", 0},
                                {"phaseProgress", 0},
                                {"estimated", false}});
  }
  if (!s.running) {
    return jsonAnswer(200, json{{"serviceId", serviceID},
                                {"stage", "stopped"},
                                {"status", "stopped"},
                                {"message", "service is stopped"},
                                {"progress", 0},
                                {"phaseProgress", 0},
                                {"estimated", false}});
  }
  StartPoint p = startPointLocked(userID, d.info.serialNumber, s, SteadyClock::now());
  if (p.stage >= 3) {
    return jsonAnswer(200, json{{"serviceId", serviceID},
                                {"stage", "running"},
                                {"status", "running"},
                                {"message", "service is running"},
                                {"progress", 100},
                                {"phaseProgress", 100},
                                {"estimated", false}});
  }
  // Indexed like kStages. The return above leaves stages 0 to 2 for this point.
  static constexpr const char* kMessages[] = {"starting container", "loading model weights",
                                              "waiting for the health check"};
  return jsonAnswer(200, json{{"serviceId", serviceID},
                              {"stage", kStages[p.stage]},
                              {"status", "starting"},
                              {"message", kMessages[p.stage]},
                              {"progress", p.progress},
                              {"phaseProgress", p.phaseProgress},
                              {"estimated", true}});
}

// A service can be known from a deploy here, from the services the device reports, or from both;
// it is removed wherever it is found, and one hit is enough for a success. A deploy answer still
// waiting for it then finds no entry and turns into a 500.
Answer World::serviceDelete(DeviceState& d, const std::string& serviceID) {
  bool found = d.deployed.erase(serviceID) > 0;
  if (d.info.services.is_object() && d.info.services.contains(serviceID)) {
    d.info.services.erase(serviceID);
    found = true;
  }
  if (!found) return errorAnswer(404, "service directory not found: " + serviceID);
  return jsonAnswer(200, json{{"serviceId", serviceID}, {"deleted", true}});
}

// Not const, because looking at a running service also moves its start on.
std::optional<ServiceState> World::service(const std::string& userID, const std::string& serial,
                                           const std::string& serviceID) {
  MutexLock lock(mu_);
  DeviceState* d = findDeviceLocked(userID, serial);
  if (d == nullptr) return std::nullopt;
  auto it = d->deployed.find(serviceID);
  if (it == d->deployed.end()) return std::nullopt;
  ServiceState out;
  out.serviceID = it->second.id;
  out.compose = it->second.compose;
  out.image = it->second.image;
  out.running = it->second.running;
  out.modelDirectory = it->second.modelDirectory;
  out.cacheRoot = it->second.cacheRoot;
  out.contextLength = it->second.contextLength;
  out.servedModelID = it->second.servedModelID;
  StartPoint p;
  if (out.running) p = startPointLocked(userID, serial, it->second, SteadyClock::now());
  // Read again because startPointLocked may just have failed the service, which clears the flag
  // copied above.
  out.running = it->second.running;
  if (it->second.failed) {
    out.stage = "failed";
  } else if (!out.running) {
    out.stage = "stopped";
  } else {
    // p was filled because the service is running, and a stage below 3 is a valid index into
    // kStages.
    out.stage = p.stage >= 3 ? "running" : kStages[p.stage];
  }
  return out;
}

// ---- upload ----

World::UploadAdmission World::admitUpload(const Call& call, const std::string& contentType) {
  RouteMatch m = matchRoute(call.method, call.target);
  MutexLock lock(mu_);
  UploadAdmission adm;
  // Logged before any check, so refused requests show up in the log as well. The index links this
  // admission to its entry until finishUpload.
  adm.logIndex = logLocked(call, m);
  adm.userID = call.userID;
  adm.serial = m.serial;
  // Returns a copy of adm, so flags such as early must be set before the call. Only a real reply
  // is noted as answered, since hanging or cutting the connection sends none.
  auto refuse = [&](Answer a) {
    mu_.assertHeld();  // called within this scope
    if (a.mode == Answer::Mode::kReply) noteAnsweredLocked(adm.logIndex, a.status);
    a.logIndex = adm.logIndex;
    adm.refuse = std::move(a);
    return adm;
  };
  // Comes before takeFaultLocked, so a request without a user takes no fault.
  if (call.userID.empty()) return refuse(errorAnswer(401, "X-TW-User-ID header is required"));
  // Faults come before the device checks, so one can take effect even for a device that is unknown
  // or offline. Some kinds end the upload here; the others mark the admission and let it go on.
  if (auto f = takeFaultLocked({Endpoint::kUpload, call.userID, m.serial, ""})) {
    Answer a;
    switch (f->kind) {
      case Fault::Kind::kStatus:
        a.status = f->status;
        a.body = f->body;
        return refuse(a);
      case Fault::Kind::kHang:
        a.mode = Answer::Mode::kHang;
        return refuse(a);
      case Fault::Kind::kCut:
        a.mode = Answer::Mode::kCut;
        return refuse(a);
      case Fault::Kind::kRefuseEarly:
        a.status = f->status;
        a.body = f->body;
        // Gives the same answer as kStatus; this flag is the difference.
        adm.early = true;
        return refuse(a);
      case Fault::Kind::kSlow:
        adm.delay = f->delay;
        break;
      case Fault::Kind::kThrottle:
        adm.bytesPerSecond = f->bytesPerSecond;
        break;
      case Fault::Kind::kCutAfter:
        // Takes effect in finishUpload, after the body has been handled.
        adm.cutAfter = true;
        break;
      default:
        break;
    }
  }
  // A speed set by a throttle fault wins over the configured one; 0 means that none was set.
  if (adm.bytesPerSecond == 0) adm.bytesPerSecond = settings_.uploadBytesPerSecond;
  const DeviceState* d = findDeviceLocked(call.userID, m.serial);
  if (d == nullptr) return refuse(errorAnswer(404, "device not found: " + m.serial));
  if (!d->info.online) return refuse(errorAnswer(503, "device is offline: " + m.serial));
  auto boundary = multipartBoundary(contentType);
  if (!boundary.ok()) return refuse(errorAnswer(400, boundary.status().message()));
  adm.boundary = *boundary;
  return adm;
}

// Gives the byte position at which a hold stops this upload, or nullopt without one. With a hold
// at 1,000,000, a call at 400,000 bytes returns that position and notes nothing; from 1,000,000 on
// the hold is also noted as reached.
std::optional<std::uint64_t> World::uploadStall(const UploadAdmission& adm, std::uint64_t bytes) {
  MutexLock lock(mu_);
  auto h = holds_.upload(adm.userID, adm.serial);
  if (!h) return std::nullopt;
  if (bytes >= h->second) noteHeldLocked(h->first);
  return h->second;
}

// Checks the finished body, stores the file on the device and builds the answer. Whatever the
// outcome, one UploadRecord is added, with either an error or the verified file.
Answer World::finishUpload(const UploadAdmission& adm, UploadCheck& check,
                           const Status& bodyStatus) {
  MutexLock lock(mu_);
  Answer a;
  UploadRecord rec;
  rec.userID = adm.userID;
  rec.serial = adm.serial;
  // The entry may be gone if the log was cleared while the body was arriving.
  if (ReceivedRequest* entry = logEntryLocked(adm.logIndex)) {
    entry->uploadFields = check.fields();
    entry->uploadFileName = check.fileName();
    entry->uploadBytes = check.fileBytes();
  }
  if (!bodyStatus.ok()) {
    rec.error = "malformed multipart body: " + bodyStatus.message();
    a = errorAnswer(400, rec.error);
  } else {
    // The callback tells whether a digest and size belong to a file the simulator made itself.
    // Such a file is all zeros and cannot hash to its digest, so the pair recorded by a download
    // job or writeDriveFile stands in for the match.
    auto file = check.finish([this](const std::string& sha, std::uint64_t size) {
      mu_.assertHeld();  // check.finish calls it at once
      return synthetic_.count({sha, size}) > 0;
    });
    if (!file.ok()) {
      rec.error = file.status().message();
      a = errorAnswer(400, rec.error);
    } else {
      rec.file = *file;
      // Looked up again because the lock was free while the body came in and the device may have
      // been removed since admission.
      DeviceState* d = findDeviceLocked(adm.userID, adm.serial);
      if (d == nullptr) {
        rec.error = "device not found: " + adm.serial;
        a = errorAnswer(404, rec.error);
      } else {
        // The old version is dropped only now, after the new file has passed its checks, so a
        // failed upload leaves it in place.
        std::erase_if(d->files, [&](const StoredFile& f) {
          return f.nameSpace == file->nameSpace && f.role == file->role && f.name == file->name;
        });
        d->files.push_back(*file);
        rec.verified = true;
        a = jsonAnswer(200, json{{"name", file->name},
                                 {"size", file->size},
                                 {"sha256", file->sha256},
                                 {"verified", true}});
      }
    }
  }
  uploads_.push_back(std::move(rec));
  a.delay = adm.delay;
  a.logIndex = adm.logIndex;
  // The outcome above stands: the file is stored and the record kept even though the answer is
  // cut. That is the case of a client that cannot tell whether its upload succeeded.
  if (adm.cutAfter) return cutWhenAnswered(std::move(a));
  noteAnsweredLocked(adm.logIndex, a.status);
  return a;
}

}  // namespace loomcore::sim

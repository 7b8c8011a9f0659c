// World: state, the request log, routing and the device endpoints that answer
// from state alone. Scenario control and observation are in
// world_scenario.cpp, holds in world_holds.cpp, jobs in world_jobs.cpp,
// services and uploads in world_services.cpp, the model API in
// model_api.cpp. Public methods take mu_; the *Locked helpers and endpoint
// functions expect it held.
#include "sim/world.h"

#include <algorithm>
#include <random>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sim/body_fields.h"

namespace loomcore::sim {

using nlohmann::json;

Answer jsonAnswer(int status, const json& body) {
  Answer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

Answer errorAnswer(int status, const std::string& message) {
  return jsonAnswer(status, json{{"error", message}});
}

// Covers deferred answers by wrapping `later` again, so however many deferrals follow one another,
// the cut lands on the final answer. Only kReply is turned into kCut; an answer that hangs keeps
// hanging. The work behind the answer is still done, since only the mode changes.
Answer cutWhenAnswered(Answer a) {
  if (a.later) {
    a.later = [inner = std::move(a.later)] { return cutWhenAnswered(inner()); };
  } else if (a.mode == Answer::Mode::kReply) {
    a.mode = Answer::Mode::kCut;
  }
  return a;
}

// baseImages_ is copied from the member settings_, not from the parameter, which has been moved
// from by then. This relies on settings_ being declared before baseImages_ in the class.
World::World(Settings settings, std::string driveRoot)
    : settings_(std::move(settings)),
      driveRoot_(std::move(driveRoot)),
      baseImages_(settings_.baseImages),
      randomState_(std::random_device{}()) {}

void World::setModelAPIControl(ModelAPIControl* control) {
  MutexLock lock(mu_);
  modelAPI_ = control;
}

// ---- helpers ----

std::size_t World::logLocked(const Call& call, const RouteMatch& route) {
  ReceivedRequest r;
  r.endpoint = route.endpoint;
  r.method = call.method;
  r.path = route.path;
  r.query = route.rawQuery;
  r.userID = call.userID;
  r.serial = route.serial;
  r.body = call.body;
  r.headers = call.headers;
  // Numbers run on from logFirst_: with logFirst_ 4 and three entries logged, the new one gets 7.
  // It must be computed before the push_back, which changes the size.
  r.seq = logFirst_ + log_.size();
  r.receivedAt = std::chrono::system_clock::now();
  log_.push_back(std::move(r));
  changed_.notifyAll();
  return static_cast<std::size_t>(log_.back().seq);
}

// The pointer is into log_, so it is good only until the log next grows or is cleared.
ReceivedRequest* World::logEntryLocked(std::size_t seq) {
  // The first test keeps the unsigned subtraction from wrapping. With logFirst_ 4 and three
  // entries, 4 to 6 are found and 6 maps to index 2; 3 and 7 give null, as does the SIZE_MAX of an
  // answer that was never given a number.
  if (seq < logFirst_ || seq - logFirst_ >= log_.size()) return nullptr;
  return &log_[seq - logFirst_];
}

void World::noteAnsweredLocked(std::size_t seq, int status) {
  if (ReceivedRequest* r = logEntryLocked(seq)) {
    r->status = status;
    r->answeredAt = std::chrono::system_clock::now();
  }
}

void World::setLogStatus(std::size_t seq, int status) {
  MutexLock lock(mu_);
  noteAnsweredLocked(seq, status);
}

// Gives null for an unknown user as well as for an unknown serial. The pointer is into the user's
// vector, so adding or removing a device of that user may invalidate it; don't keep it after mu_
// is released.
World::DeviceState* World::findDeviceLocked(const std::string& userID, const std::string& serial) {
  auto u = users_.find(userID);
  if (u == users_.end()) return nullptr;
  for (auto& d : u->second) {
    if (d.info.serialNumber == serial) return &d;
  }
  return nullptr;
}

const World::DeviceState* World::findDeviceLocked(const std::string& userID,
                                                  const std::string& serial) const {
  // The cast is sound because the other overload changes nothing; constness is put back by the
  // return type.
  return const_cast<World*>(this)->findDeviceLocked(userID, serial);
}

// Searches the devices of all users, since an address alone identifies a device here. When nothing
// matches, the pointer is null and the user name empty, so callers test the pointer.
std::pair<std::string, World::DeviceState*> World::deviceByIPLocked(const std::string& ip) {
  for (auto& [user, list] : users_) {
    for (auto& d : list) {
      if (d.info.ip == ip) return {user, &d};
    }
  }
  return {"", nullptr};
}

// A random 127.x.y.z address not used by another device and on which the
// model API port is free right now.
std::string World::assignIPLocked() {
  std::mt19937_64 rng(randomState_);
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::uniform_int_distribution<int> a(1, 254), b(0, 255), c(2, 254);
    std::string ip = "127." + std::to_string(a(rng)) + "." + std::to_string(b(rng)) + "." +
                     std::to_string(c(rng));
    // Carries the generator on to the next call; without it each call would draw the same
    // addresses again. It comes before the `continue`s so that rejected attempts advance it too.
    randomState_ = rng();
    if (deviceByIPLocked(ip).second != nullptr) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(settings_.modelAPIPort);
    // A trial bind is the test for a free port. The socket is closed straight afterwards, so the
    // address is not reserved and the later listen can still fail.
    bool free = ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) == 1 &&
                ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (free) return ip;
  }
  return "127.0.0.1";
}

// One running service is enough. Only the `running` flag counts; how far the service's start has
// come is not looked at here.
bool World::modelAPIUpLocked(const DeviceState& d) const {
  for (const auto& [id, s] : d.deployed) {
    if (s.running) return true;
  }
  return false;
}

void World::detachModelAPI() {
  MutexLock lock(mu_);
  modelAPI_ = nullptr;
}

// ---- routing ----

Answer World::handle(const Call& call) {
  // Matching needs only the call, so it is done before the lock is taken. Requests that match no
  // route are logged as well, before route() refuses them.
  RouteMatch m = matchRoute(call.method, call.target);
  MutexLock lock(mu_);
  std::size_t idx = logLocked(call, m);
  Answer a = route(call, m, idx);
  // Only this outermost answer carries the number. Answers computed through `later` come straight
  // from route() and have none, so the number has to be kept from here to log their status.
  a.logIndex = idx;
  // Deferred, hanging and cut answers have no status to record at this point. A deferred one gets
  // its status through setLogStatus once it is known.
  if (!a.later && a.mode == Answer::Mode::kReply) noteAnsweredLocked(idx, a.status);
  return a;
}

Answer World::route(const Call& call, const RouteMatch& m, std::size_t logIndex) {
  using Outcome = RouteMatch::Outcome;
  // The checks run from the target to the path, the method and then the user, and the first that
  // fails decides the answer: an unknown path without a user header gives 404, not 401. None of
  // these refusals reaches the holds or takes a fault.
  if (m.outcome == Outcome::kBadTarget) return errorAnswer(400, "malformed request target");
  if (m.outcome == Outcome::kNotFound) return errorAnswer(404, "no such endpoint: " + m.path);
  if (m.outcome == Outcome::kMethodNotAllowed) {
    return errorAnswer(405, "method " + call.method + " not allowed on " + m.path);
  }
  if (call.userID.empty()) return errorAnswer(401, "X-TW-User-ID header is required");
  // A held request is handled once released, on the state as it is then.
  if (HoldID h = holds_.request(m.endpoint, call.userID, m.serial)) {
    // Runs later and without mu_, so it takes the lock itself and captures the call and the match
    // by value, as the caller's may be gone. It goes through route() from the top, so another hold
    // in place by then can defer the request again. The request is not logged twice, since logging
    // is done in handle().
    return whileHeld(h, [this, call, m, logIndex] {
      MutexLock lock(mu_);
      return route(call, m, logIndex);
    });
  }

  // Taken after the hold check, so a held request takes its fault only on release. It comes before
  // the body is parsed and the device looked up, so a scripted status, hang or cut also applies to
  // a malformed body or an unknown device.
  std::optional<Fault> fault = takeFaultLocked({m.endpoint, call.userID, m.serial, call.body});
  if (fault) {
    switch (fault->kind) {
      case Fault::Kind::kStatus:
      case Fault::Kind::kRefuseEarly: {
        Answer a;
        a.status = fault->status;
        a.body = fault->body;
        // A scripted artifact root is one the service was told, like any.
        if (m.endpoint == Endpoint::kArtifactsStatus && a.status / 100 == 2) {
          // Parsed without exceptions: a scripted body that isn't JSON gives a discarded value,
          // which fails is_object() below and leaves the roots as they were.
          auto j = json::parse(a.body, nullptr, false);
          DeviceState* d = findDeviceLocked(call.userID, m.serial);
          if (d != nullptr && j.is_object() && j.contains("root") && j["root"].is_string()) {
            d->reportedRoots.insert(j["root"].get<std::string>());
          }
        }
        return a;
      }
      case Fault::Kind::kHang: {
        Answer a;
        a.mode = Answer::Mode::kHang;
        return a;
      }
      case Fault::Kind::kCut: {
        Answer a;
        a.mode = Answer::Mode::kCut;
        return a;
      }
      // The other kinds let the request be handled normally. They take effect in the endpoint
      // functions that are passed `fault`, or after the switch.
      default:
        break;
    }
  }

  json body = json::object();
  if (call.method == "POST") {
    auto parsed = parseObject(call.body);
    if (!parsed.ok()) return errorAnswer(400, parsed.status().message());
    body = std::move(parsed).value();
  } else if (!call.body.empty()) {
    return errorAnswer(400, call.method + " takes no request body");
  }

  // The host's jobs run on whether or not their client still polls them (a
  // client that died leaves its job running): every request sees the state
  // they have reached by now, the images they loaded and the files they
  // fetched.
  advanceJobsLocked(SteadyClock::now());

  // Stays null for routes without a serial. The cases below that dereference it rely on their
  // routes carrying one.
  DeviceState* device = nullptr;
  if (!m.serial.empty()) {
    device = findDeviceLocked(call.userID, m.serial);
    if (device == nullptr) return errorAnswer(404, "device not found: " + m.serial);
    if (!device->info.online) return errorAnswer(503, "device is offline: " + m.serial);
  }

  Answer a;
  switch (m.endpoint) {
    case Endpoint::kDevices:
      a = devicesList(call.userID);
      break;
    case Endpoint::kResources:
      a = jsonAnswer(200, device->info.resources);
      break;
    case Endpoint::kProcessStatus: {
      // Works on a copy, so the deployed services are laid over the device's own list for this
      // answer only. A running deployment replaces an entry of the same id.
      json services = device->info.services;
      for (const auto& [id, s] : device->deployed) {
        if (s.running) services[id] = json{{"status", "running"}, {"image", s.image}};
      }
      a = jsonAnswer(200, json{{"services", services}, {"ollamaPs", device->info.ollamaPs}});
      break;
    }
    case Endpoint::kProcessStop:
      a = processStop(*device, body);
      break;
    case Endpoint::kArtifactsStatus:
      a = artifactsStatus(*device, body);
      break;
    case Endpoint::kImagesStatus:
      a = imagesStatus(*device, body, fault);
      break;
    case Endpoint::kPrepareStart:
      a = prepareStart(call.userID, body, fault);
      break;
    case Endpoint::kPreparePoll:
    case Endpoint::kPrepareCancel:
      // Download jobs belong to a user and not to a device, hence the empty serial; image loads
      // below pass theirs.
      a = jobPoll(call.userID, "", Job::Kind::kDownload, m.jobID,
                  m.endpoint == Endpoint::kPrepareCancel, fault);
      break;
    case Endpoint::kImageLoadStart:
      a = imageLoadStart(call.userID, *device, body, fault);
      break;
    case Endpoint::kImageLoadPoll:
    case Endpoint::kImageLoadCancel:
      a = jobPoll(call.userID, m.serial, Job::Kind::kImageLoad, m.jobID,
                  m.endpoint == Endpoint::kImageLoadCancel, fault);
      break;
    case Endpoint::kCacheRestore:
      a = cacheRestore(*device, body);
      break;
    case Endpoint::kServicesDeploy:
      a = deploy(call.userID, *device, body, fault);
      break;
    case Endpoint::kServicesProgress:
      if (m.serviceID.empty()) return errorAnswer(400, "query member serviceId is required");
      a = serviceProgress(call.userID, *device, m.serviceID);
      break;
    case Endpoint::kServicesDelete:
      a = serviceDelete(*device, m.serviceID);
      break;
    default:
      a = errorAnswer(404, "no such endpoint: " + m.path);
      break;
  }
  // Replaces any delay the endpoint set. For a deferred answer this is the wait before `later` is
  // called.
  if (fault && fault->kind == Fault::Kind::kSlow) a.delay = fault->delay;
  // Applied after the endpoint has run, so its changes to the state remain although the client
  // gets no answer. Answers returned earlier in this function are neither slowed nor cut.
  if (fault && fault->kind == Fault::Kind::kCutAfter) a = cutWhenAnswered(std::move(a));
  return a;
}

// ---- endpoints answered from state ----

Answer World::devicesList(const std::string& userID) {
  // Members in the platform's order, for readable logs.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  auto u = users_.find(userID);
  if (u != users_.end()) {
    for (const auto& d : u->second) {
      list.push_back(nlohmann::ordered_json{{"serialNumber", d.info.serialNumber},
                                            {"name", d.info.name},
                                            {"model", d.info.model},
                                            {"ip", d.info.ip},
                                            {"online", d.info.online}});
    }
  }
  Answer a;
  // Dumped directly, because jsonAnswer takes a plain json, which sorts members by name and would
  // lose this order. The status stays at the default 200; an unknown user gets an empty array.
  a.body = list.dump();
  return a;
}

Answer World::processStop(DeviceState& d, const json& body) {
  auto it = body.find("packageIds");
  if (it == body.end()) return errorAnswer(400, "missing member \"packageIds\"");
  if (!it->is_array()) return errorAnswer(400, "member \"packageIds\" must be an array");
  // All ids are checked and collected before anything is stopped, so a bad entry leaves the device
  // unchanged. The set drops duplicates and sorts: "b", "a", "b" is reported as "a", "b".
  std::set<std::string> ids;
  for (const auto& v : *it) {
    if (!v.is_string()) return errorAnswer(400, "member \"packageIds\" must hold strings");
    ids.insert(v.get<std::string>());
  }
  json stopped = json::array();
  for (const auto& id : ids) {
    // An id may be known in three places: the device's own services, its ollamaPs entries and the
    // deployed services. All three are cleared, and the id is reported once if any of them had it.
    bool found = false;
    if (d.info.services.contains(id)) {
      d.info.services.erase(id);
      found = true;
    }
    json kept = json::array();
    for (const auto& p : d.info.ollamaPs) {
      // The is_object() test must come first, as value() throws on anything else. Entries that
      // aren't objects are kept.
      if (p.is_object() && p.value("pkgId", std::string()) == id) {
        found = true;
      } else {
        kept.push_back(p);
      }
    }
    d.info.ollamaPs = std::move(kept);
    auto s = d.deployed.find(id);
    if (s != d.deployed.end() && s->second.running) {
      // The deployment stays in the map, marked as not running, so stopping it again doesn't
      // report it.
      s->second.running = false;
      found = true;
    }
    if (found) stopped.push_back(id);
  }
  return jsonAnswer(200, json{{"stopped", stopped}});
}

Answer World::artifactsStatus(DeviceState& d, const json& body) {
  auto ns = needString(body, "namespace");
  if (!ns.ok()) return errorAnswer(400, ns.status().message());
  if (!isSafeName(*ns)) return errorAnswer(400, "invalid namespace");
  auto verify = needBool(body, "verifySha256");
  if (!verify.ok()) return errorAnswer(400, verify.status().message());
  auto arts = body.find("artifacts");
  if (arts == body.end() || !arts->is_object()) {
    return errorAnswer(400, "member \"artifacts\" must be an object");
  }
  auto target = arts->find("target");
  if (target == arts->end() || !target->is_array()) {
    return errorAnswer(400, "member \"artifacts.target\" must be an array");
  }
  json missing = json::array();
  for (const auto& f : *target) {
    if (!f.is_object()) return errorAnswer(400, "artifact entries must be objects");
    auto name = needString(f, "name");
    auto size = needSize(f, "size");
    auto sha = needString(f, "sha256");
    if (!name.ok() || !size.ok() || !sha.ok()) {
      return errorAnswer(400, "artifact entries need name, size and sha256");
    }
    if (!isSafeName(*name)) return errorAnswer(400, "invalid artifact name: " + *name);
    bool present = false;
    for (const auto& sf : d.files) {
      // The digest is compared only when verifySha256 is true; otherwise name and size suffice,
      // though each entry must still carry a sha256.
      if (sf.nameSpace == *ns && sf.role == "target" && sf.name == *name && sf.size == *size &&
          (!*verify || sf.sha256 == *sha)) {
        present = true;
        break;
      }
    }
    if (!present) missing.push_back("target/" + *name);
  }
  // Recorded even when files are missing, because the answer names the root either way.
  d.reportedRoots.insert(settings_.deviceArtifactRoot + "/" + *ns);
  // An empty target list is ready, as nothing can be missing from it.
  return jsonAnswer(200, json{{"ready", missing.empty()},
                              {"root", settings_.deviceArtifactRoot + "/" + *ns},
                              {"missing", missing}});
}

Answer World::imagesStatus(DeviceState& d, const json& body, const std::optional<Fault>& f) {
  auto image = needString(body, "image");
  if (!image.ok()) return errorAnswer(400, image.status().message());
  // Only the form of imageId is checked. The answer gives the id the device holds, and comparing
  // the two is left to the client.
  auto id = needString(body, "imageId", true);
  if (!id.ok()) return errorAnswer(400, id.status().message());
  auto it = d.images.find(*image);
  // Like the container engine, the host does not know an image never loaded.
  if (it == d.images.end()) return errorAnswer(404, "image not found: " + *image);
  std::string loaded = it->second;
  // Changes the reported id only; the device's own record keeps the real one.
  if (f && f->kind == Fault::Kind::kWrongImageID) loaded = "sha256:" + std::string(64, 'e');
  return jsonAnswer(200, json{{"ready", true}, {"imageId", loaded}});
}

Answer World::cacheRestore(DeviceState& d, const json& body) {
  // Has to run before the body[...] reads below: the body is const, and operator[] on a const json
  // must not be given a missing key.
  for (const char* key :
       {"storagePath", "serviceId", "name", "sha256", "fingerprint", "runtimeImageSha256"}) {
    auto v = needString(body, key);
    if (!v.ok()) return errorAnswer(400, v.status().message());
  }
  auto size = needSize(body, "size");
  if (!size.ok()) return errorAnswer(400, size.status().message());
  std::string storagePath = body["storagePath"];
  std::string name = body["name"];
  if (!isSafeRelativePath(storagePath) || !isSafeName(name)) {
    return errorAnswer(400, "invalid storagePath or name");
  }
  // The archive must be on the drive with this size and digest even if the device already has the
  // cache, since reuse is considered only afterwards.
  auto e = drive_.find(storagePath + "/runtime-cache/" + name);
  if (e == drive_.end() || e->second.size != *size || e->second.sha256 != body["sha256"]) {
    return errorAnswer(409, "warm-cache archive not found on the network drive: " + name);
  }
  std::string serviceID = body["serviceId"];
  std::string fingerprint = body["fingerprint"];
  auto it = d.warmCaches.find(serviceID);
  // Each service has one fingerprint per device. Restoring "a1" twice gives restored, then reused;
  // "b2" after that is restored and replaces "a1", so asking for "a1" again restores once more.
  if (it != d.warmCaches.end() && it->second == fingerprint) {
    return jsonAnswer(200, json{{"restored", false}, {"reused", true}});
  }
  d.warmCaches[serviceID] = fingerprint;
  return jsonAnswer(200, json{{"restored", true}, {"reused", false}});
}

}  // namespace loomcore::sim

// Simulator: the public face over the World (state and answers) and the
// HttpSide (sockets); it also owns the temporary network-drive folder.
// lifeMu orders start()/stop() against the calls that read the HttpSide;
// everything else goes to the World, which locks for itself.
#include "sim/simulator.h"

#include <stdlib.h>  // mkdtemp

#include <filesystem>
#include <set>

#include "core/thread_annotations.h"
#include "sim/control_api.h"
#include "sim/http_side.h"
#include "sim/world.h"

namespace loomcore::sim {

namespace fs = std::filesystem;

// Builds the world in the constructor, wraps a socket layer around it in start() and takes that
// layer away again in stop(), while the world and its state live on. Scenario, fault, hold and log
// calls therefore work before start(), between runs and after stop(), because they go straight to
// the world. Calls about ports and connections look at the socket layer and give 0 while there is
// none. Start and stop can alternate, and each start makes a new socket layer over the same world.
struct Simulator::Impl {
  Settings settings;
  Mutex lifeMu;  // start/stop against the observers of the HttpSide
  std::string drive;
  // True only when the constructor made the folder itself; the destructor deletes the folder on
  // this flag alone, so a folder named in the settings is left in place.
  bool ownDrive = false;
  // Declared before the two members below, which are built on a reference to it: members are
  // destroyed in reverse order, so the world goes last.
  std::unique_ptr<World> world;
  // Null except between a successful start() and stop(), so it also serves as the "started" flag.
  std::unique_ptr<HttpSide> http GUARDED_BY(lifeMu);
  // Made by the first start() that needs it and kept through stop(), so a restart goes on with the
  // same object.
  std::unique_ptr<ControlAPI> control GUARDED_BY(lifeMu);  // with Settings::control
};

// A constructor cannot return a Status, so a failure to make the temporary folder only leaves
// `drive` empty; start() turns that into an error.
Simulator::Simulator(Settings settings) : impl_(std::make_shared<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->drive = impl_->settings.networkDrive;
  if (impl_->drive.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "model-host-sim-XXXXXX").string();
    // mkdtemp overwrites the six X's in place with a unique suffix, which is why it gets the
    // string's own writable buffer; afterwards `tmpl` holds the real path.
    if (mkdtemp(tmpl.data()) != nullptr) {
      impl_->drive = tmpl;
      impl_->ownDrive = true;
    }
  }
  // The world exists before start() so that a scenario can be set up first.
  impl_->world = std::make_unique<World>(impl_->settings, impl_->drive);
}

// The sockets and their threads must end first, since a request still being served could use the
// drive folder while it is deleted. Removal reports through `ec`, which is ignored: a leftover
// folder is not worth an exception out of a destructor.
Simulator::~Simulator() {
  stop();
  if (impl_->ownDrive) {
    std::error_code ec;
    fs::remove_all(impl_->drive, ec);
  }
}

// Every failure returns before `impl_->http` is set, so the simulator still counts as stopped and
// start() can be called again.
Status Simulator::start() {
  MutexLock lock(impl_->lifeMu);
  if (impl_->http) return Status::Error("simulator already started");
  if (impl_->drive.empty()) return Status::Error("no network-drive folder");
  std::error_code ec;
  fs::create_directories(impl_->drive, ec);
  // Tests `ec` and not the return value, because create_directories also returns false when the
  // folder already exists, the normal case for one made by the constructor.
  if (ec) return Status::Error("network drive " + impl_->drive + ": " + ec.message());
  auto http = std::make_unique<HttpSide>(*impl_->world, impl_->settings);
  if (impl_->settings.control) {
    if (!impl_->control) impl_->control = std::make_unique<ControlAPI>(*impl_->world);
    // The handler keeps a bare pointer to the control object. That holds because stop() destroys
    // the socket layer but never the control object.
    http->setControl([c = impl_->control.get()](const Call& call) { return c->handle(call); });
  }
  Status s = http->start();
  if (!s.ok()) return s;
  // The world gets a plain pointer, not ownership, and only once the sockets are up; stop() has to
  // take it back before the object goes.
  impl_->world->setModelAPIControl(http.get());
  impl_->http = std::move(http);
  return Status::OK();
}

std::string Simulator::baseURL() const {
  return "http://" + impl_->settings.listenAddress + ":" + std::to_string(port());
}

std::uint16_t Simulator::port() const {
  MutexLock lock(impl_->lifeMu);
  return impl_->http ? impl_->http->port() : 0;
}

// Order matters: the world lets go of its pointer, then the threads are joined, then the object is
// destroyed. lifeMu is held throughout, so port() and the connection counters wait until the
// shutdown is over. A second call finds no `http` and returns, which the destructor relies on.
void Simulator::stop() {
  MutexLock lock(impl_->lifeMu);
  if (!impl_->http) return;
  impl_->world->detachModelAPI();
  impl_->http->stop();
  impl_->http.reset();
}

std::string Simulator::networkDrive() const { return impl_->drive; }

Device Simulator::addDevice(const std::string& userID, Device device) {
  return impl_->world->addDevice(userID, std::move(device));
}
bool Simulator::removeDevice(const std::string& userID, const std::string& serial) {
  return impl_->world->removeDevice(userID, serial);
}
bool Simulator::setOnline(const std::string& userID, const std::string& serial, bool online) {
  return impl_->world->changeDevice(userID, serial, [&](Device& d) { d.online = online; });
}
bool Simulator::updateDevice(const std::string& userID, const std::string& serial,
                             const std::function<void(Device&)>& change) {
  return impl_->world->changeDevice(userID, serial, change);
}
bool Simulator::setResources(const std::string& userID, const std::string& serial,
                             nlohmann::json resources) {
  return impl_->world->changeDevice(userID, serial, [&](Device& d) { d.resources = resources; });
}
bool Simulator::setProcesses(const std::string& userID, const std::string& serial,
                             nlohmann::json services, nlohmann::json ollamaPs) {
  // Both fields change in one changeDevice call, so no request sees the new services beside the
  // old list.
  return impl_->world->changeDevice(userID, serial, [&](Device& d) {
    d.services = services;
    d.ollamaPs = ollamaPs;
  });
}
bool Simulator::addStoredFile(const std::string& userID, const std::string& serial,
                              StoredFile file) {
  return impl_->world->addStoredFile(userID, serial, std::move(file));
}
bool Simulator::setImage(const std::string& userID, const std::string& serial,
                         const std::string& image, const std::string& imageID) {
  return impl_->world->setImage(userID, serial, image, imageID);
}
bool Simulator::setServedModelID(const std::string& userID, const std::string& serial,
                                 const std::string& id) {
  return impl_->world->setServedModelID(userID, serial, id);
}
void Simulator::setBaseImage(const std::string& image, const std::string& baseImage) {
  impl_->world->setBaseImage(image, baseImage);
}
bool Simulator::setWarmCache(const std::string& userID, const std::string& serial,
                             const std::string& serviceID, const std::string& fingerprint) {
  return impl_->world->setWarmCache(userID, serial, serviceID, fingerprint);
}
Status Simulator::writeDriveFile(const std::string& storagePath, const std::string& role,
                                 const std::string& name, std::uint64_t size,
                                 const std::string& sha256) {
  return impl_->world->writeDriveFile(storagePath, role, name, size, sha256);
}
void Simulator::setFault(Endpoint endpoint, Fault fault) {
  impl_->world->setFault(endpoint, std::move(fault));
}
void Simulator::addFault(Endpoint endpoint, Fault fault) {
  impl_->world->addFault(endpoint, std::move(fault));
}
void Simulator::clearFault(Endpoint endpoint) { impl_->world->clearFault(endpoint); }
void Simulator::clearFaults() { impl_->world->clearFaults(); }
std::vector<ActiveFault> Simulator::faults() const { return impl_->world->faults(); }
HoldID Simulator::holdJob(const std::string& userID, const std::string& phase,
                          const std::string& serial) {
  auto h = jobHold(userID, phase, serial);
  // An empty result means the phase was not accepted; no hold is placed and the caller gets 0. The
  // service and request holds below work the same way.
  return h ? impl_->world->hold(std::move(*h)) : 0;
}
HoldID Simulator::holdService(const std::string& userID, const std::string& serial,
                              const std::string& stage) {
  auto h = serviceHold(userID, serial, stage);
  return h ? impl_->world->hold(std::move(*h)) : 0;
}
HoldID Simulator::holdRequests(Endpoint endpoint, const std::string& userID,
                               const std::string& serial) {
  auto h = requestHold(endpoint, userID, serial);
  return h ? impl_->world->hold(std::move(*h)) : 0;
}
HoldID Simulator::holdUpload(const std::string& userID, const std::string& serial,
                             std::uint64_t atByte) {
  // Has no phase or stage name to reject, so the hold is placed without a check.
  return impl_->world->hold(uploadHold(userID, serial, atByte));
}
bool Simulator::release(HoldID id) { return impl_->world->release(id); }
void Simulator::releaseAll() { impl_->world->releaseAll(); }
bool Simulator::waitHeld(HoldID id, std::chrono::milliseconds timeout) {
  return impl_->world->waitHeld(id, timeout);
}
std::vector<HoldInfo> Simulator::holds() const { return impl_->world->holds(); }
std::vector<ReceivedRequest> Simulator::requests() const { return impl_->world->requests(); }
// Filters the whole log and keeps its order; the result is empty when nothing matches.
std::vector<ReceivedRequest> Simulator::requests(Endpoint endpoint) const {
  std::vector<ReceivedRequest> out;
  for (auto& r : impl_->world->requests()) {
    if (r.endpoint == endpoint) out.push_back(std::move(r));
  }
  return out;
}
void Simulator::clearRequests() { impl_->world->clearRequests(); }
bool Simulator::waitForRequest(Endpoint endpoint, std::size_t n,
                               std::chrono::milliseconds timeout) const {
  return impl_->world->waitForRequest(endpoint, n, timeout);
}
// The count lives in the socket layer, so it drops to 0 at stop() and begins again from 0 after a
// restart.
std::uint64_t Simulator::connectionCount() const {
  MutexLock lock(impl_->lifeMu);
  return impl_->http ? impl_->http->hostConnections() : 0;
}
std::uint64_t Simulator::modelAPIConnectionCount() const {
  MutexLock lock(impl_->lifeMu);
  return impl_->http ? impl_->http->modelAPIConnections() : 0;
}
std::vector<UploadRecord> Simulator::uploads() const { return impl_->world->uploads(); }
std::vector<Device> Simulator::devices(const std::string& userID) const {
  return impl_->world->devices(userID);
}
std::vector<StoredFile> Simulator::storedFiles(const std::string& userID,
                                               const std::string& serial) const {
  return impl_->world->storedFiles(userID, serial);
}
std::optional<std::string> Simulator::imageID(const std::string& userID, const std::string& serial,
                                              const std::string& image) const {
  return impl_->world->imageID(userID, serial, image);
}
std::optional<ServiceState> Simulator::service(const std::string& userID, const std::string& serial,
                                               const std::string& serviceID) const {
  return impl_->world->service(userID, serial, serviceID);
}
std::vector<std::string> Simulator::driveFiles() const { return impl_->world->driveFiles(); }

}  // namespace loomcore::sim

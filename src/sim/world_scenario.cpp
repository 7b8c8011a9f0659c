// World: scenario control (devices, files, images, warm caches, faults) and
// observation (the request log and the state). Every function here is public
// and takes World::mu_ itself.
#include <algorithm>

#include "sim/world.h"

namespace loomcore::sim {

using nlohmann::json;

namespace {

// The amounts agree with each other: used and available add up to the total, 9 + 119 = 128 and 240
// + 1560 = 1800. kGiB is 64 bits wide because 128 GiB is 137,438,953,472 bytes, too much for 32
// bits.
json defaultResources() {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  return json{
      {"memory",
       {{"totalBytes", 128 * kGiB}, {"usedBytes", 9 * kGiB}, {"availableBytes", 119 * kGiB}}},
      {"disk",
       {{"totalBytes", 1800 * kGiB}, {"usedBytes", 240 * kGiB}, {"availableBytes", 1560 * kGiB}}},
      {"gpu",
       {{"name", "NVIDIA Thor"},
        {"count", 1},
        {"memoryTotalBytes", 128 * kGiB},
        {"memoryUsedBytes", 6 * kGiB},
        {"utilizationPercent", 3}}},
  };
}

}  // namespace

// Adds a device or, if the user already has one with this serial number, replaces its info. The
// rest of the DeviceState, such as files, images and deployed services, survives a replacement.
// The returned copy carries the values filled in here, so a caller learns the assigned address
// from it.
Device World::addDevice(const std::string& userID, Device device) {
  MutexLock lock(mu_);
  // A device given without an address and without assignIP stays without one.
  if (device.ip.empty() && device.assignIP) device.ip = assignIPLocked();
  if (device.resources.is_null()) device.resources = defaultResources();
  // Other code counts on these shapes, so a null or a value of another type gives way to an empty
  // object or array.
  if (!device.services.is_object()) device.services = json::object();
  if (!device.ollamaPs.is_array()) device.ollamaPs = json::array();
  auto& list = users_[userID];
  for (auto& d : list) {
    if (d.info.serialNumber == device.serialNumber) {
      d.info = device;
      return device;
    }
  }
  DeviceState d;
  d.info = device;
  list.push_back(std::move(d));
  return device;
}

// What the DeviceState held goes with the device. Its jobs stay in jobs_ and look the device up
// again when they need it.
bool World::removeDevice(const std::string& userID, const std::string& serial) {
  MutexLock lock(mu_);
  auto u = users_.find(userID);
  if (u == users_.end()) return false;
  for (auto it = u->second.begin(); it != u->second.end(); ++it) {
    if (it->info.serialNumber == serial) {
      // erase invalidates the iterator, so the loop must be left at once. One hit is enough, since
      // addDevice keeps serial numbers unique within a user.
      u->second.erase(it);
      return true;
    }
  }
  return false;
}

// The callback edits the stored Device in place while mu_ is held. It should confine itself to
// that Device and not call back into functions that take the lock.
bool World::changeDevice(const std::string& userID, const std::string& serial,
                         const std::function<void(Device&)>& change) {
  MutexLock lock(mu_);
  DeviceState* d = findDeviceLocked(userID, serial);
  if (d == nullptr) return false;
  // Copied before the callback runs, because afterwards the old address is gone.
  const std::string before = d->info.ip;
  change(d->info);
  // A device that moved to another address serves its running model there,
  // as the container's published port would.
  if (d->info.ip != before && modelAPI_ != nullptr && modelAPIUpLocked(*d)) {
    // A failure to listen is dropped: the device has changed all the same, and the result says so.
    modelAPI_->listen(d->info.ip).ignore();
  }
  return true;
}

bool World::addStoredFile(const std::string& userID, const std::string& serial, StoredFile file) {
  MutexLock lock(mu_);
  DeviceState* d = findDeviceLocked(userID, serial);
  if (d == nullptr) return false;
  // Namespace, role and name together identify a file on a device. A new one replaces the old
  // whatever its size or digest, as finishUpload does for uploaded files.
  std::erase_if(d->files, [&](const StoredFile& f) {
    return f.nameSpace == file.nameSpace && f.role == file.role && f.name == file.name;
  });
  d->files.push_back(std::move(file));
  return true;
}

// Writes the same map that a finished image-load job fills, so deploy treats the image as loaded
// without any job.
bool World::setImage(const std::string& userID, const std::string& serial, const std::string& image,
                     const std::string& imageID) {
  MutexLock lock(mu_);
  DeviceState* d = findDeviceLocked(userID, serial);
  if (d == nullptr) return false;
  d->images[image] = imageID;
  return true;
}

// Keeps one fingerprint per service id, a later call replacing the earlier. deploy hands it to
// checkRendered if rendering is checked.
bool World::setWarmCache(const std::string& userID, const std::string& serial,
                         const std::string& serviceID, const std::string& fingerprint) {
  MutexLock lock(mu_);
  DeviceState* d = findDeviceLocked(userID, serial);
  if (d == nullptr) return false;
  d->warmCaches[serviceID] = fingerprint;
  return true;
}

bool World::setServedModelID(const std::string& userID, const std::string& serial,
                             const std::string& id) {
  MutexLock lock(mu_);
  DeviceState* d = findDeviceLocked(userID, serial);
  if (d == nullptr) return false;
  // An empty id removes the setting. The second operand names its type because nullopt and a plain
  // string have no common type for the conditional.
  d->servedModelID = id.empty() ? std::nullopt : std::optional<std::string>(id);
  return true;
}

// Applies to the image on the devices of every user. It is read when a load job enters its loading
// phase, so a call during the transfer still takes effect.
void World::setBaseImage(const std::string& image, const std::string& baseImage) {
  MutexLock lock(mu_);
  baseImages_[image] = baseImage;
}

void World::setFault(Endpoint endpoint, Fault fault) {
  MutexLock lock(mu_);
  faults_.set(endpoint, std::move(fault));
}

void World::addFault(Endpoint endpoint, Fault fault) {
  MutexLock lock(mu_);
  faults_.add(endpoint, std::move(fault));
}

void World::clearFault(Endpoint endpoint) {
  MutexLock lock(mu_);
  faults_.clear(endpoint);
}

void World::clearFaults() {
  MutexLock lock(mu_);
  faults_.clear();
}

std::vector<ActiveFault> World::faults() const {
  MutexLock lock(mu_);
  return faults_.list();
}

// Returns a copy, which the caller can read without the lock while new requests arrive.
std::vector<ReceivedRequest> World::requests() const {
  MutexLock lock(mu_);
  return log_;
}

void World::clearRequests() {
  MutexLock lock(mu_);
  // Indexes into the log go on counting across a clear. After 5 entries are cleared from a fresh
  // log the next one has index 5, so an index kept by a running upload does not come to mean a
  // newer request. The size has to be added before clear() makes it 0.
  logFirst_ += log_.size();
  log_.clear();
}

// Waits until the log holds at least n requests to the endpoint, counting from the last
// clearRequests. With n = 0 it returns true at once.
bool World::waitForRequest(Endpoint endpoint, std::size_t n,
                           std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  const auto deadline = SteadyClock::now() + timeout;
  // The first pass counts before any waiting, and a timeout leads to one more count, so a request
  // that arrives right at the deadline is still seen. The deadline is fixed beforehand, so
  // wake-ups for other changes do not lengthen the wait.
  for (bool timedOut = false;; timedOut = !changed_.waitUntil(mu_, deadline)) {
    const auto seen = std::count_if(log_.begin(), log_.end(),
                                    [&](const auto& r) { return r.endpoint == endpoint; });
    if (static_cast<std::size_t>(seen) >= n) return true;
    if (timedOut) return false;
  }
}

// Holds the uploads that reached finishUpload, failed ones included. Those refused by admitUpload
// appear in the request log instead.
std::vector<UploadRecord> World::uploads() const {
  MutexLock lock(mu_);
  return uploads_;
}

std::vector<Device> World::devices(const std::string& userID) const {
  MutexLock lock(mu_);
  std::vector<Device> out;
  // find is used because operator[] would add the user. An unknown user therefore looks the same
  // as one without devices.
  auto u = users_.find(userID);
  if (u != users_.end()) {
    for (const auto& d : u->second) out.push_back(d.info);
  }
  return out;
}

std::vector<StoredFile> World::storedFiles(const std::string& userID,
                                           const std::string& serial) const {
  MutexLock lock(mu_);
  const DeviceState* d = findDeviceLocked(userID, serial);
  // The empty vector is spelled out so that both branches have one type and the files are copied
  // while the lock is held.
  return d == nullptr ? std::vector<StoredFile>{} : d->files;
}

// An unknown device and an image that is not loaded both give nullopt. Jobs are not advanced here:
// an image whose load is due appears once its job has been advanced.
std::optional<std::string> World::imageID(const std::string& userID, const std::string& serial,
                                          const std::string& image) const {
  MutexLock lock(mu_);
  const DeviceState* d = findDeviceLocked(userID, serial);
  if (d == nullptr) return std::nullopt;
  auto it = d->images.find(image);
  if (it == d->images.end()) return std::nullopt;
  return it->second;
}

// The paths are relative to the drive's root, in the form storagePath/role/name. Like imageID,
// this shows what has been recorded so far and moves no job on.
std::vector<std::string> World::driveFiles() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [path, e] : drive_) out.push_back(path);
  return out;
}

}  // namespace loomcore::sim

// Simulator: an in-process stand-in for the platform's model-host service, the
// Forgebay devices it manages and the OpenAI-compatible model API that the
// deployed service serves on each device. Tests, benchmarks and the demo start
// one on loopback; the service under test talks to it over real HTTP.
//
// The simulator keeps one world per user (X-TW-User-ID): devices with their
// resources, running services, model files, loaded images and warm caches,
// plus the host jobs (download, image load) and deployed services. It also
// plays the user's network drive: download jobs write their files into a
// folder of its own, laid out as "<drive>/<storagePath>/<role>/<name>", the
// same layout the service reads model files from before uploading them.
//
// Thread safety: every public method may be called from any thread at any
// time, also while requests are being served; scenario changes take effect
// for the next request. start() and stop() must not race each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/status.h"
#include "sim/vocabulary.h"

namespace loomcore::sim {

class Simulator {
 public:
  explicit Simulator(Settings settings = {});
  ~Simulator();  // stops
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds settings.listenAddress on settings.port and starts serving.
  Status start();
  // "http://127.0.0.1:<port>", without a trailing "/". Valid after start().
  std::string baseURL() const;
  std::uint16_t port() const;
  // Ends every connection (hung ones too), closes every model API and joins
  // the threads. Idempotent.
  void stop();
  // The network-drive folder in use (after start()).
  std::string networkDrive() const;

  // --- scenario ---
  // Adds (or replaces, by serial) a device of the user; returns it with the
  // IP actually assigned.
  Device addDevice(const std::string& userID, Device device);
  bool removeDevice(const std::string& userID, const std::string& serial);
  bool setOnline(const std::string& userID, const std::string& serial, bool online);
  // Changes the device in place; `change` runs under the simulator's lock
  // and must not call the simulator. A new address of a device that runs a
  // model serves the model API there too. False when there is no such
  // device.
  bool updateDevice(const std::string& userID, const std::string& serial,
                    const std::function<void(Device&)>& change);
  bool setResources(const std::string& userID, const std::string& serial, nlohmann::json resources);
  // Sets the "services" object and the "ollamaPs" list of process/status.
  bool setProcesses(const std::string& userID, const std::string& serial, nlohmann::json services,
                    nlohmann::json ollamaPs = nlohmann::json::array());
  // Puts a verified file into the device's artifact store.
  bool addStoredFile(const std::string& userID, const std::string& serial, StoredFile file);
  // Marks an image reference as loaded with the given id.
  bool setImage(const std::string& userID, const std::string& serial, const std::string& image,
                const std::string& imageID);
  // Makes the device's model API serve `id` whatever its Compose file names
  // with --name (a device that serves another id); empty: the file's again.
  bool setServedModelID(const std::string& userID, const std::string& serial,
                        const std::string& id);
  // Names `baseImage` as the base of `image` (see Settings::baseImages).
  void setBaseImage(const std::string& image, const std::string& baseImage);
  // Marks the warm cache of a service as in place with that fingerprint.
  bool setWarmCache(const std::string& userID, const std::string& serial,
                    const std::string& serviceID, const std::string& fingerprint);
  // Writes a synthetic (sparse) file of `size` bytes onto the network drive
  // at "<drive>/<storagePath>/<role>/<name>" and remembers `sha256` as its
  // verified digest, as a finished download job would.
  Status writeDriveFile(const std::string& storagePath, const std::string& role,
                        const std::string& name, std::uint64_t size, const std::string& sha256);

  // --- faults ---
  // Switches a fault on for the endpoint, replacing the endpoint's others.
  void setFault(Endpoint endpoint, Fault fault);
  // Switches a fault on beside the endpoint's others; where several match a
  // request, the one switched on first applies (each still counts it).
  void addFault(Endpoint endpoint, Fault fault);
  void clearFault(Endpoint endpoint);
  void clearFaults();
  // Per endpoint, in the order switched on.
  std::vector<ActiveFault> faults() const;

  // --- holds: deterministic time ---
  // A hold stops things at a point until release(id): a job at the entry of
  // a phase, a service start at the entry of a stage, a request before it is
  // handled. It stops everything that matches while it is in place, and
  // what it stopped goes on from where it stood (a job's time held does not
  // count). Empty user or serial match any. Each returns the hold's id, 0
  // when the phase or stage is not one that exists.
  //
  // Jobs: "downloading" and "verifying" (download jobs; they belong to no
  // device), "transferring" and "loading" (image-load jobs; a non-empty
  // serial names that device's). The job stops at the first entry into the
  // phase after the hold is placed, showing that phase at its start:
  //   auto h = sim.holdJob("user-1", "verifying");
  HoldID holdJob(const std::string& userID, const std::string& phase,
                 const std::string& serial = "");
  // Service starts: "starting", "loading-weights", "health-check"; the
  // deploy request (which answers once the service is up) waits too:
  //   auto h = sim.holdService("user-1", "T5K-001", "health-check");
  HoldID holdService(const std::string& userID, const std::string& serial,
                     const std::string& stage);
  // Requests of a model-host endpoint wait unanswered, then are handled on
  // the state as it is at release:
  //   auto h = sim.holdRequests(Endpoint::kProcessStop, "user-1");
  HoldID holdRequests(Endpoint endpoint, const std::string& userID = "",
                      const std::string& serial = "");
  // Upload bodies of the user's device stop being read at body byte
  // `atByte` (of the multipart body as it arrives, after any chunked coding)
  // until release; never released, the upload stalls until the client
  // gives up:
  //   auto h = sim.holdUpload("user-1", "T5K-001", 1 << 20);
  HoldID holdUpload(const std::string& userID, const std::string& serial, std::uint64_t atByte);
  // Ends a hold; false when there was none of that id.
  bool release(HoldID id);
  void releaseAll();
  // Waits until something has been stopped at the hold (true; stays true
  // after release) or `timeout` passed. It wakes when a job or a start
  // reaches its next phase or a request arrives, not by polling:
  //   ASSERT_TRUE(sim.waitHeld(h, 10s));
  bool waitHeld(HoldID id, std::chrono::milliseconds timeout);
  // The holds in place, in the order placed.
  std::vector<HoldInfo> holds() const;

  // --- observation ---
  std::vector<ReceivedRequest> requests() const;
  std::vector<ReceivedRequest> requests(Endpoint endpoint) const;
  void clearRequests();
  // Waits until the log holds at least `n` requests of `endpoint` (counted
  // since the last clearRequests), or `timeout` has passed; tells which.
  // Wakes on each request received, never by polling:
  //   ASSERT_TRUE(sim.waitForRequest(Endpoint::kProcessStop, 1, 10s));
  bool waitForRequest(Endpoint endpoint, std::size_t n, std::chrono::milliseconds timeout) const;
  // Connections accepted so far on the model-host side, and on the devices'
  // model APIs.
  std::uint64_t connectionCount() const;
  std::uint64_t modelAPIConnectionCount() const;
  std::vector<UploadRecord> uploads() const;
  std::vector<Device> devices(const std::string& userID) const;
  std::vector<StoredFile> storedFiles(const std::string& userID, const std::string& serial) const;
  std::optional<std::string> imageID(const std::string& userID, const std::string& serial,
                                     const std::string& image) const;
  std::optional<ServiceState> service(const std::string& userID, const std::string& serial,
                                      const std::string& serviceID) const;
  // Paths (relative to the drive) of the files that download jobs and
  // writeDriveFile placed on the network drive.
  std::vector<std::string> driveFiles() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace loomcore::sim

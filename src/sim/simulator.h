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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/status.h"
#include "core/text.h"
#include "sim/fault.h"

namespace loomcore::sim {

// Speeds and delays. The defaults make tests finish in well under a second;
// the demo slows them down to take a few minutes.
struct Settings {
  std::string listenAddress = "127.0.0.1";  // loopback only
  std::uint16_t port = 0;                   // 0 picks a free port
  int ioThreads = 2;
  // The folder standing for the user's network drive ("/tdwapp/run/mnt/home").
  // Empty: a fresh temporary folder is made by start() and removed by stop().
  std::string networkDrive;
  // Directory on the (simulated) device under which each namespace's files
  // lie; artifacts/status reports "<deviceArtifactRoot>/<namespace>".
  std::string deviceArtifactRoot = "/var/lib/tdw-ai-agent/artifacts";
  // Port of the model API on each device's address.
  std::uint16_t modelAPIPort = 8888;
  // The model id the model API lists when the Compose command names none
  // with "--name".
  std::string servedModelID = "Pellix3.8-Brisknova";

  // Download job: bytes per second fetched from the hub, then verified.
  std::int64_t downloadBytesPerSecond = std::int64_t{64} << 30;
  std::int64_t verifyBytesPerSecond = std::int64_t{64} << 30;
  // Image-load job: bytes per second transferred from the drive, then a
  // fixed time for the engine to load the image.
  std::int64_t imageTransferBytesPerSecond = std::int64_t{64} << 30;
  std::chrono::milliseconds imageLoadDuration{20};
  // Image reference -> the reference of its base image. An image-load job
  // for an image listed here fails when it reaches "loading" unless the base
  // image is loaded on the device (a delta archive needs its parent layers).
  std::map<std::string, std::string> baseImages;
  // Service start: time spent in each of "starting", "loading-weights" and
  // "health-check" before the model API answers.
  std::chrono::milliseconds serviceStageDuration{30};
  // Deploy answers only when the service is up (true, like the platform),
  // or at once (false).
  bool deployWaitsForStart = true;
  // Deploying a Compose file whose image is not loaded on the device fails,
  // as it would with pull_policy "never".
  bool deployRequiresLoadedImage = true;
  // Deploy refuses (400) a Compose text not rendered for the device: the
  // folder at "/model" must be an artifact root of the device joined with
  // "target", the cache root where the service's warm cache was restored,
  // the command's last argument a context length.
  bool deployChecksRendering = true;
  // Uploads: the body is read at no more than this many bytes per second
  // (0: no limit); Fault::Throttle sets it for single uploads.
  std::int64_t uploadBytesPerSecond = 0;

  // Serve the control API under /_sim/ beside the host endpoints
  // (model-host-sim --control; docs/simulator.md). Off: /_sim/ is an
  // unknown path like any other.
  bool control = false;

  // Limits of the HTTP side.
  std::size_t maxJSONBody = 4 * 1024 * 1024;
  std::chrono::milliseconds readTimeout{std::chrono::seconds(60)};
};

struct Device {
  std::string serialNumber;
  std::string name;
  std::string model = "NVIDIA Thor T5000";  // kThorModel
  // Empty with assignIP set: a random free 127.x.y.z address is assigned, on
  // which the device's model API will listen.
  std::string ip;
  bool assignIP = true;
  bool online = true;
  // GET resources answers this object; null gives a default figure set.
  nlohmann::json resources;
  // GET process/status answers {"services": services, "ollamaPs": ollamaPs}.
  nlohmann::json services = nlohmann::json::object();
  nlohmann::json ollamaPs = nlohmann::json::array();
};

inline constexpr std::string_view kThorModel = "NVIDIA Thor T5000";

// A device with an assigned loopback address and default resources.
inline Device makeDevice(std::string serial, std::string name,
                         std::string model = std::string(kThorModel), bool online = true) {
  Device d;
  d.serialNumber = std::move(serial);
  d.name = std::move(name);
  d.model = std::move(model);
  d.online = online;
  return d;
}

// One file present and verified in a device's artifact store.
struct StoredFile {
  std::string nameSpace;  // the artifact namespace
  std::string role;       // "target" for model files
  std::string name;       // flattened file name
  std::uint64_t size = 0;
  std::string sha256;
};

// The endpoints, for faults and for reading the request log.
enum class Endpoint {
  kDevices,
  kResources,
  kProcessStatus,
  kProcessStop,
  kArtifactsStatus,
  kImagesStatus,
  kPrepareStart,
  kPreparePoll,
  kPrepareCancel,
  kUpload,
  kImageLoadStart,
  kImageLoadPoll,
  kImageLoadCancel,
  kCacheRestore,
  kServicesDeploy,
  kServicesProgress,
  kServicesDelete,
  kModelList,  // device model API: GET /v1/models
  kModelChat,  // device model API: POST /v1/chat/completions
  kUnknown,
};
std::string_view endpointName(Endpoint e);
// The endpoint of that name (as endpointName gives it); nullopt for none.
std::optional<Endpoint> endpointByName(std::string_view name);

// Names a hold (see Simulator::holdJob); 0 is none.
using HoldID = std::uint64_t;

// A fault switched on, as it stands now: its count and startingAt less the
// requests it has met, a sequence's steps less those given.
struct ActiveFault {
  Endpoint endpoint = Endpoint::kUnknown;
  Fault fault;
};

// A hold in place.
struct HoldInfo {
  HoldID id = 0;
  std::string at;  // "job", "service", "request" or "upload"
  std::string userID;
  std::string serial;
  std::string phase;                       // a job's phase or a start's stage
  Endpoint endpoint = Endpoint::kUnknown;  // requests
  std::uint64_t atByte = 0;                // uploads
  bool held = false;                       // something has stopped at it
};

// One request as the simulator received it.
struct ReceivedRequest {
  Endpoint endpoint = Endpoint::kUnknown;
  std::string method;
  std::string path;    // percent-decoded
  std::string query;   // raw, without "?"
  std::string userID;  // X-TW-User-ID; empty when absent
  std::string serial;  // device named in the path, if any
  std::string body;    // JSON body text; empty for uploads
  // Every request header as received, in order (names as the client wrote
  // them).
  std::vector<std::pair<std::string, std::string>> headers;
  // Uploads: the text fields, the file part's file name and byte count.
  std::vector<std::pair<std::string, std::string>> uploadFields;
  std::string uploadFileName;
  std::uint64_t uploadBytes = 0;
  int status = 0;  // the status answered; 0 when none was sent
  // Numbers the requests in the order received, from 1; clearRequests does
  // not start it again.
  std::uint64_t seq = 0;
  std::chrono::system_clock::time_point receivedAt{};
  std::chrono::system_clock::time_point answeredAt{};  // the epoch while unanswered

  // The first header of that name (ASCII case ignored); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalFoldASCII(k, name)) return v;
    }
    return std::nullopt;
  }
};

// One upload the simulator accepted (verified) or refused.
struct UploadRecord {
  std::string userID;
  std::string serial;
  StoredFile file;
  bool verified = false;
  std::string error;  // why it was refused
};

// A deployed service as the device sees it.
struct ServiceState {
  std::string serviceID;
  std::string compose;
  std::string image;
  bool running = false;  // stopped services keep their directory
  // "starting", "loading-weights", "health-check", "running", "stopped",
  // "failed" (a start that failed, see Fault::DeployFailsAt)
  std::string stage;
  // Read from the Compose text: the folder mounted at "/model" and the
  // cache root (the "/cache" volume's host path less "/cache"), both as
  // written; the context length (0 when unchecked); the id the model API
  // serves.
  std::string modelDirectory;
  std::string cacheRoot;
  std::int64_t contextLength = 0;
  std::string servedModelID;
};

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

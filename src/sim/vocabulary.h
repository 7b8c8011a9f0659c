// The simulator's vocabulary: its settings, the devices and files a world
// holds, the endpoints (for faults, holds and the request log), and what the
// simulator reports of its holds, requests, uploads and services. Every
// inner file of the simulator and every caller of Simulator use these.
//
// Plain value types (endpointName and endpointByName are pure functions):
// safe to copy and to use from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace loomcore::sim

// World: the state behind the simulator - users and their devices, the
// files on devices and on the network drive, host jobs, deployed services,
// faults and the request log - and the answers of every endpoint.
//
// Handlers take a plain Call and give back an Answer, so the socket code
// (http_side) stays thin and the behaviour is testable without sockets. One
// mutex guards all state; every public method takes it briefly and may be
// called from any thread. Jobs and service starts advance lazily from the
// steady clock whenever they are looked at, so no timer threads are needed.
// While holding the mutex the world calls only ModelAPIControl, which never
// calls back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/thread_annotations.h"
#include "sim/faults.h"
#include "sim/holds.h"
#include "sim/host_routes.h"
#include "sim/vocabulary.h"
#include "sim/timeline.h"
#include "sim/upload_check.h"

namespace loomcore::sim {

// How often something held re-checks whether its hold is gone.
inline constexpr std::chrono::milliseconds kHoldRecheck{5};

struct Call {
  std::string method;
  std::string target;  // as sent: path and query
  std::string userID;  // X-TW-User-ID, empty when absent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Answer {
  enum class Mode { kReply, kHang, kCut };
  Mode mode = Mode::kReply;
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  std::string contentType;  // empty: JSON or plain text, by the body
  bool chunked = false;     // sent with chunked transfer coding
  // When set, the answer is computed by this after `delay` (status and body
  // above are then unused); it may itself be another deferred answer.
  std::function<Answer()> later;
  std::size_t logIndex = SIZE_MAX;  // the request's number (seq) in the log
};

// Makes sure a model API listener exists on a device address. Listeners
// stay open; whether the API answers is decided per request from the state
// (a device without a running service drops the connection unanswered).
class ModelAPIControl {
 public:
  virtual ~ModelAPIControl() = default;
  virtual Status listen(const std::string& ip) = 0;
};

class World {
 public:
  World(Settings settings, std::string driveRoot);
  void setModelAPIControl(ModelAPIControl* control) EXCLUDES(mu_);
  const Settings& settings() const { return settings_; }
  const std::string& driveRoot() const { return driveRoot_; }

  // Every host endpoint except the upload.
  Answer handle(const Call& call) EXCLUDES(mu_);

  // The upload in three steps: admit (before the body is read; an answer
  // means refuse with it after draining, or hang/cut), then the body goes
  // through an UploadCheck, then finish.
  struct UploadAdmission {
    std::optional<Answer> refuse;
    std::string userID;
    std::string serial;
    std::string boundary;                // of the multipart body
    std::chrono::milliseconds delay{0};  // a slow fault's delay of the answer
    bool early = false;                  // refuse at once, the body unread
    bool cutAfter = false;               // store the file, then close unanswered
    std::int64_t bytesPerSecond = 0;     // the body's rate limit; 0 none
    std::size_t logIndex = SIZE_MAX;     // the request's number in the log
  };
  UploadAdmission admitUpload(const Call& call, const std::string& contentType) EXCLUDES(mu_);
  Answer finishUpload(const UploadAdmission& admission, UploadCheck& check,
                      const Status& bodyStatus) EXCLUDES(mu_);
  // The body byte at which an upload hold stops this upload, if one does;
  // having read `bytes` that far, the upload counts as stopped there.
  std::optional<std::uint64_t> uploadStall(const UploadAdmission& admission, std::uint64_t bytes)
      EXCLUDES(mu_);

  // The model API of the device at `ip`.
  Answer handleModelAPI(const std::string& ip, const Call& call) EXCLUDES(mu_);

  // The answer to the request numbered `seq` was sent with `status`.
  void setLogStatus(std::size_t seq, int status) EXCLUDES(mu_);

  // --- scenario and observation (see Simulator) ---
  Device addDevice(const std::string& userID, Device device) EXCLUDES(mu_);
  bool removeDevice(const std::string& userID, const std::string& serial) EXCLUDES(mu_);
  bool changeDevice(const std::string& userID, const std::string& serial,
                    const std::function<void(Device&)>& change) EXCLUDES(mu_);
  bool addStoredFile(const std::string& userID, const std::string& serial, StoredFile file)
      EXCLUDES(mu_);
  bool setImage(const std::string& userID, const std::string& serial, const std::string& image,
                const std::string& imageID) EXCLUDES(mu_);
  bool setWarmCache(const std::string& userID, const std::string& serial,
                    const std::string& serviceID, const std::string& fingerprint) EXCLUDES(mu_);
  void setBaseImage(const std::string& image, const std::string& baseImage) EXCLUDES(mu_);
  bool setServedModelID(const std::string& userID, const std::string& serial, const std::string& id)
      EXCLUDES(mu_);
  Status writeDriveFile(const std::string& storagePath, const std::string& role,
                        const std::string& name, std::uint64_t size, const std::string& sha256)
      EXCLUDES(mu_);
  void setFault(Endpoint endpoint, Fault fault) EXCLUDES(mu_);
  void addFault(Endpoint endpoint, Fault fault) EXCLUDES(mu_);
  void clearFault(Endpoint endpoint) EXCLUDES(mu_);
  void clearFaults() EXCLUDES(mu_);
  std::vector<ActiveFault> faults() const EXCLUDES(mu_);
  std::vector<ReceivedRequest> requests() const EXCLUDES(mu_);
  void clearRequests() EXCLUDES(mu_);
  bool waitForRequest(Endpoint endpoint, std::size_t n, std::chrono::milliseconds timeout) const
      EXCLUDES(mu_);
  std::vector<UploadRecord> uploads() const EXCLUDES(mu_);
  std::vector<Device> devices(const std::string& userID) const EXCLUDES(mu_);
  std::vector<StoredFile> storedFiles(const std::string& userID, const std::string& serial) const
      EXCLUDES(mu_);
  std::optional<std::string> imageID(const std::string& userID, const std::string& serial,
                                     const std::string& image) const EXCLUDES(mu_);
  std::optional<ServiceState> service(const std::string& userID, const std::string& serial,
                                      const std::string& serviceID) EXCLUDES(mu_);
  std::vector<std::string> driveFiles() const EXCLUDES(mu_);
  // Holds (see Simulator).
  HoldID hold(Hold h) EXCLUDES(mu_);
  bool release(HoldID id) EXCLUDES(mu_);
  void releaseAll() EXCLUDES(mu_);
  bool waitHeld(HoldID id, std::chrono::milliseconds timeout) EXCLUDES(mu_);
  std::vector<HoldInfo> holds() const EXCLUDES(mu_);
  // Forgets the model API control (used by stop).
  void detachModelAPI() EXCLUDES(mu_);

 private:
  struct Deployed {
    std::string id;
    std::string compose;
    std::string image;
    Timeline start;  // "starting", "loading-weights", "health-check"
    std::string modelDirectory, cacheRoot, servedModelID;
    std::int64_t contextLength = 0;
    bool running = true;
    // A start that fails on reaching stage `failAt` (3: up), answering the
    // deploy `failStatus` with `failBody`.
    int failAt = -1;
    int failStatus = 500;
    std::string failBody;
    bool failed = false;
    std::uint64_t generation = 0;
  };
  struct DeviceState {
    Device info;
    std::vector<StoredFile> files;
    std::map<std::string, std::string> images;      // reference -> id
    std::map<std::string, std::string> warmCaches;  // service id -> fingerprint
    std::map<std::string, Deployed> deployed;       // service id -> service
    std::set<std::string> reportedRoots;            // artifact roots artifacts/status named
    std::optional<std::string> servedModelID;       // the model API's id, set by a test
  };
  struct JobFile {
    std::string role, name, sha256, relPath;
    std::uint64_t size = 0;
    bool fetch = true;  // false: already on the drive, reused
    bool written = false;
    bool verified = false;
  };
  struct Job {
    enum class Kind { kDownload, kImageLoad } kind = Kind::kDownload;
    std::string id, userID, serial;
    Timeline course;  // the phases; built when the job starts
    std::vector<JobFile> files;
    std::string image, imageID;  // image load
    bool failHalfway = false;
    bool baseChecked = false;  // image load: the base image was looked for
    std::string failError;
    bool ended = false;
    nlohmann::json state;  // the artifactJob members as last computed
  };
  struct DriveEntry {
    std::uint64_t size = 0;
    std::string sha256;
  };

  // Helpers; the caller holds mu_.
  // Logs the request and gives its number. Entries are found by number, not
  // position, so an answer that comes after clearRequests finds no entry
  // instead of a later request's.
  std::size_t logLocked(const Call& call, const RouteMatch& route) REQUIRES(mu_);
  ReceivedRequest* logEntryLocked(std::size_t seq) REQUIRES(mu_);
  void noteAnsweredLocked(std::size_t seq, int status) REQUIRES(mu_);
  std::optional<Fault> takeFaultLocked(const FaultQuery& q) REQUIRES(mu_) {
    return faults_.take(q);
  }
  DeviceState* findDeviceLocked(const std::string& userID, const std::string& serial) REQUIRES(mu_);
  const DeviceState* findDeviceLocked(const std::string& userID, const std::string& serial) const
      REQUIRES(mu_);
  std::pair<std::string, DeviceState*> deviceByIPLocked(const std::string& ip) REQUIRES(mu_);
  std::string assignIPLocked() REQUIRES(mu_);
  bool modelAPIUpLocked(const DeviceState& d) const REQUIRES(mu_);
  // Where a service start stands now; the stage is 3 once it is up.
  struct StartPoint {
    int stage = 3;
    int phaseProgress = 100;
    int progress = 100;
  };
  StartPoint startPointLocked(const std::string& userID, const std::string& serial, Deployed& s,
                              SteadyClock::time_point now) REQUIRES(mu_);
  // Brings every job and service start up to `now` (so that holds they have
  // reached take effect) and tells when the next of them moves on.
  std::optional<SteadyClock::time_point> observeAllLocked(SteadyClock::time_point now)
      REQUIRES(mu_);
  // Timelines stopped by a hold that is gone move on.
  void recheckHeldLocked(SteadyClock::time_point now) REQUIRES(mu_);
  void noteHeldLocked(HoldID id) REQUIRES(mu_);
  // A deferred answer that waits while the hold is in place, then gives
  // what `then` computes (`then` takes the lock itself).
  Answer whileHeld(HoldID id, std::function<Answer()> then) REQUIRES(mu_);
  Answer deployAnswerLocked(const std::string& userID, const std::string& serial,
                            const std::string& serviceID, std::uint64_t generation) REQUIRES(mu_);
  Status materializeLocked(const JobFile& f) REQUIRES(mu_);

  Answer route(const Call& call, const RouteMatch& m, std::size_t logIndex) REQUIRES(mu_);
  Answer devicesList(const std::string& userID) REQUIRES(mu_);
  Answer processStop(DeviceState& d, const nlohmann::json& body) REQUIRES(mu_);
  Answer artifactsStatus(DeviceState& d, const nlohmann::json& body) REQUIRES(mu_);
  Answer imagesStatus(DeviceState& d, const nlohmann::json& body, const std::optional<Fault>& f)
      REQUIRES(mu_);
  Answer prepareStart(const std::string& userID, const nlohmann::json& body,
                      const std::optional<Fault>& f) REQUIRES(mu_);
  Answer jobPoll(const std::string& userID, const std::string& serial, Job::Kind kind,
                 const std::string& jobID, bool cancel, const std::optional<Fault>& f)
      REQUIRES(mu_);
  Answer imageLoadStart(const std::string& userID, DeviceState& d, const nlohmann::json& body,
                        const std::optional<Fault>& f) REQUIRES(mu_);
  Answer cacheRestore(DeviceState& d, const nlohmann::json& body) REQUIRES(mu_);
  Answer deploy(const std::string& userID, DeviceState& d, const nlohmann::json& body,
                const std::optional<Fault>& f) REQUIRES(mu_);
  Answer serviceProgress(const std::string& userID, DeviceState& d, const std::string& serviceID)
      REQUIRES(mu_);
  Answer serviceDelete(DeviceState& d, const std::string& serviceID) REQUIRES(mu_);
  void advanceLocked(Job& job, SteadyClock::time_point now) REQUIRES(mu_);
  // Every unfinished job of every user, up to `now`.
  void advanceJobsLocked(SteadyClock::time_point now) REQUIRES(mu_);
  void advanceDownloadLocked(Job& job, const Timeline::Position& p, bool failing) REQUIRES(mu_);
  void advanceImageLoadLocked(Job& job, const Timeline::Position& p, bool failing) REQUIRES(mu_);
  std::string newJobIDLocked() REQUIRES(mu_);

  const Settings settings_;
  const std::string driveRoot_;

  mutable Mutex mu_;
  // Signalled whenever a request is logged, so that waiters wake at once.
  mutable CondVar changed_;
  ModelAPIControl* modelAPI_ GUARDED_BY(mu_) = nullptr;
  std::map<std::string, std::vector<DeviceState>> users_ GUARDED_BY(mu_);
  std::map<std::string, Job> jobs_ GUARDED_BY(mu_);
  std::map<std::string, DriveEntry> drive_ GUARDED_BY(mu_);  // relative path -> entry
  std::set<std::pair<std::string, std::uint64_t>> synthetic_ GUARDED_BY(mu_);  // digest, size
  std::map<std::string, std::string> baseImages_ GUARDED_BY(mu_);              // image -> its base
  FaultBook faults_ GUARDED_BY(mu_);
  HoldBook holds_ GUARDED_BY(mu_);
  std::vector<ReceivedRequest> log_ GUARDED_BY(mu_);
  std::uint64_t logFirst_ GUARDED_BY(mu_) =
      1;  // the number of log_.front(), or of the next request
  std::vector<UploadRecord> uploads_ GUARDED_BY(mu_);
  std::uint64_t nextJob_ GUARDED_BY(mu_) = 1;
  std::uint64_t nextGeneration_ GUARDED_BY(mu_) = 1;
  std::uint64_t randomState_ GUARDED_BY(mu_);
};

// JSON answers.
Answer jsonAnswer(int status, const nlohmann::json& body);
Answer errorAnswer(int status, const std::string& message);
// The answer `a` would have been, but the connection is closed instead of
// sending it; a deferred answer is cut once it is due.
Answer cutWhenAnswered(Answer a);

}  // namespace loomcore::sim

// Fault: how the simulator answers requests of one endpoint otherwise than
// its state would, and which requests a fault meets. Part of the simulator's
// public face (included by vocabulary.h). A plain value type: safe to copy
// and hand between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace loomcore::sim {

// A fault answers requests of one endpoint otherwise than the state would.
// Switched on with Simulator::setFault or addFault. By default it meets every
// request of its endpoint; the target methods narrow it to one user, one
// device (the model API counts as its device's) or one image reference, and
// startingAt lets the first matching requests pass. `count` says how many
// matching requests it then meets (-1: all until cleared).
struct Fault {
  enum class Kind {
    kStatus,         // answer `status` with `body` (JSON or text as given)
    kHang,           // read the request, never answer until the client leaves
    kCut,            // read the request, then close the connection unanswered
    kCutAfter,       // handle the request as usual, then close the connection unanswered
    kSlow,           // answer normally after `delay`
    kWrongImageID,   // images/load loads, or images/status reports, another id
    kJobFails,       // the started job fails half-way with `body` as its error
    kNoJobID,        // the job start answers "running" without a job id
    kWrongJobID,     // a job start or poll answers with a job id the host does not know
    kPass,           // the normal answer (a step of a sequence)
    kSequence,       // `steps`, one per matching request, then normal answers
    kDeployFailsAt,  // services/deploy: the start fails on reaching `stage`
    kThrottle,       // upload: the body is read at `bytesPerSecond` at most
    kRefuseEarly,    // upload: answer `status`, `body` at once, body unread
  };
  Kind kind = Kind::kStatus;
  int status = 500;
  std::string body;
  std::chrono::milliseconds delay{0};
  // How many matching requests the fault applies to; -1 for all until
  // cleared. A sequence applies to as many as it has steps.
  int count = -1;

  // Targets; empty matches any.
  std::string userID;        // X-TW-User-ID (for the model API: the device's owner)
  std::string serial;        // the device named in the path, or the model API's device
  std::string image;         // the request body's member "image" (images/status, images/load)
  int skip = 0;              // matching requests let pass before the fault applies
  std::vector<Fault> steps;  // kSequence
  std::string stage;         // kDeployFailsAt
  std::int64_t bytesPerSecond = 0;  // kThrottle

  static Fault Status(int status, std::string body, int count = -1) {
    return make(Kind::kStatus, count, status, std::move(body));
  }
  static Fault Hang(int count = -1) { return make(Kind::kHang, count); }
  // The host did not take the request: nothing of it is done.
  static Fault Cut(int count = -1) { return make(Kind::kCut, count); }
  // The host took the request and did its work (the job starts, the file is
  // stored, the service deploys...), but its answer is lost. A deploy that
  // waits for the start is cut once the start has ended.
  static Fault CutAfter(int count = -1) { return make(Kind::kCutAfter, count); }
  static Fault Slow(std::chrono::milliseconds delay, int count = -1) {
    Fault f = make(Kind::kSlow, count);
    f.delay = delay;
    return f;
  }
  static Fault WrongImageID(int count = -1) { return make(Kind::kWrongImageID, count); }
  // `error` becomes the failed job's "error" member.
  static Fault JobFails(std::string error, int count = -1) {
    return make(Kind::kJobFails, count, 500, std::move(error));
  }
  static Fault NoJobID(int count = -1) { return make(Kind::kNoJobID, count); }
  // Job starts (artifacts/prepare, images/load): the job starts, but the
  // answer names kUnknownJobID. Job polls: the answer is the state of a
  // just-begun ("running") job of that id.
  static Fault WrongJobID(int count = -1) { return make(Kind::kWrongJobID, count); }
  static constexpr const char* kUnknownJobID = "job-ffffffffffffffff";
  // The normal answer; as a step of a sequence.
  static Fault Pass() { return make(Kind::kPass, 1); }
  // Scripted answers: the first matching request meets steps[0], the next
  // steps[1], and so on; after the last, requests are answered normally.
  // The steps' own targets are not looked at.
  static Fault Sequence(std::vector<Fault> steps) {
    Fault f = make(Kind::kSequence, static_cast<int>(steps.size()));
    f.steps = std::move(steps);
    return f;
  }

  // A late deploy failure: the service starts and its progress advances;
  // once it reaches `stage` ("starting", "loading-weights", "health-check"
  // or "running") the start fails, the deploy request is answered `status`
  // with `body` and services/progress reports stage "failed". Its model API
  // never becomes ready. Also when the deploy does not wait for the start.
  static Fault DeployFailsAt(std::string stage, int status, std::string body, int count = -1) {
    Fault f = make(Kind::kDeployFailsAt, count, status, std::move(body));
    f.stage = std::move(stage);
    return f;
  }

  // Uploads: the body is read at no more than `bytesPerSecond` on average.
  static Fault Throttle(std::int64_t bytesPerSecond, int count = -1) {
    Fault f = make(Kind::kThrottle, count);
    f.bytesPerSecond = bytesPerSecond;
    return f;
  }
  // Uploads: answered `status` with `body` as soon as the headers are in,
  // without reading the body first (no "100 Continue" either); the
  // connection is then closed, discarding what the client still sends. On
  // other endpoints it acts as Status.
  static Fault RefuseEarly(int status, std::string body, int count = -1) {
    return make(Kind::kRefuseEarly, count, status, std::move(body));
  }

  // Narrowed copies:
  //   Fault::Status(404, R"({"error":"no image"})").forImage(baseRef)
  //   Fault::Status(503, "{}", 1).forDevice("T5K-2").startingAt(3)
  Fault forUser(std::string user) const {
    Fault f = *this;
    f.userID = std::move(user);
    return f;
  }
  Fault forDevice(std::string serialNumber) const {
    Fault f = *this;
    f.serial = std::move(serialNumber);
    return f;
  }
  Fault forImage(std::string reference) const {
    Fault f = *this;
    f.image = std::move(reference);
    return f;
  }
  // The fault first applies to the k-th matching request (1: the next one)
  // counted from when it is switched on.
  Fault startingAt(int k) const {
    Fault f = *this;
    f.skip = k > 1 ? k - 1 : 0;
    return f;
  }

 private:
  static Fault make(Kind kind, int count, int status = 500, std::string body = {}) {
    Fault f;
    f.kind = kind;
    f.count = count;
    f.status = status;
    f.body = std::move(body);
    return f;
  }
};

}  // namespace loomcore::sim

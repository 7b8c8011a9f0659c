// The hold book and the holds of each kind; see holds.h. The book is used
// under the World's mutex only; the hold makers are pure functions.
#include "sim/holds.h"

namespace loomcore::sim {

// Builds holds from a test's criteria and answers whether some piece of work must stop at one. The
// makers for jobs, services and requests turn away a point they do not support with nullopt, so
// the caller learns of it before anything is added. In the book an ID stands for both a hold and
// its place in line: IDs count up from 1, the map iterates in that order, and 0 is left to mean
// "none". What has been met is kept apart from the holds, so removing a hold does not forget it.
std::optional<Hold> jobHold(const std::string& userID, const std::string& phase,
                            const std::string& serial) {
  static const std::set<std::string> kPhases = {"downloading", "verifying", "transferring",
                                                "loading"};
  if (kPhases.count(phase) == 0) return std::nullopt;
  Hold h;
  h.kind = Hold::Kind::kJob;
  h.userID = userID;
  h.serial = serial;
  h.phase = phase;
  return h;
}

std::optional<Hold> serviceHold(const std::string& userID, const std::string& serial,
                                const std::string& stage) {
  static const std::set<std::string> kStages = {"starting", "loading-weights", "health-check"};
  if (kStages.count(stage) == 0) return std::nullopt;
  Hold h;
  h.kind = Hold::Kind::kService;
  h.userID = userID;
  h.serial = serial;
  // The stage shares the phase field with jobs; the kind keeps the two apart when find compares
  // them.
  h.phase = stage;
  return h;
}

std::optional<Hold> requestHold(Endpoint endpoint, const std::string& userID,
                                const std::string& serial) {
  // Uploads stop at a byte instead, through uploadHold, and kUnknown is the filler that job and
  // service lookups pass to find.
  if (endpoint == Endpoint::kUnknown || endpoint == Endpoint::kUpload ||
      endpoint == Endpoint::kModelList || endpoint == Endpoint::kModelChat) {
    return std::nullopt;
  }
  Hold h;
  h.kind = Hold::Kind::kRequest;
  h.endpoint = endpoint;
  h.userID = userID;
  h.serial = serial;
  return h;
}

Hold uploadHold(const std::string& userID, const std::string& serial, std::uint64_t atByte) {
  Hold h;
  h.kind = Hold::Kind::kUpload;
  h.userID = userID;
  h.serial = serial;
  h.atByte = atByte;
  return h;
}

HoldID HoldBook::add(Hold h) {
  HoldID id = next_++;
  holds_.emplace(id, std::move(h));
  return id;
}

bool HoldBook::remove(HoldID id) { return holds_.erase(id) > 0; }

// met_ and next_ stay as they are, so an ID from before the clear still answers met() and is not
// given to a later hold.
void HoldBook::clear() { holds_.clear(); }

HoldID HoldBook::find(Hold::Kind kind, const std::string& userID, const std::string& serial,
                      const std::string* phase, Endpoint e) const {
  for (const auto& [id, h] : holds_) {
    // An empty field is a wildcard in the hold, not in the question: a lookup with an empty serial
    // matches just the holds that name no serial. A null phase skips the phase test.
    if (h.kind != kind || (!h.userID.empty() && h.userID != userID) ||
        (!h.serial.empty() && h.serial != serial) || (phase != nullptr && h.phase != *phase) ||
        (kind == Hold::Kind::kRequest && h.endpoint != e)) {
      continue;
    }
    return id;
  }
  return 0;
}

HoldID HoldBook::job(const std::string& userID, const std::string& serial,
                     const std::string& phase) const {
  return find(Hold::Kind::kJob, userID, serial, &phase, Endpoint::kUnknown);
}

HoldID HoldBook::service(const std::string& userID, const std::string& serial,
                         const std::string& stage) const {
  return find(Hold::Kind::kService, userID, serial, &stage, Endpoint::kUnknown);
}

HoldID HoldBook::request(Endpoint e, const std::string& userID, const std::string& serial) const {
  return find(Hold::Kind::kRequest, userID, serial, nullptr, e);
}

std::optional<std::pair<HoldID, std::uint64_t>> HoldBook::upload(const std::string& userID,
                                                                 const std::string& serial) const {
  std::optional<std::pair<HoldID, std::uint64_t>> best;
  for (const auto& [id, h] : holds_) {
    if (h.kind != Hold::Kind::kUpload || (!h.userID.empty() && h.userID != userID) ||
        (!h.serial.empty() && h.serial != serial)) {
      continue;
    }
    // The strict comparison keeps the hold placed first on a tie: with hold 3 at byte 4096 and
    // holds 5 and 6 at byte 1024, the result is (5, 1024).
    if (!best || h.atByte < best->second) best = std::make_pair(id, h.atByte);
  }
  return best;
}

std::vector<HoldInfo> HoldBook::list() const {
  // Indexed by the enum's value, so the order must follow Hold::Kind's declaration; a new kind
  // needs its name here.
  static constexpr const char* kAt[] = {"job", "service", "upload", "request"};
  std::vector<HoldInfo> out;
  for (const auto& [id, h] : holds_) {
    out.push_back(HoldInfo{id, kAt[static_cast<int>(h.kind)], h.userID, h.serial, h.phase,
                           h.endpoint, h.atByte, met(id)});
  }
  return out;
}

}  // namespace loomcore::sim

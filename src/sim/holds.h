// HoldBook: the holds a test has placed - where jobs, service starts,
// upload bodies and requests stop until released - and which of them have
// stopped something yet. It has no lock of its own: the World calls it with
// its mutex held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/vocabulary.h"
#include "sim/timeline.h"

namespace loomcore::sim {

struct Hold {
  enum class Kind { kJob, kService, kUpload, kRequest };
  Kind kind = Kind::kJob;
  std::string userID;  // empty: any user
  std::string serial;  // empty: any device (jobs: a serial names image loads on it)
  std::string phase;   // job phase or service stage
  Endpoint endpoint = Endpoint::kUnknown;  // requests
  std::uint64_t atByte = 0;                // uploads
};

// The hold of each kind, as Simulator::holdJob, holdService, holdRequests
// and holdUpload describe it; nullopt where the phase, stage or endpoint is
// not one a hold can stop at.
std::optional<Hold> jobHold(const std::string& userID, const std::string& phase,
                            const std::string& serial);
std::optional<Hold> serviceHold(const std::string& userID, const std::string& serial,
                                const std::string& stage);
std::optional<Hold> requestHold(Endpoint endpoint, const std::string& userID,
                                const std::string& serial);
Hold uploadHold(const std::string& userID, const std::string& serial, std::uint64_t atByte);

class HoldBook {
 public:
  HoldID add(Hold h);
  bool remove(HoldID id);
  void clear();
  bool exists(HoldID id) const { return holds_.count(id) != 0; }

  // The first hold placed that stops this; 0 for none.
  HoldID job(const std::string& userID, const std::string& serial, const std::string& phase) const;
  HoldID service(const std::string& userID, const std::string& serial,
                 const std::string& stage) const;
  HoldID request(Endpoint e, const std::string& userID, const std::string& serial) const;
  // The upload hold that stops a body earliest, with its byte.
  std::optional<std::pair<HoldID, std::uint64_t>> upload(const std::string& userID,
                                                         const std::string& serial) const;

  // Something has been stopped at the hold; remembered after its release.
  void markMet(HoldID id) { met_.insert(id); }
  bool met(HoldID id) const { return met_.count(id) != 0; }

  std::vector<HoldInfo> list() const;

 private:
  HoldID find(Hold::Kind kind, const std::string& userID, const std::string& serial,
              const std::string* phase, Endpoint e) const;

  std::map<HoldID, Hold> holds_;  // in the order placed
  std::set<HoldID> met_;
  HoldID next_ = 1;
};

}  // namespace loomcore::sim

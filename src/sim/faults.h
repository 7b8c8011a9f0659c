// FaultBook: the faults switched on per endpoint, with their targets and
// counts, and the choice of the fault that one request meets. It has no lock
// of its own: the World calls it with its mutex held.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/vocabulary.h"

namespace loomcore::sim {

// What a fault's target is compared with.
struct FaultQuery {
  Endpoint endpoint = Endpoint::kUnknown;
  std::string_view userID;  // the request's user (the device owner for the model API)
  std::string_view serial;  // the device the request is about; empty for none
  std::string_view body;    // the JSON body, read only when a fault targets an image
};

class FaultBook {
 public:
  void set(Endpoint e, Fault f);  // replaces every fault of `e`
  void add(Endpoint e, Fault f);  // after those of `e`
  void clear(Endpoint e);
  void clear();

  // The fault that this request meets, or nullopt for the normal answer.
  // Every fault of the endpoint whose target matches counts the request
  // (first against its `skip`); the first one past its skip applies and
  // uses up one of its `count`. A sequence gives its next step; a Pass step
  // means the normal answer.
  std::optional<Fault> take(const FaultQuery& q);

  std::vector<ActiveFault> list() const;

 private:
  std::map<Endpoint, std::vector<Fault>> faults_;
};

}  // namespace loomcore::sim

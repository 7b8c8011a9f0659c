// ControlAPI: the simulator driven over HTTP - faults, holds, the request
// log and the devices - under the prefix /_sim/, which the model-host
// service never uses. It maps JSON calls onto the simulator's World
// and nothing else; docs/simulator.md shows each call.
//
// Served by the simulator's own sockets when Settings::control is on.
// handle() may run on several threads at once: it keeps no state of its own
// and the World locks for itself. It never waits for the simulator's
// start or stop, so a stop may join the threads that run it.
#pragma once

#include <string_view>

#include "sim/world.h"

namespace loomcore::sim {

inline constexpr std::string_view kControlPrefix = "/_sim";

class ControlAPI {
 public:
  explicit ControlAPI(World& world) : world_(world) {}

  // Whether a request target belongs to the control API ("/_sim" or below).
  static bool owns(std::string_view target);

  // Answers one control call; errors are JSON {"error": "..."} with 400
  // (a bad call), 404 (no such call, device or hold) or 405.
  Answer handle(const Call& call);

 private:
  World& world_;
};

}  // namespace loomcore::sim

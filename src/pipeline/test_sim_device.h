// The device a test's simulator plays, as device selection hands it to the
// runner: online, with its serial number, name, model and address. For the
// tests that run deployments against the simulator. A pure function; safe
// from any thread.
#pragma once

#include "host/host_device.h"
#include "sim/simulator.h"

namespace loomcore::testing {

inline hostDevice selectedDeviceOf(const sim::Device& played) {
  hostDevice d;
  d.SerialNumber = played.serialNumber;
  d.Name = played.name;
  d.Model = played.model;
  d.IP = played.ip;
  d.Online = true;
  return d;
}

}  // namespace loomcore::testing

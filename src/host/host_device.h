// hostDevice: one device of the user as the model-host service lists it and
// as the UI receives it. A plain value.
#pragma once

#include <string>

namespace loomcore {

struct hostDevice {
  std::string SerialNumber;
  std::string Name;
  std::string Model;
  std::string IP;
  bool Online = false;
  bool ModelReady = false;
};

}  // namespace loomcore

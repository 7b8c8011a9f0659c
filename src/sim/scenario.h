// Scenario: what model-host-sim starts with - its settings and the devices of
// each user - read from a JSON scenario file and/or command-line flags. Pure
// parsing, no effects; safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/status.h"
#include "sim/vocabulary.h"

namespace loomcore::sim {

struct Scenario {
  Settings settings;
  std::vector<std::pair<std::string, Device>> devices;  // user id, device
  // Files in a device's artifact store from the start (a device member
  // "storedFiles"), so that a long run of deployments need not upload a
  // whole model to each device first.
  struct Stored {
    std::string userID, serial;
    StoredFile file;
  };
  std::vector<Stored> storedFiles;
  std::string urlFile;  // where to write the base URL once listening
};

// {"settings": {...}, "users": {"<user id>": [<device>, ...]}}; unknown
// members are refused so that a misspelt setting does not pass unnoticed.
Status applyScenarioJSON(const nlohmann::json& doc, Scenario& out);

// The command line (without argv[0]). --scenario FILE is read first, then
// the other flags change it, in order; see docs/simulator.md. `readFile`
// reads the scenario file.
Result<Scenario> parseCommandLine(
    const std::vector<std::string>& args,
    const std::function<Result<std::string>(const std::string&)>& readFile);

// The usage text.
std::string usage();

}  // namespace loomcore::sim

// model-host-sim: the simulator as a program, for the demo and for trying the
// service by hand. Serves until SIGINT or SIGTERM; signals are taken by
// sigwait on the main thread, before any other thread exists.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/stop_signals.h"
#include "sim/scenario.h"
#include "sim/simulator.h"

using namespace loomcore;

// Parses the arguments, fills the simulator with the scenario, starts it and then blocks until a
// stop signal. Exit status 2 means a bad command line or scenario, 1 a simulator that could not
// start, and 0 help or an ordinary stop.
int main(int argc, char** argv) {
  // A new thread inherits the signal mask of its creator, so this has to come before
  // simulator.start().
  const loomcore::StopSignals stopSignals;  // before any other thread

  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    std::cout << sim::usage();
    return 0;
  }
  // The parser gets file access as a function, which lets the tests pass a string instead. A file
  // that cannot be opened comes back as an error status and ends in exit status 2.
  auto scenario = sim::parseCommandLine(args, [](const std::string& path) -> Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Status::Error("cannot open " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  });
  if (!scenario.ok()) {
    std::cerr << "model-host-sim: " << scenario.status().message() << "\n" << sim::usage();
    return 2;
  }
  sim::Simulator simulator(scenario->settings);
  for (auto& [user, device] : scenario->devices) {
    sim::Device d = simulator.addDevice(user, device);
    std::cerr << "model-host-sim: user " << user << ": " << d.serialNumber << " \"" << d.name
              << "\" (" << d.model << ") at " << d.ip << (d.online ? "" : ", offline") << "\n";
  }
  // A stored file names its device by user and serial, so this loop comes after the one that adds
  // the devices.
  for (const sim::Scenario::Stored& s : scenario->storedFiles) {
    simulator.addStoredFile(s.userID, s.serial, s.file);
  }
  Status started = simulator.start();
  if (!started.ok()) {
    std::cerr << "model-host-sim: " << started.message() << "\n";
    return 1;
  }
  std::cerr << "model-host-sim: listening on " << simulator.baseURL() << ", network drive "
            << simulator.networkDrive() << "\n";
  if (scenario->settings.control) {
    std::cerr << "model-host-sim: control API at " << simulator.baseURL() << "/_sim/\n";
  }
  if (!scenario->urlFile.empty()) {
    // The URL goes to a ".tmp" file that is then renamed, so a script waiting for the final name
    // does not find it half written.
    std::ofstream out(scenario->urlFile + ".tmp");
    out << simulator.baseURL() << "\n";
    // Closing flushes the text, which must happen before the rename makes the file visible.
    out.close();
    std::rename((scenario->urlFile + ".tmp").c_str(), scenario->urlFile.c_str());
  }
  stopSignals.wait();
  std::cerr << "model-host-sim: stopping\n";
  simulator.stop();
  return 0;
}

// Scenario files and flags of model-host-sim. Single-threaded.
#include "sim/scenario.h"

#include <gtest/gtest.h>

namespace loomcore::sim {
namespace {

// Runs the real command-line parser with a fake reader that hands back `file` for whatever path is
// asked for, so no test touches the disk and the path after --scenario can be any word.
Result<Scenario> parse(std::vector<std::string> args, std::string file = "") {
  return parseCommandLine(args, [&](const std::string&) -> Result<std::string> { return file; });
}

// Covers one scenario built from both sources. --port stands before --scenario in the arguments
// and still beats the file's port 1, so precedence does not depend on the order of the arguments.
TEST(Scenario, FileThenFlags) {
  auto sc =
      parse({"--port", "9100", "--scenario", "s.json", "--user", "u2", "--device",
             "S9,Orin,Jetson Orin,offline", "--control", "--stage-ms", "250"},
            R"({"settings": {"port": 1, "downloadBytesPerSecond": 1000, "serviceStageMillis": 5,
                                   "baseImages": {"rt:2": "base:1"}},
                      "users": {"u1": [{"serialNumber": "S1", "name": "Thor",
                                        "services": {"ollama": {}}, "online": false,
                                        "storedFiles": [{"namespace": "ns", "role": "target",
                                                         "name": "a.json", "size": 12,
                                                         "sha256": "ab"}]}]}})");
  // ASSERT rather than EXPECT, because the lines below read through `sc`, which holds a scenario
  // only when parsing succeeded.
  ASSERT_TRUE(sc.ok()) << sc.status().message();
  EXPECT_EQ(sc->settings.port, 9100);  // the flag wins over the file
  EXPECT_EQ(sc->settings.downloadBytesPerSecond, 1000);
  // --stage-ms 250 replaces the file's serviceStageMillis of 5; both end up in
  // serviceStageDuration.
  EXPECT_EQ(sc->settings.serviceStageDuration.count(), 250);
  EXPECT_EQ(sc->settings.baseImages.at("rt:2"), "base:1");
  EXPECT_TRUE(sc->settings.control);  // a flag without a value
  // One device comes from the file (u1, S1) and one from --device (u2, S9), in that order. The
  // size is asserted because the next checks index the list.
  ASSERT_EQ(sc->devices.size(), 2u);
  EXPECT_EQ(sc->devices[0].first, "u1");
  EXPECT_FALSE(sc->devices[0].second.online);
  EXPECT_TRUE(sc->devices[0].second.services.contains("ollama"));
  // The third comma-separated field of --device is the model and may contain a space; the fourth,
  // "offline", clears `online`.
  EXPECT_EQ(sc->devices[1].second.model, "Jetson Orin");
  EXPECT_FALSE(sc->devices[1].second.online);
  ASSERT_EQ(sc->storedFiles.size(), 1u);
  const Scenario::Stored& stored = sc->storedFiles[0];
  EXPECT_EQ(stored.userID + " " + stored.serial, "u1 S1");
  EXPECT_EQ(stored.file.nameSpace + " " + stored.file.role + " " + stored.file.name,
            "ns target a.json");
  EXPECT_EQ(stored.file.size, 12u);
  EXPECT_EQ(stored.file.sha256, "ab");
}

// Each case gives one wrong input and a piece of the message it must produce. Rewording a parser
// message therefore breaks this test unless that piece stays in it.
TEST(Scenario, MistakesAreNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
    const char* error;
  };
  // Cases without --scenario leave `file` empty, since their mistake lies in the flags alone.
  const Case cases[] = {
      {{"--scenario", "f"}, R"({"settings": {"downloadBps": 1}})", "unknown setting: downloadBps"},
      {{"--scenario", "f"}, R"({"users": {"u": [{"name": "x"}]}})", "needs a serialNumber"},
      {{"--scenario", "f"}, "{", "not valid JSON"},
      {{"--scenario", "f"},
       R"({"users": {"u": [{"serialNumber": "S1", "storedFiles": [{"name": "a", "size": -1}]}]}})",
       "stored file member size"},
      {{"--scenario", "f"},
       R"({"users": {"u": [{"serialNumber": "S1", "storedFiles": [{"name": "a"}]}]}})",
       "needs a namespace, a role and a name"},
      {{"--device", "S1"}, "", "needs a --user"},
      {{"--port", "http"}, "", "needs a number"},
      {{"--user", "u", "--device", "S1,a,b,broken"}, "", "SERIAL[,NAME"},
      {{"--bogus", "1"}, "", "unknown flag"},
  };
  for (const auto& c : cases) {
    auto sc = parse(c.args, c.file);
    // Ends the whole test at the first input that is wrongly accepted, because there would be no
    // error message to search.
    ASSERT_FALSE(sc.ok());
    EXPECT_NE(sc.status().message().find(c.error), std::string::npos) << sc.status().message();
  }
}

}  // namespace
}  // namespace loomcore::sim

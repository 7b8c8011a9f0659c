// The coding agent "pi" itself (the pinned npm package, installed by the
// pi_agent_install test before this one) configured with nothing but the
// document a succeeded deployment hands out, and asked one line against the
// simulated device's model API, which answers it as a stream of server-sent
// events.
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/test_request.h"
#include "service/handlers.h"
#include "service/test_sim_server.h"
#include "sim/simulator.h"

namespace loomcore {
namespace {

using nlohmann::json;

constexpr const char* kUser = "alice";
constexpr const char* kSerial = "T5K-1";

Reply call(const Handler& h, const std::string& method, const std::string& path,
           const std::string& body = {}) {
  return testing::serve(h, testing::makeRequest(method, path, body, kUser));
}

// One argument for sh -c: the text in single quotes.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

CommandResult runCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

TEST(PiAgent, CompletesAPromptWithTheConfigurationOfASucceededDeployment) {
  ::unsetenv("TIDEWELL_USER_ID");
  sim::Simulator simulator;
  simulator.addDevice(kUser, sim::makeDevice(kSerial, "Thor A"));
  ASSERT_TRUE(simulator.start().ok());
  testing::SimServer s(simulator);
  const Handler deployments = handleDeployments(*s.srv);
  const Handler item = handleDeployment(*s.srv);

  const Reply accepted =
      call(deployments, "POST", "/api/v1/deployments", json{{"serialNumbers", {kSerial}}}.dump());
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  const std::string id = json::parse(accepted.body)["records"][0]["id"];
  s.tasks->waitIdle();
  const json record = json::parse(call(item, "GET", "/api/v1/deployments/" + id).body);
  ASSERT_EQ(record["status"], "succeeded") << record.dump();

  const Reply handed = call(item, "GET", "/api/v1/deployments/" + id + "/pi-agent-config");
  ASSERT_EQ(handed.status, 200) << handed.body;
  const json doc = json::parse(handed.body);
  ASSERT_EQ(doc["path"], "~/.pi/agent/models.json");

  // A home of its own, holding only the handed-out file at the handed-out
  // place.
  std::string home = (std::filesystem::path(::testing::TempDir()) / "pi-home.XXXXXX").string();
  ASSERT_NE(::mkdtemp(home.data()), nullptr);
  std::filesystem::create_directories(home + "/.pi/agent");
  std::ofstream(home + "/.pi/agent/models.json") << doc["config"].dump(2);

  const std::string provider = doc["config"]["providers"].begin().key();
  const std::string model = record["modelId"];
  ::setenv("PI_AGENT_INSTALL_DIR", LOOMCORE_PI_AGENT_DIR, 1);
  const CommandResult pi =
      runCommand("bash " + shellQuoted(LOOMCORE_PI_AGENT) + " run " + shellQuoted(home) + " " +
                 shellQuoted(provider) + " " + shellQuoted(model) + " 'Reply with OK.'");
  std::filesystem::remove_all(home);
  ASSERT_EQ(pi.exitCode, 0) << pi.output;
  EXPECT_NE(pi.output.find("OK"), std::string::npos) << pi.output;

  // The agent streamed its request, with the record's key, to the model the
  // record names.
  bool streamed = false;
  for (const sim::ReceivedRequest& r : simulator.requests(sim::Endpoint::kModelChat)) {
    const json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.value("stream", false)) continue;
    streamed = true;
    EXPECT_EQ(body["model"], model);
    bool bearer = false;
    for (const auto& [name, value] : r.headers) {
      if (name.size() == 13 && ::strncasecmp(name.c_str(), "authorization", 13) == 0) {
        bearer = value == "Bearer " + record["apiKey"].get<std::string>();
      }
    }
    EXPECT_TRUE(bearer) << "no Authorization with the record's key";
  }
  EXPECT_TRUE(streamed) << "pi sent no streamed chat request";
}

}  // namespace
}  // namespace loomcore

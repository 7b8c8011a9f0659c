// Runs the start command of the rendered pinned Compose file for real: under
// python3, in a private mount namespace whose root has two temporary folders
// at /model and /cache (container_run.sh beside this file), with a stand-in
// for the runtime program that records how it was started. Skipped where the
// system does not let the test make a mount namespace.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "catalogue/distribution.h"
#include "catalogue/profile.h"
#include "pinned/documents.h"
#include "pipeline/compose.h"

extern char** environ;

namespace loomcore {
namespace {

namespace fs = std::filesystem;

// Runs `argv` with its output (both streams) into `logPath`; the exit status,
// 128 + the signal for a killed process, or -1 when it could not start.
int run(const std::vector<std::string>& argv, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class StartScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespace needs no privilege from root; others map themselves to
    // root in a user namespace of their own.
    unshare_ = {"unshare", "--mount"};
    if (::geteuid() != 0) unshare_.push_back("--map-root-user");
    std::string tmpl = (fs::temp_directory_path() / "start_script_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    work_ = tmpl;
    for (const char* d : {"root", "model", "cache", "bin"}) fs::create_directory(work_ / d);

    std::vector<std::string> probe = unshare_;
    probe.push_back("true");
    if (run(probe, (work_ / "probe.log").string()) != 0) {
      GTEST_SKIP() << "no private mount namespace here: " << readFile(work_ / "probe.log");
    }

    // The stand-in runtime program: one line with the variable, then one
    // line per argument.
    const fs::path stub = work_ / "bin" / "loomcore-native";
    std::ofstream(stub) << "#!/bin/sh\n"
                        << "{ printf '%s\\n' \"LC_BRISKNOVA_YARN=${LC_BRISKNOVA_YARN-unset}\"\n"
                        << "  printf '%s\\n' \"$@\"; } > '" << (work_ / "started").string()
                        << "'\n";
    fs::permissions(stub, fs::perms::owner_all);
  }

  void TearDown() override {
    if (!work_.empty()) fs::remove_all(work_);
  }

  // The start command of the pinned Compose file rendered for `context`.
  static std::vector<std::string> command(std::int64_t context) {
    const PinnedDocuments docs = builtinDocuments();
    const profile prof = parseProfile(docs.profile).value();
    const std::string rendered =
        renderCompose(docs.compose, prof.Image, "/srv/model", "/srv/cache", context).value();
    std::vector<std::string> out;
    for (const auto& item : YAML::Load(rendered)["services"]["pellix"]["command"]) {
      out.push_back(item.as<std::string>());
    }
    return out;
  }

  // Runs the start command; the lines the stand-in recorded.
  std::vector<std::string> start(std::int64_t context) {
    fs::remove(work_ / "started");
    std::vector<std::string> argv = unshare_;
    argv.push_back(LOOMCORE_CONTAINER_RUN);
    for (const char* d : {"root", "model", "cache", "bin"}) argv.push_back((work_ / d).string());
    for (std::string& a : command(context)) argv.push_back(std::move(a));
    const int status = run(argv, (work_ / "run.log").string());
    EXPECT_EQ(status, 0) << readFile(work_ / "run.log");
    return lines(readFile(work_ / "started"));
  }

  static std::vector<std::string> expectedStart(std::string_view yarn, std::string_view context) {
    return {std::string("LC_BRISKNOVA_YARN=") + std::string(yarn),
            "serve",
            "/cache/model-layout",
            "--host",
            "0.0.0.0",
            "--port",
            "8888",
            "--name",
            "Pellix3.8-Brisknova",
            "--parallel",
            "8",
            "--context",
            std::string(context),
            "--kv-dtype",
            "fp8",
            "--max-tokens",
            "32768",
            "--temperature",
            "1.0",
            "--top-p",
            "0.95",
            "--top-k",
            "20",
            "--thinking",
            "--vision",
            "--vision-max-images",
            "50",
            "--vision-max-videos",
            "4",
            "--vision-image-tokens",
            "16384"};
  }

  std::string linkAt(std::string_view layoutPath) const {
    const fs::path p = work_ / "cache" / "model-layout" / layoutPath;
    if (!fs::is_symlink(p)) return "(no link)";
    return fs::read_symlink(p).string();
  }

  std::vector<std::string> unshare_;
  fs::path work_;
};

TEST_F(StartScriptTest, LaysOutTheModelTreeAndStartsTheRuntime) {
  const fs::path model = work_ / "model";
  std::ofstream(model / "config.json") << "{}";
  std::ofstream(model / "text__layers__model-00001.safetensors") << "w";
  fs::create_symlink("config.json", model / "vision__preprocessor.json");  // a link to a file
  fs::create_directory(model / "extra__dir");                              // not a file
  fs::create_symlink("missing", model / "broken__link");                   // leads nowhere

  EXPECT_EQ(start(262144), expectedStart("0", "262144"));
  EXPECT_EQ(linkAt("config.json"), "/model/config.json");
  EXPECT_EQ(linkAt("text/layers/model-00001.safetensors"),
            "/model/text__layers__model-00001.safetensors");
  EXPECT_EQ(linkAt("vision/preprocessor.json"), "/model/vision__preprocessor.json");
  EXPECT_FALSE(fs::exists(work_ / "cache" / "model-layout" / "extra"));
  EXPECT_FALSE(fs::exists(work_ / "cache" / "model-layout" / "broken"));

  // A second start finds the links in place, also one pointing elsewhere,
  // and replaces them.
  fs::remove(work_ / "cache" / "model-layout" / "config.json");
  fs::create_symlink("/model/old-config.json", work_ / "cache" / "model-layout" / "config.json");
  EXPECT_EQ(start(262145), expectedStart("4", "262145"));
  EXPECT_EQ(linkAt("config.json"), "/model/config.json");
  EXPECT_EQ(linkAt("text/layers/model-00001.safetensors"),
            "/model/text__layers__model-00001.safetensors");
}

TEST_F(StartScriptTest, EveryLinkLandsInsideTheLayoutFolder) {
  const fs::path model = work_ / "model";
  std::ofstream(model / "__init__.py") << "";  // begins with the separator
  std::ofstream(model / "..__escape") << "";   // would climb out of the layout
  std::ofstream(model / "config.json") << "{}";

  EXPECT_EQ(start(262144), expectedStart("0", "262144"));
  EXPECT_EQ(linkAt("init/.py"), "/model/__init__.py");
  EXPECT_EQ(linkAt("config.json"), "/model/config.json");
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / "cache" / "escape")));
}

}  // namespace
}  // namespace loomcore

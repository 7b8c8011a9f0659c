// Tests of the Compose rendering: the checks of the inserted values and
// their order, the one-pass replacement, the cache root, and the rendered
// pinned file read back as YAML, member by member.
#include "pipeline/compose.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "catalogue/distribution.h"
#include "catalogue/profile.h"
#include "pinned/documents.h"

namespace loomcore {
namespace {

// Checks how renderCompose turns a template and four values into a Compose file, and where
// cacheRoot puts the device cache. One table feeds it good and bad values and compares the exact
// error, including which error wins when two apply. A small made-up template shows how
// placeholders are matched, and the pinned template is rendered, parsed as YAML and compared
// member by member, so that a change to the pinned file has to be repeated here.
constexpr char kModelDir[] = "/var/lib/tdw-ai-agent/artifacts/pellix/target";
// Shared by the image, the model directory and the cache root; the message does not tell which of
// them was refused.
constexpr char kInvalidValue[] = "invalid image or model directory";
constexpr char kInvalidContext[] = "invalid context length";
constexpr char kLacksPlaceholders[] = "Compose template lacks runtime placeholders";

// The pinned documents and what is derived from them. Each member is initialised from the ones
// above it, so their order matters; a document that does not parse ends the test at value().
struct Pinned {
  PinnedDocuments docs = builtinDocuments();
  profile prof = parseProfile(docs.profile).value();
  distribution dist = parseDistribution(docs.distribution).value();
  std::string root = cacheRoot(prof, dist);
};

// Goes on searching behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at every position and
// the loop would not end.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

TEST(CacheRootTest, JoinsTheDeviceCacheWithServiceAndFingerprint) {
  Pinned p;
  // Written out in full instead of being joined from the parsed documents, so a change to them
  // that moves the cache to another folder shows up here.
  EXPECT_EQ(p.root,
            "/var/lib/tdw-ai-agent/cache/pellix38-brisknova-loomcore/"
            "a85b26b35cbcf004d7ce218aa3760f67a7b5a5f64560ef610c657057f0dd7d3c");
}

TEST(RenderComposeTest, ChecksTheValuesThenTheContextThenThePlaceholders) {
  Pinned p;
  const std::string pinned(p.docs.compose);
  // Only this placeholder is filled in beforehand and the other three stay, which shows that a
  // single missing one is enough for the error.
  const std::string noCacheRoot = replaceAll(pinned, "__CACHE_ROOT__", "/srv/cache");
  const std::string image = p.prof.Image;
  const std::string root = p.root;
  struct Case {
    const char* name;
    std::string tmpl, image, model, cache;
    std::int64_t context;
    std::string error;  // empty: renders
  };
  // Both ends of the context range are allowed: 256000 and 312000 render, 255999 and 312001 do
  // not. The image with a NUL passes its length, 5, because a string built from the bare literal
  // would end before the NUL. The last two rows each break two rules, and the expected error shows
  // which check comes first: values, then context, then placeholders.
  const std::vector<Case> cases = {
      {"lowest context", pinned, image, kModelDir, root, 256000, ""},
      {"highest context", pinned, image, kModelDir, root, 312000, ""},
      {"context too small", pinned, image, kModelDir, root, 255999, kInvalidContext},
      {"context too large", pinned, image, kModelDir, root, 312001, kInvalidContext},
      {"empty model directory", pinned, image, "", root, 262144, kInvalidValue},
      {"relative model directory", pinned, image, "artifacts/target", root, 262144, kInvalidValue},
      {"empty cache root", pinned, image, kModelDir, "", 262144, kInvalidValue},
      {"relative cache root", pinned, image, kModelDir, "cache/pellix", 262144, kInvalidValue},
      {"line feed in model directory", pinned, image, "/m\n  evil: 1", root, 262144, kInvalidValue},
      {"line feed in cache root", pinned, image, kModelDir, "/c\n", 262144, kInvalidValue},
      {"line feed in image", pinned, image + "\n", kModelDir, root, 262144, kInvalidValue},
      {"carriage return in cache root", pinned, image, kModelDir, "/c\r", 262144, kInvalidValue},
      {"NUL in image", pinned, std::string("img\0x", 5), kModelDir, root, 262144, kInvalidValue},
      // Each would break the quoted volume entry "<dir>:<container path>".
      {"quote in model directory", pinned, image, "/m\"x", root, 262144, kInvalidValue},
      {"backslash in model directory", pinned, image, "/m\\x", root, 262144, kInvalidValue},
      {"colon in model directory", pinned, image, "/m:/etc", root, 262144, kInvalidValue},
      {"quote in cache root", pinned, image, kModelDir, "/c\"", 262144, kInvalidValue},
      {"backslash in cache root", pinned, image, kModelDir, "/c\\", 262144, kInvalidValue},
      {"colon in cache root", pinned, image, kModelDir, "/c:rw", 262144, kInvalidValue},
      // YAML breaks lines there too, and folds them in a quoted scalar.
      {"NEL in model directory", pinned, image, "/m\xC2\x85x", root, 262144, kInvalidValue},
      {"line separator in model directory", pinned, image, "/m\xE2\x80\xA8x", root, 262144,
       kInvalidValue},
      {"paragraph separator in cache root", pinned, image, kModelDir, "/c\xE2\x80\xA9", 262144,
       kInvalidValue},
      {"other non-ASCII in model directory", pinned, image, "/模型/目录", root, 262144, ""},
      // Compose would substitute a variable of its own environment.
      {"dollar in model directory", pinned, image, "/m/$HOME", root, 262144, kInvalidValue},
      {"dollar in cache root", pinned, image, kModelDir, "/c/${X}", 262144, kInvalidValue},
      {"template without cache root", noCacheRoot, image, kModelDir, root, 262144,
       kLacksPlaceholders},
      {"bad directory before bad context", pinned, image, "rel", root, 1, kInvalidValue},
      {"bad context before bad template", noCacheRoot, image, kModelDir, root, 1, kInvalidContext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = renderCompose(c.tmpl, c.image, c.model, c.cache, c.context);
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test, so the cases after it do not run; the trace names
      // the case that stopped it.
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.status().message();
    for (const char* placeholder :
         {"__RUNTIME_IMAGE__", "__MODEL_DIRECTORY__", "__CACHE_ROOT__", "__CONTEXT_LENGTH__"}) {
      EXPECT_EQ(out->find(placeholder), std::string::npos) << placeholder;
    }
    // The context has to appear as a quoted list item on a line of its own, for example - "256000"
    // indented by six spaces.
    EXPECT_NE(out->find("      - \"" + std::to_string(c.context) + "\"\n"), std::string::npos);
  }
}

TEST(RenderComposeTest, ReplacesInOnePassWithoutRescanningInsertedValues) {
  // The inserted values contain placeholder names themselves, and these must come out unchanged.
  // Of the four underscores between the two adjacent placeholders, two close the first and two
  // open the second. Of the three before RUNTIME_IMAGE__, the first is plain text and stays, which
  // gives _img. The model directory is replaced in both places, and the unknown __OTHER__ is left
  // alone.
  Result<std::string> out = renderCompose(
      "a __MODEL_DIRECTORY__ b __CACHE_ROOT____CONTEXT_LENGTH__ ___RUNTIME_IMAGE__ c "
      "__MODEL_DIRECTORY__ __OTHER__",
      "img__CONTEXT_LENGTH__", "/m/__CACHE_ROOT__", "/c/__MODEL_DIRECTORY__", 262144);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(*out,
            "a /m/__CACHE_ROOT__ b /c/__MODEL_DIRECTORY__262144 _img__CONTEXT_LENGTH__ c "
            "/m/__CACHE_ROOT__ __OTHER__");
}

// The members of a YAML map, in document order.
std::vector<std::string> keys(const YAML::Node& map) {
  std::vector<std::string> out;
  for (const auto& member : map) out.push_back(member.first.as<std::string>());
  return out;
}

std::vector<std::string> strings(const YAML::Node& seq) {
  std::vector<std::string> out;
  // Reads the text of each scalar whatever its type, so an unquoted number would pass too; where
  // quoting matters it is checked separately.
  for (const auto& item : seq) out.push_back(item.as<std::string>());
  return out;
}

// A scalar written in quotes: yaml-cpp gives it the non-specific tag "!".
bool quoted(const YAML::Node& scalar) { return scalar.Tag() == "!"; }

TEST(RenderComposeTest, PinnedTemplateRendersToTheServiceDescription) {
  Pinned p;
  Result<std::string> out = renderCompose(p.docs.compose, p.prof.Image, kModelDir, p.root, 262144);
  ASSERT_TRUE(out.ok()) << out.status().message();
  YAML::Node doc = YAML::Load(*out);

  // Whole key lists are compared here and below, so an added, missing or reordered member fails as
  // well as a renamed one.
  ASSERT_EQ(keys(doc), std::vector<std::string>{"services"});
  ASSERT_EQ(keys(doc["services"]), std::vector<std::string>{"pellix"});
  const YAML::Node svc = doc["services"]["pellix"];
  EXPECT_EQ(keys(svc), (std::vector<std::string>{"image", "pull_policy", "restart", "network_mode",
                                                 "ipc", "runtime", "gpus", "init", "security_opt",
                                                 "shm_size", "ulimits", "volumes", "environment",
                                                 "command", "healthcheck"}));

  EXPECT_EQ(svc["image"].as<std::string>(), p.prof.Image);
  EXPECT_EQ(svc["pull_policy"].as<std::string>(), "never");
  EXPECT_EQ(svc["restart"].as<std::string>(), "unless-stopped");
  EXPECT_EQ(svc["network_mode"].as<std::string>(), "host");
  EXPECT_EQ(svc["ipc"].as<std::string>(), "host");
  EXPECT_EQ(svc["runtime"].as<std::string>(), "nvidia");
  EXPECT_EQ(svc["gpus"].as<std::string>(), "all");
  // as<bool> would also accept a quoted "true", so the missing quotes are checked on their own.
  EXPECT_FALSE(quoted(svc["init"]));
  EXPECT_TRUE(svc["init"].as<bool>());
  EXPECT_EQ(strings(svc["security_opt"]), std::vector<std::string>{"label=disable"});
  EXPECT_EQ(svc["shm_size"].as<std::string>(), "64g");
  EXPECT_TRUE(quoted(svc["shm_size"]));
  EXPECT_EQ(keys(svc["ulimits"]), (std::vector<std::string>{"memlock", "stack"}));
  // -1 lifts the limit on locked memory; the stack limit below is 64 MiB in bytes (64 * 1024 *
  // 1024).
  EXPECT_EQ(svc["ulimits"]["memlock"].as<long long>(), -1);
  EXPECT_EQ(svc["ulimits"]["stack"].as<long long>(), 67108864);

  // The model is mounted read-only. The last two mounts lie inside /cache but come from sibling
  // folders of the cache root, so their files do not end up in its cache folder.
  EXPECT_EQ(strings(svc["volumes"]), (std::vector<std::string>{
                                         std::string(kModelDir) + ":/model:ro",
                                         p.root + "/cache:/cache",
                                         p.root + "/triton:/cache/triton",
                                         p.root + "/nv:/cache/nv",
                                     }));
  // Compared as a list, so order counts. CUDA_CACHE_PATH has to name the container path of the nv
  // mount above, or the CUDA cache would miss that folder.
  EXPECT_EQ(strings(svc["environment"]),
            (std::vector<std::string>{
                "HF_HUB_OFFLINE=1",
                "LOOMCORE_NO_UPDATE_CHECK=1",
                "LOOMCORE_CUDA_KERNELS=/opt/loomcore/share/loomcore/cuda/sm110",
                "LOOMCORE_MEMORY_RESERVE_GIB=10",
                "LOOMCORE_VIDEO_TOKENS=16384",
                "LOOMCORE_VISION_WORKSPACE_MIB=2048",
                "LC_BRISKNOVA_DEPTH=15",
                "LC_BRISKNOVA_PRODUCT_STREAMS=2",
                "LC_BRISKNOVA_PREFILL_TAIL=512",
                "CUDA_CACHE_PATH=/cache/nv",
            }));

  const YAML::Node command = svc["command"];
  ASSERT_EQ(command.size(), 4u);
  EXPECT_EQ(command[0].as<std::string>(), "python3");
  EXPECT_EQ(command[1].as<std::string>(), "-c");
  // Only the hand-over to the runtime is looked for in the script. execvp replaces the Python
  // process, so the runtime keeps its process ID and receives the container's signals directly.
  EXPECT_NE(command[2].as<std::string>().find("os.execvp(\"loomcore-native\""), std::string::npos);
  // Follows the script given to -c, so Python passes it on as sys.argv[1].
  EXPECT_EQ(command[3].as<std::string>(), "262144");
  EXPECT_TRUE(quoted(command[3]));  // a text argument, not a YAML number

  const YAML::Node health = svc["healthcheck"];
  EXPECT_EQ(keys(health), (std::vector<std::string>{"test", "interval", "start_interval", "timeout",
                                                    "retries", "start_period"}));
  // CMD runs curl without a shell, and -f turns an HTTP error status into a failing exit code. The
  // loopback address reaches the service because the check runs in the container's own network,
  // here the host's.
  EXPECT_EQ(strings(health["test"]),
            (std::vector<std::string>{"CMD", "curl", "-fsS", "--max-time", "30",
                                      "http://127.0.0.1:8888/health"}));
  EXPECT_EQ(health["interval"].as<std::string>(), "1m");
  // Applies during the start period: a probe every 5 seconds for up to 15 minutes, in which
  // failures do not count towards the 5 retries. After that the interval is one minute.
  EXPECT_EQ(health["start_interval"].as<std::string>(), "5s");
  EXPECT_EQ(health["timeout"].as<std::string>(), "30s");
  EXPECT_EQ(health["retries"].as<int>(), 5);
  EXPECT_EQ(health["start_period"].as<std::string>(), "15m");
}

}  // namespace
}  // namespace loomcore

// readCompose: the Compose shapes the device accepts and refuses, and what it
// reads from a rendered file. Single-threaded.
#include "sim/compose_check.h"

#include <gtest/gtest.h>

namespace loomcore::sim {
namespace {

// The shape of the pinned template once rendered, its script shortened.
const char* const kRendered = R"(services:
  pellix:
    image: "reg.example/pellix:1"
    pull_policy: never
    volumes:
      - "/var/lib/tdw-ai-agent/artifacts/ns/target:/model:ro"
      - "/var/lib/tdw-ai-agent/cache/svc/abc/cache:/cache"
      - "/var/lib/tdw-ai-agent/cache/svc/abc/triton:/cache/triton"
    command:
      - python3
      - -c
      - |
        import os, sys
        context = int(sys.argv[1])
        os.execvp("loomcore-native", [
            "loomcore-native", "serve", "/cache/model-layout",
            "--port", "8888",
            "--name", "Pellix3.8-Brisknova",
            "--context", str(context),
        ])
      - "262144"
)";

// The rendered text also mounts a folder at "/cache/triton", after the one at "/cache"; the
// cacheVolume check fails if that entry is ever taken for the cache itself.
TEST(ComposeCheck, ReadsWhatTheDeviceNeedsFromARenderedFile) {
  auto r = readCompose(kRendered);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->image, "reg.example/pellix:1");
  EXPECT_EQ(r->modelDirectory, "/var/lib/tdw-ai-agent/artifacts/ns/target");
  EXPECT_EQ(r->cacheVolume, "/var/lib/tdw-ai-agent/cache/svc/abc/cache");
  // Here the id comes out of the Python text, the third command entry, through the quoted pattern;
  // the second document below gives it as the entry after "--name".
  EXPECT_EQ(r->servedModelID, "Pellix3.8-Brisknova");
  EXPECT_EQ(r->lastArgument, "262144");

  // Long volume syntax, the name as an argument of its own, nothing mounted.
  r = readCompose(
      "services:\n  pellix:\n    image: a\n    volumes:\n      - {type: bind, source: /m, target: "
      "/model}\n"
      "    command: [serve, --name, other-id, \"300000\"]\n");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->modelDirectory, "/m");
  EXPECT_FALSE(r->cacheVolume.has_value());
  EXPECT_EQ(r->servedModelID, "other-id");
  EXPECT_EQ(r->lastArgument, "300000");
  r = readCompose("services:\n  pellix:\n    image: a\n");
  ASSERT_TRUE(r.ok());
  // Volumes and command may both be absent: readCompose accepts the text and leaves the facts
  // unset, and it is checkRendered that insists on them.
  EXPECT_FALSE(r->modelDirectory || r->servedModelID || r->lastArgument);
}

TEST(ComposeCheck, RefusesOtherShapes) {
  struct Case {
    const char* compose;
    const char* error;
  };
  // Each text is well formed up to the one rule it breaks, so the expected words show which check
  // refused it. The placeholder rows are refused before the YAML is parsed. "restart: always" is
  // there so that pellix is a mapping and the missing image is what fails.
  const Case cases[] = {
      {"services: [a\n", "not valid YAML"},
      {"- a\n", "YAML mapping"},
      {"version: '3'\n", "no services mapping"},
      {"services:\n  pellix:\n    image: a\n  other:\n    image: b\n", "exactly one service"},
      {"services:\n  web:\n    image: a\n", "service pellix"},
      {"services:\n  pellix:\n    restart: always\n", "no image"},
      {"services:\n  pellix:\n    image: \"\"\n", "no image"},
      {"services:\n  pellix:\n    image: __RUNTIME_IMAGE__\n", "placeholder"},
      {"services:\n  pellix:\n    image: a\n    volumes: [\"__CACHE_ROOT__/nv:/cache/nv\"]\n",
       "placeholder __CACHE_ROOT__"},
      {"services:\n  pellix:\n    image: a\n    volumes: [\"/only-a-path\"]\n",
       "volume that cannot be read"},
      {"services:\n  pellix:\n    image: a\n    command: [serve, [x]]\n", "command entry"},
  };
  for (const auto& c : cases) {
    auto r = readCompose(c.compose);
    // ASSERT, because the next line reads an error message that an accepted text does not have.
    ASSERT_FALSE(r.ok()) << c.compose;
    EXPECT_NE(r.status().message().find(c.error), std::string::npos) << r.status().message();
  }
}

}  // namespace
}  // namespace loomcore::sim

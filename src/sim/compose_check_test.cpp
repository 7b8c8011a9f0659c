// composeImage: the Compose shapes the device accepts and refuses.
// Single-threaded.
#include "sim/compose_check.h"

#include <gtest/gtest.h>

namespace loomcore::sim {
namespace {

TEST(ComposeCheck, AcceptsOnePellixServiceWithAnImage) {
  auto r = composeImage(
      "services:\n  pellix:\n    image: reg.example/pellix:1\n    command:\n      - python3\n"
      "      - |\n        print('x')\n      - \"262144\"\n");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, "reg.example/pellix:1");
}

TEST(ComposeCheck, RefusesOtherShapes) {
  struct Case {
    const char* compose;
    const char* error;
  };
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
  };
  for (const auto& c : cases) {
    auto r = composeImage(c.compose);
    ASSERT_FALSE(r.ok()) << c.compose;
    EXPECT_NE(r.status().message().find(c.error), std::string::npos) << r.status().message();
  }
}

}  // namespace
}  // namespace loomcore::sim

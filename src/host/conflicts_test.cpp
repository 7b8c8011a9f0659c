// Finding the other model services of a device and comparing id lists.
#include "host/conflicts.h"

#include <gtest/gtest.h>

#include "host/fake_host_service.h"

namespace loomcore {
namespace {

using nlohmann::json;

// The exclusions are tested against this id: "-old" after it is left out, a bare "x" after it is
// not.
constexpr const char* kOwn = "pellix38-brisknova-loomcore";

// One status mixes ids to keep with one or more for each exclusion, so a rule that is too wide or
// too narrow changes the expected list.
TEST(Conflicts, TheExclusionsAndTheSortedSet) {
  const json status = json::parse(R"({
    "services": {
      "pellix38-brisknova-loomcore": {}, "pellix38-brisknova-loomcore-old": {},
      "pellix38-brisknova-loomcorex": {}, "My-Traefik-Edge": {}, "xpostgresql": {},
      "host-network-bridge": {}, "qwen-chat": {}, "  llama-serve  ": {}, "": {},
      "ai-agent": {}, "Monitor": {}, "caddy2": {}, "service-forward": {}, "serviceforwarder": {}
    },
    "ollamaPs": [{"pkgId": "qwen-chat"}, {"pkgId": " deepseek "}, {}, {"pkgId": "line\nbreak"}]
  })");
  auto ids = conflictingIDsOf(status, kOwn);
  ASSERT_TRUE(ids.ok()) << ids.status().message();
  // "qwen-chat" stands in both sources but comes out once, and the padded "llama-serve" and
  // "deepseek" come out trimmed. The empty entry and the id with a line break vanish without
  // failing the call.
  EXPECT_EQ(*ids, (std::vector<std::string>{"deepseek", "llama-serve",
                                            "pellix38-brisknova-loomcorex", "qwen-chat"}));
  auto none = conflictingIDsOf(json::object(), kOwn);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // An array is refused although it is empty: the type of "services" is checked, not its content.
  EXPECT_FALSE(conflictingIDsOf(json{{"services", json::array()}}, kOwn).ok());
}

TEST(Conflicts, AskTheDevicesProcessStatusAndPassItsErrorOn) {
  FakeHostService host;
  // The serial "SN/1" must arrive as the single path segment "SN%2F1"; an unescaped slash would
  // ask for another path.
  host.script("GET", "/model-host/v1/devices/SN%2F1/process/status",
              FakeHostService::Answer::Json(json{{"services", {{"qwen", {}}}}}));
  auto ids = conflictingProcessIDs(host, Context::Background(), "u", "SN/1", kOwn);
  ASSERT_TRUE(ids.ok()) << ids.status().message();
  EXPECT_EQ(*ids, std::vector<std::string>{"qwen"});
  ASSERT_EQ(host.requests().size(), 1u);
  EXPECT_EQ(host.requests()[0].userID, "u");

  host.script("GET", "/model-host/v1/devices/SN%2F1/process/status",
              FakeHostService::Answer::Http(500, "boom"));
  auto failed = conflictingProcessIDs(host, Context::Background(), "u", "SN/1", kOwn);
  // The whole message is compared, so any prefix added on the way up would fail the test.
  EXPECT_EQ(failed.status().message(), "Host 500 Internal Server Error: boom");
}

TEST(Conflicts, EqualIDsIsAMultisetComparison) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(equalIDs(V{"b", "a"}, V{"a", "b"}));
  EXPECT_FALSE(equalIDs(V{"a"}, V{"a", "a"}));
  // Equal sizes and a shared "a" are not enough; the counts of each string must agree.
  EXPECT_FALSE(equalIDs(V{"a", "b"}, V{"a", "a"}));
  EXPECT_FALSE(equalIDs(V{"Qwen"}, V{"qwen"}));
  EXPECT_TRUE(equalIDs(V{}, V{}));
}

}  // namespace
}  // namespace loomcore

/*
 * Runs decodeBody on JSON texts and checks the returned status together with what reached the
 * members of a local Target. Each call gets a fresh field list built from the Target's own
 * members, so the results can be read straight from the object afterwards. The size cases are
 * built by padding one string member, which puts the closing brace exactly at or just past
 * kRequestBodyLimit.
 */
#include "core/body.h"

#include <gtest/gtest.h>

namespace loomcore {
namespace {

struct Target {
  std::string name;
  std::int64_t count = -1;
  bool confirm = false;
  std::vector<std::string> devices;
  nlohmann::json settings;

  // Hands out the addresses of this object's members, so the object must stay alive and in place
  // while the list is in use.
  std::vector<BodyField> fields() {
    return {stringField("name", &name), intField("count", &count), boolField("confirm", &confirm),
            stringListField("devices", &devices), objectField("settings", &settings)};
  }
};

// A body of exactly `size` bytes: an object whose string member pads it.
std::string paddedObject(std::size_t size) {
  // The frame takes 9 + 2 = 11 bytes, so `size` must be at least 11; below that the unsigned
  // subtraction wraps round to a huge padding length.
  std::string head = "{\"name\":\"";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(DecodeBody, ReadsDeclaredMembers) {
  Target t;
  Status s = decodeBody(
      R"({"NAME":"a<b","Count":7,"confirm":true,"devices":["d1","d2"],"settings":{"x":1.5}})",
      t.fields());
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(t.name, "a<b");
  EXPECT_EQ(t.count, 7);
  EXPECT_TRUE(t.confirm);
  EXPECT_EQ(t.devices, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(t.settings, nlohmann::json({{"x", 1.5}}));
}

TEST(DecodeBody, LimitAndTrailingText) {
  const std::string exact = paddedObject(kRequestBodyLimit);
  ASSERT_EQ(exact.size(), 65536u);
  struct Case {
    std::string label, body;
    bool ok;
  } cases[] = {
      {"exactly the limit", exact, true},
      {"one value, then text beyond the limit", exact + "trailing text that is never read", true},
      {"value then garbage", R"({"name":"a"} }{ not json)", true},
      {"value then a second value", R"({"name":"a"}{"bogus":1})", true},
      {"value ends past the limit", paddedObject(kRequestBodyLimit + 1), false},
      {"empty body", "", false},
      {"blanks only", "  \n", false},
      {"cut object", R"({"name":)", false},
      {"unknown member", R"({"name":"a","bogus":1})", false},
      {"wrong type", R"({"count":"7"})", false},
      {"fraction for an integer", R"({"count":1.5})", false},
      {"array at the top", R"(["name"])", false},
  };
  for (const auto& c : cases) {
    // A new Target for each case keeps members set by one body from showing up in the next.
    Target t;
    Status s = decodeBody(c.body, t.fields());
    EXPECT_EQ(s.ok(), c.ok) << c.label << ": " << s.message();
  }
}

TEST(DecodeBody, ErrorTexts) {
  Target t;
  EXPECT_EQ(decodeBody(R"({"bogus":1})", t.fields()).message(), "unknown field \"bogus\"");
  Status empty = decodeBody("", t.fields());
  EXPECT_NE(empty.message().find("unexpected end of input"), std::string::npos) << empty.message();
  // The JSON library starts its exception texts with this prefix, which must not reach the
  // message.
  EXPECT_EQ(empty.message().find("[json.exception"), std::string::npos) << empty.message();
}

TEST(DecodeBody, NullLeavesAFieldAndTheLaterOfTwoSpellingsWins) {
  Target t;
  t.name = "kept";
  ASSERT_TRUE(decodeBody(R"({"name":null,"count":1,"COUNT":2})", t.fields()).ok());
  EXPECT_EQ(t.name, "kept");
  EXPECT_EQ(t.count, 2);
  ASSERT_TRUE(decodeBody("null", t.fields()).ok());
}

TEST(DecodeBody, UsesOnlyTheFirst64KiBOfTheRequest) {
  Request req;
  req.body = paddedObject(kRequestBodyLimit) + std::string(1 << 20, ' ');
  Target t;
  EXPECT_TRUE(decodeBody(req, t.fields()).ok());
  // 65536 - 11 bytes of framing leaves 65525 padding characters; the 1 MiB of blanks adds nothing.
  EXPECT_EQ(t.name.size(), kRequestBodyLimit - 11);
}

}  // namespace
}  // namespace loomcore

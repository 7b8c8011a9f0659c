// The writer's text against encodeJSON for the same values: plain and
// escaped strings, Chinese text, control characters, broken UTF-8, the
// reply escapes, numbers, nesting and the commas between members.
#include "core/json_writer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_reply.h"

namespace loomcore {
namespace {

TEST(JsonWriter, WritesWhatEncodeJSONWritesForTheSameValues) {
  const std::string strings[] = {
      "",
      "plain text/with:punctuation=1",
      "https://h/repo?FilePath=a&Revision=b",  // the reply escape of "&"
      "<script>",
      "quote \" and backslash \\",
      "tab\tline\nnul" + std::string(1, '\0'),
      "模型、运行环境",
      "separators \u2028 \u2029",
      "broken \xff\xfe utf-8",
  };
  for (const std::string& s : strings) {
    JsonWriter w;
    w.string(s);
    EXPECT_EQ(w.take(), encodeJSON(nlohmann::json(s))) << s;
  }
  // Every special byte at every place of strings longer than one or two
  // 16-byte blocks, alone and with a second one later, and the bytes next
  // to the plain range.
  for (const char special : {'&', '<', '>', '"', '\\', '\x01', '\x1f', '\x7f', '\x80', '\xe2'}) {
    for (std::size_t at = 0; at < 40; ++at) {
      for (std::size_t second : {std::size_t{0}, at + 1, at + 16, std::size_t{39}}) {
        std::string s(40, 'a');
        s[at] = special;
        if (second > at && second < s.size()) s[second] = '&';
        JsonWriter w;
        w.string(s);
        EXPECT_EQ(w.take(), encodeJSON(nlohmann::json(s)))
            << int(special) << " at " << at << ", & at " << second;
      }
    }
  }
  JsonWriter edges;
  edges.string(" ~ ~~~~~~~ ~~~~~~~~~");
  EXPECT_EQ(edges.take(), "\" ~ ~~~~~~~ ~~~~~~~~~\"");

  nlohmann::ordered_json expected;
  expected["a"] = "x&y";
  expected["n"] = -9007199254740993;
  expected["list"] =
      nlohmann::ordered_json::array({1, true, false, "s", nlohmann::ordered_json::object()});
  expected["map"] = std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}, {"<k>", "&"}};
  expected["empty"] = nlohmann::ordered_json::array();
  expected["nested"]["inner"] = {{"k", "v"}};

  JsonWriter w;
  w.beginObject();
  w.key("a").string("x&y");
  w.key("n").integer(-9007199254740993);
  w.key("list").beginArray().integer(1).boolean(true).boolean(false).string("s");
  w.beginObject().endObject().endArray();
  w.key("map").stringMap({{"b", "2"}, {"a", "1"}, {"<k>", "&"}});
  w.key("empty").beginArray().endArray();
  w.key("nested").beginObject().key("inner").encoded(R"({"k":"v"})").endObject();
  w.endObject();
  EXPECT_EQ(w.take(), encodeJSON(expected));
}

// Member names are checked when the program is compiled; these are the
// texts that check lets through and refuses.
TEST(JsonName, OnlyPlainPrintableASCIIPasses) {
  static_assert(plainJsonText("runtime-cache") && plainJsonText(" ~") && plainJsonText(""));
  for (std::string_view refused : {"a\"b", "a\\b", "<", ">", "&", "\x1f", "\x7f", "\x80", "模型"}) {
    EXPECT_FALSE(plainJsonText(refused)) << refused;
  }
}

}  // namespace
}  // namespace loomcore

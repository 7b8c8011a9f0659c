/*
 * Pins the exact bytes of JSON replies, since clients see the text itself. Values go through
 * encodeJSON, ready JSON text through compactJSONText, and the write functions are checked on a
 * Reply for status, content type and body. Escapes, member order, number spelling and the handling
 * of bad input are each compared with literal texts.
 */
#include "core/json_reply.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace loomcore {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(EncodeJSON, EscapesInsideStringsOnly) {
  struct Case {
    json value;
    std::string text;
  } cases[] = {
      {json("<b>&</b>"), R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {json("a\u2028b\u2029c"), R"("a\u2028b\u2029c")"},
      {json("安装 Pellix"), "\"安装 Pellix\""},  // UTF-8 stays UTF-8
      {json("tab\tquote\"back\\"), R"("tab\tquote\"back\\")"},
      {json("\x01"), R"("\u0001")"},
      {json{{"k<", "v>"}}, R"({"k\u003c":"v\u003e"})"},  // keys too
      {json::array({1, "x", nullptr, true}), R"([1,"x",null,true])"},
      // Integers stay integers, big ones included.
      {json{{"bytes", std::int64_t{130836896655}}, {"neg", -3}, {"zero", 0}},
       R"({"bytes":130836896655,"neg":-3,"zero":0})"},
      {json(0.5), "0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJSON(c.value), c.text);
}

TEST(EncodeJSON, InvalidUTF8BecomesReplacementCharacter) {
  // 0xff can start no UTF-8 sequence and 0xc3 lacks its second byte; each becomes one U+FFFD (EF
  // BF BD). The literals are split because a following "b" would be read as another hex digit.
  EXPECT_EQ(encodeJSON(json(std::string("a\xff"
                                        "b\xc3"))),
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\"");
}

TEST(EncodeJSON, MapsSortMembersRecordsKeepTheirOrder) {
  json map = {{"zeta", 1}, {"alpha", 2}, {"Beta", 3}};
  EXPECT_EQ(encodeJSON(map), R"({"Beta":3,"alpha":2,"zeta":1})");  // byte order
  ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = 2;
  record["Beta"] = 3;
  EXPECT_EQ(encodeJSON(record), R"({"zeta":1,"alpha":2,"Beta":3})");
}

TEST(WriteJSON, SetsTypeStatusAndOneLineFeed) {
  Reply reply;
  writeJSON(reply, 418, json{{"error", "<x>"}});
  EXPECT_EQ(reply.status, 418);
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, "{\"error\":\"\\u003cx\\u003e\"}\n");

  Reply err;
  writeError(err, 400, "坏");
  EXPECT_EQ(err.status, 400);
  EXPECT_EQ(err.body, "{\"error\":\"坏\"}\n");
}

// 2.50, 1e3 and the 30-digit number would lose their spelling if they passed through a double; the
// compactor copies their literal text.
TEST(CompactJSONText, KeepsContentAndOrder) {
  std::string doc =
      "{\n  \"zeta\": \"a <b> & \u2028\",\n  \"alpha\": [1, 2.50, 1e3, -0.0],\n"
      "  \"huge\": 123456789012345678901234567890,\n  \"nested\": {\"b\": true, \"a\": null}\n}\n";
  auto compact = compactJSONText(doc);
  ASSERT_TRUE(compact.ok()) << compact.status().message();
  EXPECT_EQ(*compact, R"({"zeta":"a \u003cb\u003e \u0026 \u2028","alpha":[1,2.50,1e3,-0.0],)"
                      R"("huge":123456789012345678901234567890,"nested":{"b":true,"a":null}})");
}

TEST(CompactJSONText, RefusesWhatIsNotOneJSONValue) {
  // The last case is invalid UTF-8 inside a string, which the parser refuses although encodeJSON
  // replaces it.
  for (std::string_view bad : {"", "{", "{} {}", "[1,]", "{\"a\":\"\xff\"}"}) {
    EXPECT_FALSE(compactJSONText(bad).ok()) << bad;
  }
}

TEST(WriteJSONText, FailureIsLoggedAfterTheStatus) {
  std::vector<std::string> lines;
  LogSink previous = setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Reply reply;
  writeJSONText(reply, 200, "{not json");
  // The sink refers to the local `lines`, so the previous one is put back before an ASSERT can
  // leave the test.
  setLogSink(previous);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("write response: "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace loomcore

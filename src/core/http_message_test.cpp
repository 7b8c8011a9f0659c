/*
 * Checks header lookup, query decoding and reply writes on plain values, without a socket, and the
 * layout of a log line. The first three tests touch only their own objects. The log test swaps the
 * sink that logLine writes to, so it has to put the previous one back.
 */
#include "core/http_message.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace loomcore {
namespace {

TEST(Headers, NamesIgnoreCase) {
  Headers h;
  h.add("X-TW-User-ID", "a");
  h.add("x-tw-user-id", "b");
  EXPECT_EQ(h.get("X-Tw-User-Id"), "a");  // the first value
  h.set("X-TW-USER-ID", "c");
  EXPECT_EQ(h.all().size(), 1u);
  EXPECT_EQ(h.get("x-tw-user-id"), "c");
  h.erase("X-tw-user-id");
  EXPECT_FALSE(h.has("X-TW-User-ID"));
  EXPECT_EQ(h.get("X-TW-User-ID"), "");
}

TEST(Request, QueryValue) {
  Request req;
  // One string covers the edge cases: a repeated key, "+" and percent escapes, an empty value, a
  // key without "=", and a broken escape.
  req.rawQuery = "a=1&name=%E5%AE%89+x&empty=&bad=%zz&bad=ok&flag&a=2";
  EXPECT_EQ(req.queryValue("a"), "1");
  EXPECT_EQ(req.queryValue("name"), "安 x");
  EXPECT_EQ(req.queryValue("empty"), "");
  EXPECT_EQ(req.queryValue("flag"), "");
  EXPECT_EQ(req.queryValue("bad"), "ok");  // the broken pair is skipped
  EXPECT_EQ(req.queryValue("missing"), std::nullopt);
}

TEST(Reply, WritesAppendWhetherCopiedOrTaken) {
  Reply taken;
  std::string text(50000, 'x');
  taken.write(std::move(text));
  EXPECT_EQ(taken.body.size(), 50000u);
  EXPECT_EQ(taken.status, 200);

  Reply mixed;
  // The status has to be chosen before the first write, which would otherwise fix it at 200.
  mixed.writeHeader(201);
  mixed.write("a");
  mixed.write(std::string("b"));
  mixed.write(std::string_view("c"));
  EXPECT_EQ(mixed.body, "abc");
  EXPECT_EQ(mixed.status, 201);
}

TEST(Log, LinesCarryLocalDateAndTime) {
  std::vector<std::string> lines;
  LogSink previous = setLogSink([&](std::string_view l) { lines.emplace_back(l); });
  const std::string text = "write response: broken pipe";
  logLine(text);
  // Restored before the checks, because the sink refers to the local `lines` and an ASSERT returns
  // early.
  setLogSink(previous);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  ASSERT_EQ(l.size(), 20u + text.size()) << l;  // "YYYY/MM/DD HH:MM:SS " + text
  for (std::size_t i : {4u, 7u}) EXPECT_EQ(l[i], '/') << l;
  for (std::size_t i : {13u, 16u}) EXPECT_EQ(l[i], ':') << l;
  EXPECT_EQ(l.substr(19), " " + text);
}

}  // namespace
}  // namespace loomcore

// Tests of the host rules as pure functions, for what the client tests over
// loopback do not reach: every space character the error text trims, and
// each rule's own cut of a body handed in whole (as a fake of the host does).
#include "host/host_rules.h"

#include <gtest/gtest.h>

namespace loomcore {
namespace {

TEST(HostRules, ErrorTextTrimsAsciiAndUnicodeSpace) {
  const char* spaces[] = {" ",      "\t",     "\n",     "\v",     "\f",     "\r",
                          "\u0085", "\u00A0", "\u1680", "\u2000", "\u2005", "\u200A",
                          "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const char* sp : spaces) {
    SCOPED_TRACE(::testing::PrintToString(std::string(sp)));
    std::string body = std::string(sp) + sp + "broken " + sp + "pipe" + sp;
    EXPECT_EQ(hostError(502, "", body).message(),
              "Host 502 Bad Gateway: broken " + std::string(sp) + "pipe");
  }
  // A zero-width space (U+200B) is not white space, nor is a lone lead byte.
  EXPECT_EQ(hostError(500, "", "\u200Bx\u200B").message(),
            "Host 500 Internal Server Error: \u200Bx\u200B");
  EXPECT_EQ(hostError(500, "", "x\xE2\x80").message(), "Host 500 Internal Server Error: x\xE2\x80");
}

// Each rule reads no more of a body than its own limit, whatever it is given.
TEST(HostRules, EachRuleCutsTheBodyAtItsOwnLimit) {
  EXPECT_EQ(hostError(500, "", std::string(40000, 'b')).message(),
            "Host 500 Internal Server Error: " + std::string(32768, 'b'));

  const std::string lateGone = std::string(4090, 'x') + " service directory not found";
  EXPECT_EQ(deleteAnswer(502, "", lateGone).message(),
            "Host 502 Bad Gateway: " + std::string(4090, 'x') + " servi");
  EXPECT_TRUE(deleteAnswer(502, "", std::string(4000, 'x') + "Service Direcory Not Found").ok());

  const std::string value = "[" + std::string(kHostDecodeLimit - 2, ' ') + "]";
  EXPECT_TRUE(decodeHostAnswer(value + "garbage").ok());
  Result<nlohmann::json> past = decodeHostAnswer(" " + value);
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(past.status().message().starts_with("decode host answer: "));
}

}  // namespace
}  // namespace loomcore

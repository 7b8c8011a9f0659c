// The shared text helpers: trimming and the blank test over ASCII and
// Unicode white space, and the ASCII case helpers.
#include "core/text.h"

#include <gtest/gtest.h>

namespace loomcore {
namespace {

TEST(Text, TrimSpaceKnowsUnicodeSpaces) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\v\fa b\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x80\xE2\x80\x8Ay\xE2\x80\xA8", "y"},  // U+2000, U+200A, U+2028
      {"\xE2\x80\x8Bz", "\xE2\x80\x8Bz"},              // ZERO WIDTH SPACE is not white space
      {"中文 ", "中文"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

TEST(Text, BlankMeansOnlyWhiteSpace) {
  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank(" \t\n"));
  EXPECT_TRUE(isBlank("\xE3\x80\x80\xC2\xA0"));
  EXPECT_FALSE(isBlank(" . "));
}

TEST(Text, AsciiCaseHelpersLeaveOtherBytesAlone) {
  EXPECT_EQ(asciiLower("Thor T5000 ÄB"), "thor t5000 Äb");
  EXPECT_TRUE(equalFoldASCII("Service Directory", "service directory"));
  EXPECT_FALSE(equalFoldASCII("abc", "abd"));
  EXPECT_FALSE(equalFoldASCII("Ä", "ä"));
}

}  // namespace
}  // namespace loomcore

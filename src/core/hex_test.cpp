// Tests of the hexadecimal text and the SHA-256 digest against known values.
#include "core/hex.h"

#include <gtest/gtest.h>

namespace loomcore {
namespace {

TEST(HexLower, TwoDigitsPerByteHighHalfFirst) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xf0, 0xff};
  EXPECT_EQ(hexLower(bytes), "000fa5f0ff");
  EXPECT_EQ(hexLower({}), "");
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Bytes past a NUL count too.
  EXPECT_EQ(sha256Hex(std::string_view("\0", 1)),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

}  // namespace
}  // namespace loomcore

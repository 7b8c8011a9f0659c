// Hexadecimal text and SHA-256 through OpenSSL's one-shot digest; see hex.h.
#include "core/hex.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace loomcore {

std::string hexLower(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    // The byte is unsigned, so both indexes stay within 0 to 15: 0xa5 gives 'a', then '5'.
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0f]);
  }
  return hex;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  // The buffer fits OpenSSL's largest digest; only the `length` bytes that were set, 32 for
  // SHA-256, become text.
  return hexLower(std::span<const unsigned char>(digest, length));
}

}  // namespace loomcore

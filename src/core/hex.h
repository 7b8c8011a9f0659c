// Bytes as lower-case hexadecimal text, and the SHA-256 digest of a text in
// that form: the spelling of record ids, of every digest in the pinned
// documents and of the digests the model-host service checks. Pure
// functions over their arguments: safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace loomcore {

// Each byte as two lower-case hexadecimal digits, high half first.
std::string hexLower(std::span<const unsigned char> bytes);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits. Only an
// OpenSSL without SHA-256 fails here; nothing could be checked then, so
// that is thrown (std::runtime_error) rather than returned.
std::string sha256Hex(std::string_view data);

}  // namespace loomcore

// Small text helpers shared by every floor: white-space trimming that knows
// the Unicode space characters (UTF-8), the blank test built on it, and
// ASCII lower-casing and case-insensitive comparison. Pure functions over
// their arguments: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace loomcore {

// `s` without leading and trailing white space: ASCII white space (space,
// \t, \n, \v, \f, \r) and the Unicode white-space characters U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
std::string_view trimSpace(std::string_view s);

// True when `s` is empty or holds white space only (as trimSpace counts it).
bool isBlank(std::string_view s);

// `s` with the ASCII letters A-Z lowered; every other byte unchanged.
std::string asciiLower(std::string_view s);

// True when `a` and `b` are equal ignoring the case of ASCII letters.
bool equalFoldASCII(std::string_view a, std::string_view b);

}  // namespace loomcore

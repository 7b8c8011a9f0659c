// What every fuzz target shares: FUZZ_CHECK, the invariant check that stops
// the run with a message (libFuzzer keeps the input as a crash), and the
// splitting of an input into lines, so that seed files stay readable.
// Header-only; a fuzz target runs its inputs on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond, what)                                                 \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "fuzz invariant broken: %s [%s]\n", (what), #cond); \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

namespace loomcore::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first `count - 1` lines of `text` and then the rest, line feeds
// included; missing lines are empty.
inline std::vector<std::string_view> splitLines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  out.push_back(text);
  out.resize(count);
  return out;
}

}  // namespace loomcore::fuzz

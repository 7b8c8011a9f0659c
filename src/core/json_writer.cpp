// JsonWriter. Strings of printable ASCII (the bulk of every pinned document:
// names, digests, URLs) are copied as they are, "<", ">" and "&" written as
// their reply escapes; any other string goes through encodeJSON, so the JSON
// escapes and the UTF-8 checks stay the library's alone. Pure: safe
// from any thread on its own writer.
#include "core/json_writer.h"

#include <array>
#include <charconv>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "core/json_reply.h"

namespace loomcore {
namespace {

// How a byte of a string is written: as itself, as one of the reply escapes
// of "<", ">" and "&", or (anything else: quotes, backslash, control
// characters, every byte of non-ASCII text) by the library.
enum class Kind : unsigned char { kLibrary, kItself, kReplyEscape };

constexpr std::array<Kind, 256> kKinds = [] {
  std::array<Kind, 256> kinds{};
  for (int c = 0x20; c < 0x7f; ++c) kinds[c] = Kind::kItself;
  for (char c : {'"', '\\'}) kinds[static_cast<unsigned char>(c)] = Kind::kLibrary;
  for (char c : {'<', '>', '&'}) kinds[static_cast<unsigned char>(c)] = Kind::kReplyEscape;
  return kinds;
}();

Kind kindOf(char c) { return kKinds[static_cast<unsigned char>(c)]; }

// The first byte in [p, end) not written as itself, or end. Nearly every
// byte of a document is plain, and a byte at a time through the table took
// about half of a descriptor's build; SSE2 (every x86-64 has it) looks at 16
// at a time, and the rest goes through the table.
const char* firstNotItself(const char* p, const char* const end) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i ampersand = _mm_set1_epi8('&');
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The compare is signed: bytes 0x80-0xff are negative, so it finds the
    // control characters and every byte of non-ASCII text at once.
    __m128i hit = _mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, del));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(x, less), _mm_cmpeq_epi8(x, greater)));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, ampersand));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return p + __builtin_ctz(mask);
  }
#endif
  while (p != end && kindOf(*p) == Kind::kItself) ++p;
  return p;
}

}  // namespace

JsonWriter& JsonWriter::open(char c) {
  separate();
  out_ += c;
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::close(char c) {
  out_ += c;
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(JsonName name) {
  separate();
  out_ += '"';
  out_ += name.text();
  out_ += '"';
  endKey();
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) {
  separate();
  const std::size_t start = out_.size();
  out_ += '"';
  const char* const begin = value.data();
  const char* const end = begin + value.size();
  const char* run = begin;  // start of the bytes not yet copied
  for (const char* p = firstNotItself(run, end); p != end; p = firstNotItself(run, end)) {
    if (kindOf(*p) == Kind::kLibrary) {
      // Rare in pinned data: the library writes the whole string instead.
      out_.resize(start);
      out_ += encodeJSON(nlohmann::json(std::string(value)));
      needComma_ = true;
      return *this;
    }
    out_.append(run, static_cast<std::size_t>(p - run));
    out_ += *p == '<' ? "\\u003c" : *p == '>' ? "\\u003e" : "\\u0026";
    run = p + 1;
  }
  out_.append(run, static_cast<std::size_t>(end - run));
  out_ += '"';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::stringMap(const std::map<std::string, std::string>& members) {
  beginObject();
  for (const auto& [k, v] : members) {
    string(k);  // names from data are escaped like any string
    endKey();
    string(v);
  }
  return endObject();
}

JsonWriter& JsonWriter::encoded(std::string_view text) {
  separate();
  out_ += text;
  needComma_ = true;
  return *this;
}

}  // namespace loomcore

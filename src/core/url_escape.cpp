// Escaping through Boost.URL's encoder with the two character sets.
#include "core/url_escape.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace loomcore {
namespace {

namespace urls = boost::urls;

constexpr urls::grammar::lut_chars kPathSegmentChars =
    urls::unreserved_chars + urls::grammar::lut_chars("$&+:=@");
// "/" is the one byte a segment never holds, so escaping a whole path with
// it left alone is escaping each segment and joining them with "/".
constexpr urls::grammar::lut_chars kPathChars = kPathSegmentChars + urls::grammar::lut_chars('/');

// Most texts (file names, revisions) need no escape at all; one pass over
// the set's table tells, and saves the encoder's sizing and writing passes.
void appendEscaped(std::string& out, std::string_view s, const urls::grammar::lut_chars& set,
                   urls::encoding_opts opts = {}) {
  const char* const end = s.data() + s.size();
  if (urls::grammar::find_if_not(s.data(), end, set) == end) {
    out += s;
    return;
  }
  urls::encode(s, set, opts, urls::string_token::append_to(out));
}

urls::encoding_opts queryOptions() {
  urls::encoding_opts opts;
  opts.space_as_plus = true;
  return opts;
}

}  // namespace

void appendPathSegmentEscaped(std::string& out, std::string_view s) {
  appendEscaped(out, s, kPathSegmentChars);
}

void appendQueryComponentEscaped(std::string& out, std::string_view s) {
  appendEscaped(out, s, urls::unreserved_chars, queryOptions());
}

void appendPathEscaped(std::string& out, std::string_view path) {
  appendEscaped(out, path, kPathChars);
}

std::string escapePathSegment(std::string_view s) {
  std::string out;
  appendPathSegmentEscaped(out, s);
  return out;
}

std::string escapeQueryComponent(std::string_view s) {
  std::string out;
  appendQueryComponentEscaped(out, s);
  return out;
}

}  // namespace loomcore

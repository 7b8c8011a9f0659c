// Escaping through Boost.URL's encoder with the two character sets.
#include "core/url_escape.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/charset.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace loomcore {
namespace {

constexpr boost::urls::grammar::lut_chars kPathSegmentChars =
    boost::urls::unreserved_chars + boost::urls::grammar::lut_chars("$&+:=@");

// Most texts (file names, revisions) need no escape at all; one pass over
// the set's table tells, and saves the encoder's sizing and writing passes.
bool allIn(std::string_view s, const boost::urls::grammar::lut_chars& set) {
  const char* const end = s.data() + s.size();
  return boost::urls::grammar::find_if_not(s.data(), end, set) == end;
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  if (allIn(s, kPathSegmentChars)) return std::string(s);
  return boost::urls::encode(s, kPathSegmentChars);
}

std::string escapeQueryComponent(std::string_view s) {
  if (allIn(s, boost::urls::unreserved_chars)) return std::string(s);
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

}  // namespace loomcore

// Escaping through Boost.URL's encoder with the two character sets.
#include "core/url_escape.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace loomcore {
namespace {

constexpr boost::urls::grammar::lut_chars kPathSegmentChars =
    boost::urls::unreserved_chars + boost::urls::grammar::lut_chars("$&+:=@");

}  // namespace

std::string escapePathSegment(std::string_view s) {
  return boost::urls::encode(s, kPathSegmentChars);
}

std::string escapeQueryComponent(std::string_view s) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(s, boost::urls::unreserved_chars, opts);
}

}  // namespace loomcore

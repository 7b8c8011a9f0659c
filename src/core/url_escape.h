// Percent-escaping for URLs that the service builds.
//
// Both rules write "%" and two upper-case hexadecimal digits per escaped byte.
// Path-segment escaping leaves ASCII letters, digits and "-_.~$&+:=@"; query
// escaping leaves ASCII letters, digits and "-_.~" and writes space as "+".
// The append forms write into a string the caller already has, for URLs
// built by the hundred. Pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace loomcore {

std::string escapePathSegment(std::string_view s);
std::string escapeQueryComponent(std::string_view s);

void appendPathSegmentEscaped(std::string& out, std::string_view s);
void appendQueryComponentEscaped(std::string& out, std::string_view s);
// A "/"-separated path: every segment path-segment-escaped, every "/" kept.
void appendPathEscaped(std::string& out, std::string_view path);

}  // namespace loomcore

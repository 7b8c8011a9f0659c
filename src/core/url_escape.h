// Percent-escaping for URLs that the service builds.
//
// Both rules write "%" and two upper-case hexadecimal digits per escaped byte.
// Path-segment escaping leaves ASCII letters, digits and "-_.~$&+:=@"; query
// escaping leaves ASCII letters, digits and "-_.~" and writes space as "+".
// Pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace loomcore {

std::string escapePathSegment(std::string_view s);
std::string escapeQueryComponent(std::string_view s);

}  // namespace loomcore

// The gateway's demo users and its sign-in cookie: who a request comes from.
//
// The platform signs a person in and tells the app who it is through
// X-TW-User-ID; here two fixed demo users stand for the people, and a cookie
// on the box domain says which one is signed in. Pure functions over fixed
// data; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loomcore::sim {

struct GatewayUser {
  std::string_view id;
  std::string_view name;
};

// The demo users, in the order the user list shows them.
const std::vector<GatewayUser>& gatewayUsers();
inline constexpr std::string_view kDefaultGatewayUser = "u-alice";
inline constexpr std::string_view kGatewayCookie = "tw_user";

bool isGatewayUser(std::string_view id);

// The signed-in user for the request's Cookie header (every Cookie header's
// text joined with "; "): without the cookie, the default user, so a first
// visit works; with it, the user it names, or nobody (nullopt) when it names
// none of them (an empty value is how signing out is kept).
std::optional<std::string> signedInUser(std::string_view cookieHeader);

// The Set-Cookie value that signs `user` in ("" signs out) for every host of
// `domain`.
std::string signInCookie(std::string_view user, std::string_view domain);

}  // namespace loomcore::sim

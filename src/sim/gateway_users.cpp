// The demo users and the cookie's reading and writing.
#include "sim/gateway_users.h"

#include "core/text.h"

namespace loomcore::sim {

const std::vector<GatewayUser>& gatewayUsers() {
  static const std::vector<GatewayUser> kUsers{{"u-alice", "Alice"}, {"u-bob", "Bob"}};
  return kUsers;
}

bool isGatewayUser(std::string_view id) {
  for (const GatewayUser& u : gatewayUsers()) {
    if (u.id == id) return true;
  }
  return false;
}

std::optional<std::string> signedInUser(std::string_view cookieHeader) {
  // "name=value; name=value"; the first tw_user counts, as in browsers the
  // most specific cookie comes first.
  while (!cookieHeader.empty()) {
    std::size_t end = cookieHeader.find(';');
    std::string_view pair = cookieHeader.substr(0, end);
    cookieHeader = end == std::string_view::npos ? "" : cookieHeader.substr(end + 1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (trimSpace(pair.substr(0, eq)) != kGatewayCookie) continue;
    std::string value(trimSpace(pair.substr(eq + 1)));
    if (!isGatewayUser(value)) return std::nullopt;
    return value;
  }
  return std::string(kDefaultGatewayUser);
}

std::string signInCookie(std::string_view user, std::string_view domain) {
  return std::string(kGatewayCookie) + "=" + std::string(user) + "; Domain=" + std::string(domain) +
         "; Path=/; Secure; HttpOnly; SameSite=Lax";
}

}  // namespace loomcore::sim

// authenticatedUser. Reads the environment on every call, so a change of
// TIDEWELL_USER_ID applies to the next request; safe from any thread as long
// as nobody changes the environment concurrently (only tests do, alone).
#include "core/identity.h"

#include <cstdlib>
#include <string_view>

#include "core/text.h"

namespace loomcore {

// Trimmed of Unicode white space too: an id of only a no-break space names
// nobody, and must not become a user of its own.
std::string authenticatedUser(const Request& req) {
  if (const char* env = std::getenv("TIDEWELL_USER_ID")) {
    std::string_view user = trimSpace(env);
    if (!user.empty()) return std::string(user);
  }
  const std::string* header = req.headers.find("X-TW-User-ID");
  return header ? std::string(trimSpace(*header)) : std::string();
}

}  // namespace loomcore

// authenticatedUser. Reads the environment on every call, so a change of
// TIDEWELL_USER_ID applies to the next request; safe from any thread as long
// as nobody changes the environment concurrently (only tests do, alone).
#include "core/identity.h"

#include <cstdlib>
#include <string_view>

namespace loomcore {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string authenticatedUser(const Request& req) {
  if (const char* env = std::getenv("TIDEWELL_USER_ID")) {
    std::string_view user = trimSpace(env);
    if (!user.empty()) return std::string(user);
  }
  const std::string* header = req.headers.find("X-TW-User-ID");
  return header ? std::string(trimSpace(*header)) : std::string();
}

}  // namespace loomcore

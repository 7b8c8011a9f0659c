#include "core/identity.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace loomcore {
namespace {

TEST(AuthenticatedUser, EnvironmentThenHeader) {
  struct Case {
    const char* env;     // nullptr: unset
    const char* header;  // nullptr: absent
    std::string user;
  } cases[] = {
      {nullptr, "  u-1 \t", "u-1"},
      {nullptr, nullptr, ""},
      {nullptr, "   ", ""},
      {"", "u-2", "u-2"},
      {" \t\n ", "u-3", "u-3"},  // blanks only count as unset
      {" env-user ", "u-4", "env-user"},
      {"env-user", nullptr, "env-user"},
      {nullptr, "\xC2\xA0", ""},               // a no-break space only
      {"\xC2\xA0\xE3\x80\x80", "u-5", "u-5"},  // and an ideographic space
      {nullptr, "\xE3\x80\x80u-6\xC2\xA0", "u-6"},
      {"\xC2\xA0"
       "env-user\xE2\x80\xA8",
       "u-7", "env-user"},
  };
  for (const auto& c : cases) {
    if (c.env) {
      setenv("TIDEWELL_USER_ID", c.env, 1);
    } else {
      unsetenv("TIDEWELL_USER_ID");
    }
    Request req;
    if (c.header) req.headers.add("x-tw-user-id", c.header);  // any letter case
    EXPECT_EQ(authenticatedUser(req), c.user)
        << (c.env ? c.env : "(unset)") << " / " << (c.header ? c.header : "(none)");
  }
  unsetenv("TIDEWELL_USER_ID");
}

}  // namespace
}  // namespace loomcore

// authenticatedUser: the id of the acting user. TIDEWELL_USER_ID (trimmed,
// when it holds more than white space) wins for every request; else the
// trimmed X-TW-User-ID header. White space is ASCII's and Unicode's (as
// trimSpace in core/text.h counts it). Empty means nobody is authenticated. The
// environment is read on every call. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/http_message.h"
#include "core/texts.h"  // kNeedUser, the 401 text

namespace loomcore {

std::string authenticatedUser(const Request& req);

}  // namespace loomcore

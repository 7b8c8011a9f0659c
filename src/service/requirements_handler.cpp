// GET /api/v1/deployments/requirements: whether one device can take the
// model now. The host is asked through the service's host service; nothing is
// locked. Safe from any thread.
#include <charconv>
#include <optional>

#include "core/identity.h"
#include "core/json_reply.h"
#include "core/package.h"
#include "core/text.h"
#include "service/handlers.h"
#include "service/requirements.h"
#include "service/texts.h"

namespace loomcore {
namespace {

// A decimal integer with an optional sign, within the range; nullopt
// otherwise.
std::optional<std::int64_t> contextLengthOf(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v < package::kMinContextLength || v > package::kMaxContextLength) return std::nullopt;
  return v;
}

}  // namespace

Handler handleRequirements(PipelineEnv& srv) {
  return [&srv](const Request& req, Reply& reply) {
    if (req.method != "GET") {
      reply.writeHeader(405);
      return;
    }
    const std::string user = authenticatedUser(req);
    if (user.empty()) {
      writeError(reply, 401, kNeedUser);
      return;
    }
    const std::string serial(trimSpace(req.queryValue("serialNumber").value_or("")));
    if (serial.empty()) {
      writeError(reply, 400, texts::kMissingSerial);
      return;
    }
    std::int64_t contextLength = package::kDefaultContextLength;
    const std::string given(trimSpace(req.queryValue("contextLength").value_or("")));
    if (!given.empty()) {
      auto parsed = contextLengthOf(given);
      if (!parsed) {
        writeError(reply, 400, texts::kContextLengthRange);
        return;
      }
      contextLength = *parsed;
    }
    writeJSON(
        reply, 200,
        requirements(*srv.client, req.ctx, user, serial, contextLength, srv.profile.ServiceID));
  };
}

}  // namespace loomcore

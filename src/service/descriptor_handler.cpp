// GET /api/v1/descriptor: the descriptor document, built anew for each
// request from the server's read-only pinned data. Safe from any thread.
#include "catalogue/descriptor.h"
#include "core/json_reply.h"
#include "service/handlers.h"

namespace loomcore {

Handler handleDescriptor(server& srv) {
  return [&srv](const Request& req, Reply& reply) {
    if (req.method != "GET") {
      reply.writeHeader(405);
      return;
    }
    Result<nlohmann::ordered_json> doc =
        descriptorDocument(srv.profile, srv.distribution, srv.docs.modelManifest);
    if (!doc.ok()) {
      // The catalogue's own text: it names a pinned manifest path, nothing private.
      writeError(reply, 500, doc.status().message());
      return;
    }
    writeJSON(reply, 200, *doc);
  };
}

}  // namespace loomcore

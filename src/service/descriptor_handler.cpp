// GET /api/v1/descriptor: the descriptor document, written anew for each
// request from the server's read-only pinned records. The model file list
// (the manifest parsed, every path checked, every URL built, every text
// encoded) cannot change while the process lives, so it is made once, when
// the handler is made at start-up; a list the catalogue refuses is answered
// 500 on every request.
// Safe from any thread.
#include <memory>

#include "catalogue/catalogue.h"
#include "catalogue/descriptor.h"
#include "core/json_reply.h"
#include "service/handlers.h"

namespace loomcore {

Handler handleDescriptor(server& srv) {
  Result<std::vector<artifactFile>> list =
      modelArtifacts(srv.distribution, srv.docs.modelManifest, "modelscope");
  auto models = std::make_shared<const Result<std::vector<descriptorFile>>>(
      list.ok() ? Result<std::vector<descriptorFile>>(descriptorFiles(*list))
                : Result<std::vector<descriptorFile>>(list.status()));
  return [&srv, models](const Request& req, Reply& reply) {
    if (req.method != "GET") {
      reply.writeHeader(405);
      return;
    }
    if (!models->ok()) {
      // The catalogue's own text: it names a pinned manifest path, nothing private.
      writeError(reply, 500, models->status().message());
      return;
    }
    std::string text = descriptorText(srv.profile, srv.distribution, models->value());
    text += '\n';
    writeEncodedJSON(reply, 200, text);
  };
}

}  // namespace loomcore

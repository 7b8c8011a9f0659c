// GET /api/v1/descriptor: the descriptor document, built anew for each
// request: the model file list (every manifest path checked, every URL
// built) and then the document's text. Only the parsing of the pinned
// manifest is done once, when the handler is made at start-up, as the
// distribution and the profile are; a manifest the parser or the catalogue
// refuses is answered 500 on every request with its text.
// Safe from any thread.
#include <memory>
#include <utility>

#include "catalogue/catalogue.h"
#include "catalogue/descriptor.h"
#include "core/json_reply.h"
#include "service/handlers.h"

namespace loomcore {

Handler handleDescriptor(PipelineEnv& srv) {
  auto manifest =
      std::make_shared<const Result<ModelManifest>>(parseModelManifest(srv.docs.modelManifest));
  return [&srv, manifest](const Request& req, Reply& reply) {
    if (req.method != "GET") {
      reply.writeHeader(405);
      return;
    }
    Result<std::string> document =
        manifest->ok() ? descriptorText(srv.profile, srv.distribution, manifest->value())
                       : Result<std::string>(manifest->status());
    if (!document.ok()) {
      // The catalogue's own text: it names a pinned manifest path, nothing private.
      writeError(reply, 500, document.status().message());
      return;
    }
    std::string text = std::move(document).value();
    text += '\n';
    writeEncodedJSON(reply, 200, std::move(text));
  };
}

}  // namespace loomcore

// Health, pinned documents and the landing page. Every handler holds only
// immutable data, so each may run on many threads at once.
#include "service/resources.h"

#include <memory>

#include "core/json_reply.h"
#include "core/log.h"
#include "service/handlers.h"

namespace loomcore {

Handler healthHandler(std::string package) {
  // The answer never changes, so it is encoded once.
  auto text = std::make_shared<const std::string>(
      encodeJSON(nlohmann::json{
          {"package", std::move(package)}, {"protocolVersion", "1.1"}, {"status", "ok"}}) +
      "\n");
  return [text](const Request&, Reply& reply) { writeEncodedJSON(reply, 200, *text); };
}

Handler pinnedDocumentHandler(std::string_view doc) {
  // The documents never change, so the compact text is made once instead of
  // on every request.
  Result<std::string> compact = compactJSONText(doc);
  if (compact.ok()) compact.value() += '\n';
  auto text = std::make_shared<const Result<std::string>>(std::move(compact));
  return [text](const Request&, Reply& reply) {
    if (!text->ok()) {
      writeEncodedJSON(reply, 200, "");
      logLine("write response: " + text->status().message());
      return;
    }
    writeEncodedJSON(reply, 200, text->value());
  };
}

Handler indexHandler(std::string_view landingPage) {
  auto page = std::make_shared<const std::string>(landingPage);
  return [page](const Request& req, Reply& reply) {
    if (req.path != "/") {
      writeNotFound(reply);
      return;
    }
    reply.headers.set("Content-Type", "text/html; charset=utf-8");
    reply.writeHeader(200);
    reply.write(*page);
  };
}

Handler handleHealth(PipelineEnv& srv) { return healthHandler(srv.profile.Package); }
Handler handleProfile(PipelineEnv& srv) { return pinnedDocumentHandler(srv.docs.profile); }
Handler handleModelManifest(PipelineEnv& srv) {
  return pinnedDocumentHandler(srv.docs.modelManifest);
}
Handler handleDistribution(PipelineEnv& srv) {
  return pinnedDocumentHandler(srv.docs.distribution);
}
Handler handleIndex(PipelineEnv& srv) { return indexHandler(srv.docs.landingPage); }

}  // namespace loomcore

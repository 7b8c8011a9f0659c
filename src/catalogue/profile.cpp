// parseProfile: the build profile document into the `profile` record.
// Members the record does not declare are ignored; a member that is absent or
// null leaves its field at its zero value; a member of the wrong type is an
// error. Pure: safe from any thread.
#include "catalogue/profile.h"

#include <nlohmann/json.hpp>

#include "core/json_members.h"

namespace loomcore {

Result<profile> parseProfile(std::string_view document) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(document.begin(), document.end());
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(e.what());
  }
  profile p;
  Status s = JsonMembers(doc, JsonWording::kDocument)
                 .text("package", &p.Package)
                 .text("serviceId", &p.ServiceID)
                 .text("targetSerial", &p.TargetSerial)
                 .text("targetIP", &p.TargetIP)
                 .integer("apiPort", &p.APIPort)
                 .integer("context", &p.Context)
                 .text("image", &p.Image)
                 .text("imageId", &p.ImageID)
                 .text("model", &p.Model)
                 .text("servedName", &p.ServedName)
                 .integer("modelFileCount", &p.ModelFileCount)
                 .integer("modelBytes", &p.ModelBytes)
                 .text("modelManifestSHA256", &p.ModelManifestSHA256)
                 .status();
  if (!s.ok()) return s;
  return p;
}

}  // namespace loomcore

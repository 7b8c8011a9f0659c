// The Compose acceptance check; see compose_check.h. yaml-cpp throws on bad
// input, so its exceptions are caught here, at the one call into it. Each
// call parses its own document: safe from any thread.
#include "sim/compose_check.h"

#include <yaml-cpp/yaml.h>

#include <array>

namespace loomcore::sim {

Result<std::string> composeImage(std::string_view compose) {
  static constexpr std::array<std::string_view, 4> kPlaceholders = {
      "__RUNTIME_IMAGE__", "__MODEL_DIRECTORY__", "__CACHE_ROOT__", "__CONTEXT_LENGTH__"};
  for (auto p : kPlaceholders) {
    if (compose.find(p) != std::string_view::npos) {
      return Status::Error("compose holds the unreplaced placeholder " + std::string(p));
    }
  }
  try {
    YAML::Node root = YAML::Load(std::string(compose));
    if (!root.IsMap()) return Status::Error("compose must be a YAML mapping");
    YAML::Node services = root["services"];
    if (!services || !services.IsMap()) return Status::Error("compose has no services mapping");
    if (services.size() != 1) return Status::Error("compose must hold exactly one service");
    YAML::Node svc = services["pellix"];
    if (!svc || !svc.IsMap()) return Status::Error("compose must define the service pellix");
    YAML::Node image = svc["image"];
    if (!image || !image.IsScalar() || image.Scalar().empty()) {
      return Status::Error("service pellix has no image");
    }
    return image.Scalar();
  } catch (const YAML::Exception& e) {
    return Status::Error(std::string("compose is not valid YAML: ") + e.what());
  }
}

}  // namespace loomcore::sim

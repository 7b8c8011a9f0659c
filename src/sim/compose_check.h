// composeImage: the device's acceptance check of a Compose text before it
// deploys it. A pure function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace loomcore::sim {

// Parses `compose` as YAML and requires one top-level member "services"
// holding exactly one service, "pellix", whose "image" is a non-empty text,
// and no unreplaced "__NAME__" placeholder of the template. Returns the image
// reference, or the reason the text is refused.
Result<std::string> composeImage(std::string_view compose);

}  // namespace loomcore::sim

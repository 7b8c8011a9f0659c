// The descriptor document: what this package offers the platform's model
// store (model and limits, deployment parameters, devices, feature flags,
// every artifact with size, digest and sources, the model's hub sources).
// Everything comes from the pinned data and constants, built anew for each
// request. Pure apart from writing the Reply: safe from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "catalogue/distribution.h"
#include "catalogue/profile.h"
#include "core/status.h"

namespace loomcore {

// The document: every object with its members in byte order of their names,
// except "runtimeCache", which keeps the record's field order. The error is
// the catalogue's when the model file list cannot be built.
Result<nlohmann::ordered_json> descriptorDocument(const profile& prof, const distribution& dist,
                                                  std::string_view manifestDocument);

}  // namespace loomcore

// The descriptor document: what this package offers the platform's model
// store (model and limits, deployment parameters, devices, feature flags,
// every artifact with size, digest and sources, the model's hub sources).
// Everything comes from the pinned data and constants; the document is built
// anew for each request from records made once at start-up (the parsed
// distribution and profile, the model file list). Pure: safe from any
// thread.
#pragma once

#include <string>

#include "catalogue/catalogue.h"
#include "catalogue/distribution.h"
#include "catalogue/profile.h"
#include "core/status.h"

namespace loomcore {

// The document as a reply carries it (compact, with the reply escapes, no
// final line feed): every object with its members in byte order of their
// names, except "runtimeCache", which keeps the record's field order.
// `models` is modelArtifacts for "modelscope".
std::string descriptorText(const profile& prof, const distribution& dist,
                           const std::vector<artifactFile>& models);

}  // namespace loomcore

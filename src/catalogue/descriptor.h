// The descriptor document: what this package offers the platform's model
// store (model and limits, deployment parameters, devices, feature flags,
// every artifact with size, digest and sources, the model's hub sources).
// Everything comes from the pinned data and constants; the document is built
// anew for each request, the model file list included (every path checked,
// every URL made), from the records parsed once at start-up (manifest,
// distribution and profile). Pure: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/distribution.h"
#include "catalogue/profile.h"
#include "core/status.h"

namespace loomcore {

// The document as a reply carries it (compact, with the reply escapes, no
// final line feed): every object with its members in byte order of their
// names, except "runtimeCache", which keeps the record's field order. The
// model files are the manifest's on the "modelscope" hub; the error is the
// catalogue's when it refuses them.
Result<std::string> descriptorText(const profile& prof, const distribution& dist,
                                   const ModelManifest& manifest);

}  // namespace loomcore

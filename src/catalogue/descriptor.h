// The descriptor document: what this package offers the platform's model
// store (model and limits, deployment parameters, devices, feature flags,
// every artifact with size, digest and sources, the model's hub sources).
// Everything comes from the pinned data and constants; the document is built
// anew for each request from records made once at start-up (the parsed
// distribution and profile, the model file list). Pure: safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/distribution.h"
#include "catalogue/profile.h"
#include "core/status.h"

namespace loomcore {

// One model file as the descriptor writes it, its texts already encoded as
// JSON strings (quotes and reply escapes included), so that a request copies
// them instead of checking each byte again.
struct descriptorFile {
  std::string name;
  std::string sha256;
  std::int64_t size = 0;
  std::string url;
};
// The model file list (modelArtifacts for "modelscope") in that form; made
// once, at start-up.
std::vector<descriptorFile> descriptorFiles(const std::vector<artifactFile>& models);

// The document as a reply carries it (compact, with the reply escapes, no
// final line feed): every object with its members in byte order of their
// names, except "runtimeCache", which keeps the record's field order.
std::string descriptorText(const profile& prof, const distribution& dist,
                           const std::vector<descriptorFile>& models);

}  // namespace loomcore

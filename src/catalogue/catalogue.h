// The artifact catalogue: for a chosen hub ("huggingface" or "modelscope"),
// the model files with their download URLs and flattened device names, and
// the runtime archive, its base and the warm cache with their URLs on that
// hub. It only computes: every call works from the pinned documents given to
// it, keeps no state and changes nothing, so it is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/distribution.h"
#include "core/status.h"

namespace loomcore {

class JsonWriter;

// One entry of the model manifest's "files".
struct ManifestFile {
  std::string Path;
  std::int64_t Size = 0;
  std::string SHA256;
};

// The model manifest document.
struct ModelManifest {
  std::string Repository;
  std::string Revision;
  std::vector<ManifestFile> Files;
};

// Parses the model manifest document. The error is the JSON parser's text.
Result<ModelManifest> parseModelManifest(std::string_view document);

// The model files in manifest order, with URLs on `provider`'s hub. Errors:
// "unsupported model provider", the manifest parser's error, modelURL's
// error, "model path conflicts with flattened artifact layout".
Result<std::vector<artifactFile>> modelArtifacts(const distribution& dist,
                                                 std::string_view manifestDocument,
                                                 std::string_view provider);
// The same over a manifest already parsed (the pinned one, parsed once):
// every path is checked and every URL built again on each call.
Result<std::vector<artifactFile>> modelArtifacts(const distribution& dist,
                                                 const ModelManifest& manifest,
                                                 std::string_view provider);

// One model file as forEachModelArtifact hands it over: the views hold
// until the call for the next file.
struct ArtifactFileView {
  std::string_view Name;
  std::int64_t Size = 0;
  std::string_view SHA256;
  std::string_view URL;
};
// modelArtifacts file by file, for a caller that writes each file out as it
// comes and needs no list of its own: `each` is called per file in manifest
// order, with the same checks. At the first error it stops (the files before
// it have been handed over) and returns modelArtifacts' error.
Status forEachModelArtifact(const distribution& dist, const ModelManifest& manifest,
                            std::string_view provider,
                            const std::function<void(const ArtifactFileView&)>& each);

// Copies of the distribution's runtime archive and warm cache with `URL` set
// for `provider`; the runtime's Base, when there is one, is a copy too with
// its own URL for that hub.
struct RuntimeArtifactSet {
  runtimeArchive Runtime;
  runtimeCache Cache;
};
// Errors: "unsupported artifact provider", "missing runtime archive or cache
// source", "missing base runtime archive source".
Result<RuntimeArtifactSet> runtimeArtifacts(const distribution& dist, std::string_view provider);

// The download URL of one repository file. Errors: "unsupported model
// source", "invalid model repository or file path".
Result<std::string> modelURL(std::string_view provider, std::string_view repository,
                             std::string_view revision, std::string_view path);

// The device file name of a repository path: every "/" becomes "__".
std::string flattenedName(std::string_view path);

// The JSON forms of the records, members in field order; "sources" (and a
// runtime's "base") are left out when empty. The cache's is written straight
// into a document's text, for the descriptor made per request.
nlohmann::ordered_json toJSON(const artifactFile& f);
nlohmann::ordered_json toJSON(const runtimeArchive& a);
void writeJSON(JsonWriter& w, const runtimeCache& c);

// Lexical cleaning of a "/"-separated path: no empty or "." segments, a
// segment followed by ".." removed with it, no trailing "/"; leading ".."
// segments of a relative path are kept, ".." at the root is dropped, and an
// empty result is ".".
std::string cleanFilePath(std::string_view path);

}  // namespace loomcore

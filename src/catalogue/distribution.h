// The distribution manifest's records and the model-file record of the
// catalogue. Parsed once at start-up; read-only afterwards, so they may be
// read from any thread without locking. Copies are made for per-hub URLs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"

namespace loomcore {

struct modelSource {
  std::string Repository;
  std::string Revision;
};

struct runtimeArchive {
  std::string Name;
  std::string URL;
  std::map<std::string, std::string> Sources;  // hub name -> URL
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Image;
  std::string ImageID;
  std::shared_ptr<runtimeArchive> Base;  // nullptr when there is none
  // Deep copy (the base is copied too, never shared).
  runtimeArchive clone() const;
};

struct runtimeCache {
  std::string Name;
  std::string URL;
  std::map<std::string, std::string> Sources;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string Fingerprint;
  std::string RuntimeImageSHA256;
  std::int64_t LayoutVersion = 0;
};

struct distribution {
  std::string Namespace;
  std::string StoragePath;
  std::map<std::string, modelSource> Sources;  // "huggingface", "modelscope"
  runtimeArchive Runtime;
  runtimeCache Cache;
};

// One downloadable model file as the device side sees it.
struct artifactFile {
  std::string Name;
  std::int64_t Size = 0;
  std::string SHA256;
  std::string URL;
};

// Parses the distribution document. The error is the JSON parser's text.
Result<distribution> parseDistribution(std::string_view document);

}  // namespace loomcore

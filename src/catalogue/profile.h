// The pinned build profile: the members of the profile document that the
// program reads. Parsed once at start-up, read-only afterwards, so it may be
// read from any thread without locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"

namespace loomcore {

struct profile {
  std::string Package;
  std::string ServiceID;
  std::string TargetSerial;
  std::string TargetIP;
  std::int64_t APIPort = 0;
  std::int64_t Context = 0;
  std::string Image;
  std::string ImageID;
  std::string Model;
  std::string ServedName;
  std::int64_t ModelFileCount = 0;
  std::int64_t ModelBytes = 0;
  std::string ModelManifestSHA256;
};

// Parses the profile document; members the record does not declare are
// ignored. The error is the JSON parser's text.
Result<profile> parseProfile(std::string_view document);

}  // namespace loomcore

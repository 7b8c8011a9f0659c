// Validation of the distribution manifest: everything must be pinned. Every
// archive names its exact size and digest, every hub URL names an immutable
// commit or revision and the archive's own file name, and the default
// download source is ModelScope. Start-up calls `valid` once and ends the
// process with its text on failure. Pure: safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "catalogue/distribution.h"
#include "core/status.h"

namespace loomcore {

// The whole manifest; the first failing check's error.
Status valid(const distribution& d);

// One runtime archive (not its base).
Status validRuntimeArchive(const runtimeArchive& a);

// An archive's default URL and its per-hub URLs, for the file `name`.
Status validArchiveSources(std::string_view name, std::string_view defaultURL,
                           const std::map<std::string, std::string>& sources);

// Decodes hexadecimal of either letter case; the error names the first
// offending byte ("encoding/hex: invalid byte: U+0067 'g'") or an odd length.
Status decodeHex(std::string_view text);

}  // namespace loomcore

// The gateway's static site: which file under the site folder a request
// target names, and the Content-Type each kind of file is served with.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace loomcore::sim {

// The file under `root` that `target` (path and query as sent) names: the
// path percent-decoded segment by segment, "/" and a folder's trailing "/"
// naming its index.html. nullopt for a target that is no origin-form path or
// that would leave the folder: a "." or ".." segment, or a segment holding
// "/", "\" or a NUL once decoded (so "%2e%2e" and "..%2f" are refused as well).
std::optional<std::string> siteFile(const std::string& root, std::string_view target);

// The Content-Type of a file by its extension (application/octet-stream for
// those the site does not use).
std::string siteContentType(std::string_view file);

}  // namespace loomcore::sim

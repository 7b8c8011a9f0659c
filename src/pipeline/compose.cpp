// The Compose file of the model service: the cache root on the device and
// the rendering of the pinned template. Pure functions.
#include "pipeline/compose.h"

#include <array>
#include <utility>

#include "catalogue/catalogue.h"
#include "core/settings.h"

namespace loomcore {
namespace {

constexpr std::string_view kRuntimeImage = "__RUNTIME_IMAGE__";
constexpr std::string_view kModelDirectory = "__MODEL_DIRECTORY__";
constexpr std::string_view kCacheRoot = "__CACHE_ROOT__";
constexpr std::string_view kContextLength = "__CONTEXT_LENGTH__";

constexpr std::int64_t kMinContextLength = 256000;
constexpr std::int64_t kMaxContextLength = 312000;

// Line breaks and NUL would end the YAML scalar they are put into.
bool hasLineBreakOrNUL(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A directory goes into a double-quoted volume entry "<dir>:/model:ro": a
// quote or a backslash would end or escape the YAML scalar, and a colon
// would add a field to the entry.
bool breaksVolumeEntry(std::string_view dir) {
  return dir.find_first_of("\"\\:") != std::string_view::npos;
}

bool validDirectory(std::string_view dir) {
  return !dir.empty() && dir.front() == '/' && !hasLineBreakOrNUL(dir) && !breaksVolumeEntry(dir);
}

}  // namespace

std::string cacheRoot(const profile& prof, const distribution& dist) {
  std::string joined(settings::kDeviceCacheRoot);
  for (const std::string* part : {&prof.ServiceID, &dist.Cache.Fingerprint}) {
    if (part->empty()) continue;
    joined += '/';
    joined += *part;
  }
  return cleanFilePath(joined);
}

Result<std::string> renderCompose(std::string_view composeTemplate, std::string_view image,
                                  std::string_view modelDirectory, std::string_view cacheRootDir,
                                  std::int64_t contextLength) {
  if (!validDirectory(modelDirectory) || !validDirectory(cacheRootDir) ||
      hasLineBreakOrNUL(image)) {
    return Status::Error("invalid image or model directory");
  }
  if (contextLength < kMinContextLength || contextLength > kMaxContextLength) {
    return Status::Error("invalid context length");
  }
  const std::string contextText = std::to_string(contextLength);
  const std::array<std::pair<std::string_view, std::string_view>, 4> replacements = {{
      {kRuntimeImage, image},
      {kModelDirectory, modelDirectory},
      {kCacheRoot, cacheRootDir},
      {kContextLength, contextText},
  }};
  for (const auto& [placeholder, value] : replacements) {
    if (composeTemplate.find(placeholder) == std::string_view::npos) {
      return Status::Error("Compose template lacks runtime placeholders");
    }
  }

  // One pass from left to right: at each position the placeholder that
  // starts there is replaced, and the copy goes on after it, so an inserted
  // value is never looked at again. No placeholder is a prefix of another.
  std::string out;
  out.reserve(composeTemplate.size() + 256);
  std::size_t pos = 0;
  while (pos < composeTemplate.size()) {
    const std::size_t next = composeTemplate.find("__", pos);
    if (next == std::string_view::npos) break;
    out.append(composeTemplate.substr(pos, next - pos));
    bool replaced = false;
    for (const auto& [placeholder, value] : replacements) {
      if (composeTemplate.substr(next).starts_with(placeholder)) {
        out.append(value);
        pos = next + placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += '_';
      pos = next + 1;
    }
  }
  out.append(composeTemplate.substr(pos));
  return out;
}

}  // namespace loomcore

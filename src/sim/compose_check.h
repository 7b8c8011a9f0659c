// readCompose: the device's reading of a Compose text before it deploys it -
// the shape it accepts, and what it takes from the text: the image, the
// host folders mounted at "/model" and "/cache", the served model id and the
// command's last argument (the context length). A pure function, safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/status.h"

namespace loomcore::sim {

struct ComposeFacts {
  std::string image;
  std::optional<std::string> modelDirectory;  // host path of the volume at "/model"
  std::optional<std::string> cacheVolume;     // host path of the volume at "/cache"
  // The served model id: the value after "--name" in the command, either as
  // an argument of its own or quoted in the start script's text
  // ("--name", "Pellix3.8-Brisknova").
  std::optional<std::string> servedModelID;
  std::optional<std::string> lastArgument;  // of the command, when it is a list
};

// Parses `compose` as YAML and requires one top-level member "services"
// holding exactly one service, "pellix", whose "image" is a non-empty text,
// and no unreplaced "__NAME__" placeholder of the template. Volumes may be
// written short ("host:container[:mode]") or long (source/target). Returns
// what the device reads from it, or the reason the text is refused.
Result<ComposeFacts> readCompose(std::string_view compose);

// What a device knows that a rendered file must agree with.
struct DeviceFolders {
  // Artifact roots of the device: those artifacts/status reported to it and
  // those of namespaces whose files it holds.
  std::set<std::string> artifactRoots;
  // The fingerprint of the warm cache restored for the service, if any.
  std::optional<std::string> warmCacheFingerprint;
};

// What a correctly rendered file mounts and passes.
struct RenderedFacts {
  std::string modelDirectory;
  std::string cacheRoot;  // the "/cache" volume's host path without "/cache"
  std::int64_t contextLength = 0;
};

// The device's check that the file was rendered for it: the folder at
// "/model" is one of its artifact roots joined with "target"; the cache root
// is "/var/lib/tdw-ai-agent/cache/<serviceID>/<fingerprint>" of the warm
// cache restored for the service; the command's last argument is a positive
// decimal context length. Paths are compared lexically cleaned.
Result<RenderedFacts> checkRendered(const ComposeFacts& facts, const std::string& serviceID,
                                    const DeviceFolders& device);

}  // namespace loomcore::sim

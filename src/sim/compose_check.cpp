// The Compose reading; see compose_check.h. yaml-cpp throws on bad input, so
// its exceptions are caught here, at the one call into it. Each call parses
// its own document: safe from any thread.
#include "sim/compose_check.h"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <charconv>
#include <filesystem>

#include "core/settings.h"

namespace loomcore::sim {
namespace {

// One volume entry as (host path, container path); nullopt when unreadable.
std::optional<std::pair<std::string, std::string>> volume(const YAML::Node& v) {
  // Short form: the host path is what stands before the first colon and the container path what
  // lies between the first and the second; a mode after that is dropped. "/m:/model:ro" has its
  // colons at 2 and 9, so the container part is 9 - 2 - 1 = 6 characters, "/model".
  if (v.IsScalar()) {
    const std::string& text = v.Scalar();
    auto first = text.find(':');
    if (first == std::string::npos) return std::nullopt;
    auto second = text.find(':', first + 1);
    return std::make_pair(text.substr(0, first),
                          text.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                             : second - first - 1));
  }
  // Presence is tested before IsScalar because yaml-cpp throws when a missing node is asked for
  // its type.
  if (v.IsMap() && v["source"] && v["target"] && v["source"].IsScalar() && v["target"].IsScalar()) {
    return std::make_pair(v["source"].Scalar(), v["target"].Scalar());
  }
  return std::nullopt;
}

// "--name" then a quoted value, as the start script passes it to the runtime.
std::optional<std::string> nameInScript(const std::string& text) {
  // The leftmost match counts. The \s* parts let the id stand on the script line after "--name",
  // and an empty pair of quotes does not match.
  static const RE2 kName(R"re(["']--name["']\s*,\s*["']([^"']+)["'])re");
  std::string name;
  if (RE2::PartialMatch(text, kName, &name)) return name;
  return std::nullopt;
}

// `p` lexically cleaned, without a trailing "/".
std::string cleanPath(const std::string& p) {
  // Works on the text alone, without touching the file system: "/a//b/../c/" becomes "/a/c/" here
  // and "/a/c" after the loop, which leaves a lone "/" as it is.
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<RenderedFacts> checkRendered(const ComposeFacts& facts, const std::string& serviceID,
                                    const DeviceFolders& device) {
  RenderedFacts out;
  if (!facts.modelDirectory) return Status::Error("compose mounts no model directory at /model");
  out.modelDirectory = *facts.modelDirectory;
  if (!facts.cacheVolume) return Status::Error("compose mounts no cache at /cache");
  const std::string cacheVolume = cleanPath(*facts.cacheVolume);
  constexpr std::string_view kCache = "/cache";
  // The suffix includes its slash, so "/x/mycache" is refused. A bare "/cache" is refused too,
  // since it would leave an empty cache root.
  if (cacheVolume.size() <= kCache.size() || !cacheVolume.ends_with(kCache)) {
    return Status::Error("the /cache volume's host path does not end in /cache: " +
                         *facts.cacheVolume);
  }
  out.cacheRoot = cacheVolume.substr(0, cacheVolume.size() - kCache.size());
  const std::string arg = facts.lastArgument.value_or("");
  // from_chars stops at the first character it cannot use, so `end` must reach the end of the
  // text: "262144x" is refused. A number too large for 64 bits is refused through `ec`, and a
  // command without a last argument arrives here as "" and is refused as well.
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), out.contextLength);
  if (ec != std::errc() || end != arg.data() + arg.size() || arg.empty() || arg[0] == '-' ||
      out.contextLength <= 0) {
    return Status::Error("the command's last argument is not a context length: \"" + arg + "\"");
  }

  const std::string model = cleanPath(out.modelDirectory);
  bool known = false;
  // With no artifact roots the loop does not run, `known` stays false and the file is refused.
  for (const auto& root : device.artifactRoots) {
    known = known || cleanPath(root + "/target") == model;
  }
  if (!known) {
    return Status::Error("model directory " + out.modelDirectory +
                         " is not a verified artifact root of this device joined with target");
  }
  if (!device.warmCacheFingerprint) {
    return Status::Error("no warm cache of service " + serviceID +
                         " has been restored on this device");
  }
  // Built without cleaning, unlike the path it is compared with, so its three parts must already
  // be in clean form to match.
  const std::string expected = std::string(settings::kDeviceCacheRoot) + "/" + serviceID + "/" +
                               *device.warmCacheFingerprint;
  if (cleanPath(out.cacheRoot) != expected) {
    return Status::Error("cache root " + out.cacheRoot + " is not where the warm cache of " +
                         serviceID + " was restored (" + expected + ")");
  }
  return out;
}

Result<ComposeFacts> readCompose(std::string_view compose) {
  static constexpr std::array<std::string_view, 4> kPlaceholders = {
      "__RUNTIME_IMAGE__", "__MODEL_DIRECTORY__", "__CACHE_ROOT__", "__CONTEXT_LENGTH__"};
  // Searched in the raw text before parsing, so a placeholder is found wherever it stands, inside
  // the script too, and is named in the error even when the text would not parse.
  for (auto p : kPlaceholders) {
    if (compose.find(p) != std::string_view::npos) {
      return Status::Error("compose holds the unreplaced placeholder " + std::string(p));
    }
  }
  try {
    YAML::Node root = YAML::Load(std::string(compose));
    if (!root.IsMap()) return Status::Error("compose must be a YAML mapping");
    YAML::Node services = root["services"];
    if (!services || !services.IsMap()) return Status::Error("compose has no services mapping");
    if (services.size() != 1) return Status::Error("compose must hold exactly one service");
    YAML::Node svc = services["pellix"];
    if (!svc || !svc.IsMap()) return Status::Error("compose must define the service pellix");
    YAML::Node image = svc["image"];
    if (!image || !image.IsScalar() || image.Scalar().empty()) {
      return Status::Error("service pellix has no image");
    }
    ComposeFacts facts;
    facts.image = image.Scalar();
    if (YAML::Node vols = svc["volumes"]; vols && vols.IsSequence()) {
      for (const auto& v : vols) {
        auto mount = volume(v);
        if (!mount) return Status::Error("service pellix has a volume that cannot be read");
        // Container paths must match exactly, so "/cache/triton" sets nothing. When a path is
        // mounted twice, the later entry wins.
        if (mount->second == "/model") facts.modelDirectory = mount->first;
        if (mount->second == "/cache") facts.cacheVolume = mount->first;
      }
    }
    if (YAML::Node cmd = svc["command"]; cmd && cmd.IsSequence() && cmd.size() > 0) {
      for (std::size_t i = 0; i < cmd.size(); ++i) {
        if (!cmd[i].IsScalar())
          return Status::Error("service pellix has a command entry that is not text");
        const std::string& arg = cmd[i].Scalar();
        // The first id found stays, yet the loop goes on so that the entries after it are still
        // checked to be text.
        if (facts.servedModelID) continue;
        if (arg == "--name" && i + 1 < cmd.size() && cmd[i + 1].IsScalar()) {
          facts.servedModelID = cmd[i + 1].Scalar();
        } else {
          facts.servedModelID = nameInScript(arg);
        }
      }
      facts.lastArgument = cmd[cmd.size() - 1].Scalar();
    } else if (cmd && cmd.IsScalar()) {
      // A command written as one text leaves lastArgument unset, which checkRendered then refuses.
      facts.servedModelID = nameInScript(cmd.Scalar());
    }
    return facts;
  } catch (const YAML::Exception& e) {
    return Status::Error(std::string("compose is not valid YAML: ") + e.what());
  }
}

}  // namespace loomcore::sim

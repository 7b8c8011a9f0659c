// Constants of this package that several floors share: what every record and
// answer calls the model, the deployment mode, the model service's fixed
// concurrency and its range of context lengths, the coding agent's
// configuration path, the hub repository of the runtime archives, the
// service id that error texts hide, and the modes of the data directory and
// its files. Compile-time constants: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace loomcore::package {

inline constexpr std::string_view kModelDisplayName = "Pellix 3.8 Brisknova Loomcore";
inline constexpr std::string_view kServiceID = "pellix38-brisknova-loomcore";
inline constexpr std::string_view kModeLoomcore = "loomcore";

// Parallel request slots of the model service: fixed, not a user's choice.
inline constexpr std::int64_t kConcurrency = 8;
// The context lengths (tokens) a deployment may choose, and the default.
inline constexpr std::int64_t kMinContextLength = 256000;
inline constexpr std::int64_t kMaxContextLength = 312000;
inline constexpr std::int64_t kDefaultContextLength = 262144;
inline constexpr std::string_view kPiAgentConfigPath = "~/.pi/agent/models.json";
// The repository on the hubs that holds the runtime archives and the warm
// cache; the distribution's archive URLs name it.
inline constexpr std::string_view kRuntimeRepository = "tidewell/loomcore-runtime";

// The data directory and the files in it are private to the service.
inline constexpr unsigned kDataDirMode = 0700;
inline constexpr unsigned kDataFileMode = 0600;

// One deployment request names one to this many devices.
inline constexpr std::size_t kMaxDevices = 8;

}  // namespace loomcore::package

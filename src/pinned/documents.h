// PinnedDocuments: the five documents built into the program (build profile,
// distribution manifest, model manifest, Compose template, landing page),
// exactly as stored. The views point at constant arrays compiled into the
// binary, so they may be read from any thread and never dangle.
#pragma once

#include <string_view>

namespace loomcore {

struct PinnedDocuments {
  std::string_view profile;
  std::string_view distribution;
  std::string_view modelManifest;
  std::string_view compose;
  std::string_view landingPage;
};

// The built-in documents.
PinnedDocuments builtinDocuments();

}  // namespace loomcore

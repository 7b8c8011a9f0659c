// builtinDocuments: the five pinned documents as compiled into the program.
// The byte arrays are generated at configure time from the files beside this
// one; they are constant, so the views may be read from any thread.
#include <string_view>

#include "pinned/documents.h"

namespace loomcore {
namespace pinned {
std::string_view profileDocument();
std::string_view distributionDocument();
std::string_view modelManifestDocument();
std::string_view composeTemplate();
std::string_view landingPage();
}  // namespace pinned

PinnedDocuments builtinDocuments() {
  return PinnedDocuments{
      .profile = pinned::profileDocument(),
      .distribution = pinned::distributionDocument(),
      .modelManifest = pinned::modelManifestDocument(),
      .compose = pinned::composeTemplate(),
      .landingPage = pinned::landingPage(),
  };
}

}  // namespace loomcore

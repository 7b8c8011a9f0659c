// Fuzz target: the redaction of error texts shown to users. Whatever bytes
// an error holds, the public text holds no image reference of the maker's
// registries, no service id and none of the device and app paths; a text
// without any of them comes back unchanged.
#include <string>

#include "core/package.h"
#include "core/redact.h"
#include "core/settings.h"
#include "fuzz_check.h"

using namespace loomcore;

namespace {

constexpr std::string_view kPaths[] = {"/tdwapp/run/mnt/home", "/var/lib/tdw-ai-agent",
                                       "/tdwapp/var"};

// Characters that end an image reference.
bool endsReference(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '"' || c == '\'';
}

// An image reference: a registry host, a slash and at least one character.
bool holdsImageReference(std::string_view text) {
  for (std::string_view host : settings::kImageRegistryHosts) {
    const std::string prefix = std::string(host) + "/";
    for (std::size_t at = text.find(prefix); at != std::string_view::npos;
         at = text.find(prefix, at + 1)) {
      const std::size_t next = at + prefix.size();
      if (next < text.size() && !endsReference(text[next])) return true;
    }
  }
  return false;
}

bool holdsSecret(std::string_view text) {
  if (holdsImageReference(text)) return true;
  if (text.find(package::kServiceID) != std::string_view::npos) return true;
  for (std::string_view p : kPaths) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const std::string shown = publicErrorText(text);
  FUZZ_CHECK(!holdsSecret(shown), "the public text holds nothing redacted");
  if (!holdsSecret(text)) FUZZ_CHECK(shown == text, "a text with nothing to redact is kept");
  FUZZ_CHECK(publicErrorText(shown) == shown, "redacting twice changes nothing more");
  FUZZ_CHECK(publicError(Status::Error(std::string(text))) == shown, "status and text agree");
  return 0;
}

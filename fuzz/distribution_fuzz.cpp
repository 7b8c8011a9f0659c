// Fuzz target: the distribution manifest and its URL checks. The input is a
// manifest document; it is parsed and validated, and its text is also given
// to the hex decoder. Neither throws; a manifest that passes is pinned (sizes,
// digests and image ids of their lengths, https sources, the default source
// being ModelScope's) and the hex decoder agrees with a plain reading of hex.
#include <string>

#include "catalogue/distribution.h"
#include "catalogue/validate.h"
#include "fuzz_check.h"

using namespace loomcore;

namespace {

bool isHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

bool httpsURL(std::string_view url) {
  std::string scheme(url.substr(0, 8));
  for (char& c : scheme) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return scheme == "https://";
}

template <class Archive>
void checkSources(const Archive& a) {
  FUZZ_CHECK(!a.Name.empty() && a.Name.find('/') == std::string::npos, "a bare file name");
  FUZZ_CHECK(a.Size > 0, "a size");
  FUZZ_CHECK(a.SHA256.size() == 64 && isHex(a.SHA256), "a SHA-256 digest");
  auto ms = a.Sources.find("modelscope");
  auto hf = a.Sources.find("huggingface");
  FUZZ_CHECK(ms != a.Sources.end() && hf != a.Sources.end(), "both hubs");
  FUZZ_CHECK(a.URL == ms->second, "the default source is ModelScope's");
  FUZZ_CHECK(httpsURL(ms->second) && httpsURL(hf->second), "https sources");
  FUZZ_CHECK(hf->second.find("/resolve/") != std::string::npos, "a pinned Hugging Face file");
}

void checkRuntime(const runtimeArchive& a) {
  checkSources(a);
  FUZZ_CHECK(!a.Image.empty(), "an image");
  FUZZ_CHECK(a.ImageID.size() == 71 && a.ImageID.starts_with("sha256:"), "an image id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);

  const bool hexOK = decodeHex(text).ok();
  FUZZ_CHECK(hexOK == (text.size() % 2 == 0 && isHex(text)), "hex is pairs of hex digits");

  auto parsed = parseDistribution(text);
  if (!parsed.ok()) return 0;
  const distribution& d = *parsed;
  if (!valid(d).ok()) return 0;
  FUZZ_CHECK(!d.Namespace.empty() && d.Namespace.front() != '/' &&
                 d.Namespace.find("..") == std::string::npos,
             "a relative namespace");
  FUZZ_CHECK(!d.StoragePath.empty() && d.StoragePath.front() != '/' &&
                 d.StoragePath.find("..") == std::string::npos,
             "a relative storage path");
  checkRuntime(d.Runtime);
  if (d.Runtime.Base) {
    checkRuntime(*d.Runtime.Base);
    FUZZ_CHECK(!d.Runtime.Base->Base, "one base at most");
  }
  checkSources(d.Cache);
  FUZZ_CHECK(d.Cache.Fingerprint.size() == 64 && isHex(d.Cache.Fingerprint), "a fingerprint");
  FUZZ_CHECK("sha256:" + d.Cache.RuntimeImageSHA256 == d.Runtime.ImageID,
             "the cache belongs to the runtime image");
  return 0;
}

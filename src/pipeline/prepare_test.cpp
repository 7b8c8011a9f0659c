// Tests of artifact preparation with the small test documents.
#include "pipeline/prepare.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "catalogue/catalogue.h"
#include "catalogue/validate.h"
#include "pipeline/test_documents.h"
#include "pipeline/test_env.h"

namespace loomcore {
namespace {

using testing::TestEnv;

// SHA-256 of `data` in lower-case hexadecimal.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

// The start-up checks of the real documents live above this floor; these
// are the agreements the pipeline relies on.
TEST(SmallDocumentsTest, AgreeWithEachOtherAsThePinnedOnesMust) {
  TestEnv t(testing::smallDocuments());
  const distribution& dist = t.env->distribution;
  const profile& prof = t.env->profile;
  ASSERT_TRUE(valid(dist).ok()) << valid(dist).message();
  const modelManifest manifest = parseModelManifest(t.env->docs.modelManifest).value();
  std::int64_t bytes = 0;
  for (const auto& f : manifest.Files) bytes += f.Size;
  EXPECT_EQ(static_cast<std::int64_t>(manifest.Files.size()), prof.ModelFileCount);
  EXPECT_EQ(bytes, prof.ModelBytes);
  EXPECT_EQ(manifest.Repository, prof.Model);
  EXPECT_EQ(manifest.Repository, dist.Sources.at("huggingface").Repository);
  EXPECT_EQ(manifest.Revision, dist.Sources.at("huggingface").Revision);
  EXPECT_EQ(dist.Runtime.Image, prof.Image);
  EXPECT_EQ(dist.Runtime.ImageID, prof.ImageID);
  EXPECT_EQ(dist.Cache.RuntimeImageSHA256, prof.ImageID.substr(7));
  EXPECT_EQ(sha256Hex(t.env->docs.modelManifest), prof.ModelManifestSHA256);
  // Every file the documents describe is zero-filled, so tests can write it.
  for (const auto& f : manifest.Files) {
    EXPECT_EQ(f.SHA256, sha256Hex(std::string(static_cast<std::size_t>(f.Size), '\0'))) << f.Path;
  }
  const runtimeArchive* archives[] = {&dist.Runtime, dist.Runtime.Base.get()};
  for (const runtimeArchive* a : archives) {
    EXPECT_EQ(a->SHA256, sha256Hex(std::string(static_cast<std::size_t>(a->Size), '\0'))) << a->Name;
  }
  EXPECT_EQ(dist.Cache.SHA256, sha256Hex(std::string(static_cast<std::size_t>(dist.Cache.Size), '\0')));

  for (std::string hub : {"modelscope", "huggingface"}) {
    SCOPED_TRACE(hub);
    const std::vector<artifactFile> files = modelArtifacts(dist, t.env->docs.modelManifest, hub).value();
    ASSERT_EQ(files.size(), 8u);
    EXPECT_EQ(files[5].Name, "tokenizer__tokenizer.json");
    EXPECT_EQ(files[6].Name, "vision__encoder__weights.safetensors");
    const runtimeArtifactSet runtime = runtimeArtifacts(dist, hub).value();
    ASSERT_TRUE(runtime.Runtime.Base != nullptr);
    EXPECT_FALSE(runtime.Runtime.Base->URL.empty());
  }
}

}  // namespace
}  // namespace loomcore

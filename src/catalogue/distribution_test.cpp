// Tests of parsing the distribution manifest and the model manifest, and of
// the deep copy of a runtime archive.
#include "catalogue/distribution.h"

#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "pinned/documents.h"

namespace loomcore {
namespace {

TEST(ParseDistribution, PinnedDocument) {
  Result<distribution> d = parseDistribution(builtinDocuments().distribution);
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->Namespace, "pellix38-brisknova-loomcore-thor");
  EXPECT_EQ(d->StoragePath, "AI 模型/Pellix 3.8 Brisknova Loomcore/Brisknova Loomcore");
  // Ties the two revisions together: "hf-" and the first 12 characters of the Hugging Face
  // revision.
  EXPECT_EQ(d->Sources.at("modelscope").Revision,
            "hf-" + d->Sources.at("huggingface").Revision.substr(0, 12));
  EXPECT_EQ(d->Runtime.Sources.size(), 2u);
  ASSERT_TRUE(d->Runtime.Base);
  // The chain is one level deep: the base has no base of its own.
  EXPECT_FALSE(d->Runtime.Base->Base);
  // The base carries the bulk, over 10 GB, while the archive on top of it stays under 10 MB.
  EXPECT_GT(d->Runtime.Base->Size, 10'000'000'000);
  EXPECT_LT(d->Runtime.Size, 10'000'000);
  EXPECT_EQ(d->Cache.Size, 348);
  EXPECT_EQ(d->Cache.LayoutVersion, 1);
}

// A null member counts as absent, at the top level as well as inside "runtime", and an unknown
// member such as "extra" is ignored.
TEST(ParseDistribution, AbsentAndNullMembersStayEmpty) {
  Result<distribution> d =
      parseDistribution(R"({"namespace": "n", "runtime": {"name": "r", "base": null},
                                                 "cache": null, "extra": [1, 2]})");
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->Namespace, "n");
  EXPECT_EQ(d->Runtime.Name, "r");
  EXPECT_FALSE(d->Runtime.Base);
  EXPECT_TRUE(d->Sources.empty());
  EXPECT_EQ(d->Cache.LayoutVersion, 0);
}

TEST(ParseDistribution, ErrorsAreTheParserText) {
  // Numbers are not converted quietly: 1.5 is not cut to 1 and true is not taken as 1.
  // 9223372036854775808 is one more than a signed 64-bit integer can hold, so it is refused
  // instead of wrapping to a negative size.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"namespace": 1})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"runtime": {"size": 1.5}})",
       "[json.exception.type_error.302] type must be integer, but is number"},
      {R"({"runtime": {"size": true}})",
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {R"({"runtime": {"size": 9223372036854775808}})",
       "[json.exception.out_of_range.406] number overflow: 9223372036854775808"},
      {R"({"cache": []})", "[json.exception.type_error.302] type must be object, but is array"},
      {R"([])", "[json.exception.type_error.302] type must be object, but is array"},
  };
  for (const auto& [doc, want] : cases)
    EXPECT_EQ(parseDistribution(doc).status().message(), want) << doc;
  // Text after a complete value is an error too.
  EXPECT_TRUE(parseDistribution(R"({} x)").status().message().starts_with(
      "[json.exception.parse_error.101]"));
}

TEST(RuntimeArchiveClone, CopiesTheBase) {
  runtimeArchive a;
  a.Name = "delta";
  a.Base = std::make_shared<runtimeArchive>();
  a.Base->Name = "base";
  runtimeArchive copy = a.clone();
  // With a plain struct copy both archives would point to one base, and this write would show up
  // in `a`.
  copy.Base->Name = "changed";
  EXPECT_EQ(a.Base->Name, "base");
}

TEST(ParseModelManifest, PinnedDocument) {
  Result<ModelManifest> m = parseModelManifest(builtinDocuments().modelManifest);
  ASSERT_TRUE(m.ok()) << m.status().message();
  ASSERT_EQ(m->Files.size(), 123u);
  std::int64_t largest = 0;
  int top = 0;
  for (std::size_t i = 0; i < m->Files.size(); ++i) {
    const ManifestFile& f = m->Files[i];
    if (i > 0) {
      // Strictly less, so a duplicate path fails as well.
      EXPECT_LT(m->Files[i - 1].Path, f.Path);  // byte order
    }
    EXPECT_EQ(f.SHA256.size(), 64u);
    EXPECT_EQ(f.Path.find("__"), std::string::npos);
    const auto slashes = std::count(f.Path.begin(), f.Path.end(), '/');
    EXPECT_LE(slashes, 1);
    if (slashes == 0) ++top;
    largest = std::max(largest, f.Size);
  }
  // 123 / 2 is 61 in integer division, so at least 62 files lie at the top level; the next check
  // needs at least one in a folder.
  EXPECT_GT(top, 123 / 2);
  EXPECT_LT(top, 123);
  // More than 32 bits can hold (4294967295), so a size cut to 32 bits on the way would be noticed.
  EXPECT_GT(largest, 5'000'000'000);
}

}  // namespace
}  // namespace loomcore

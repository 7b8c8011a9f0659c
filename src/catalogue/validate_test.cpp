// Tests of the distribution checks: each case changes one thing of the
// pinned distribution and expects the one text that names it.
#include "catalogue/validate.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "pinned/documents.h"

namespace loomcore {
namespace {

// Parsing anew on each call gives a case its own records, including the base behind its pointer,
// so a change cannot leak into the next case. EXPECT is used because ASSERT cannot stand in a
// function that returns a value.
distribution pinned() {
  Result<distribution> d = parseDistribution(builtinDocuments().distribution);
  EXPECT_TRUE(d.ok()) << d.status().message();
  return std::move(d).value();
}

// Forty hex digits, so it passes both the length check and the digit check of a commit.
const std::string kCommit40(40, 'a');

// Points an archive at the given hub URLs; the default follows ModelScope.
void setSources(runtimeArchive& a, std::string hf, std::string ms) {
  // The map is replaced as a whole. With the default equal to the "modelscope" entry, the first
  // check of validArchiveSources passes and the hub rules are reached.
  a.Sources = {{"huggingface", hf}, {"modelscope", ms}};
  a.URL = ms;
}
// The path has the five segments the Hugging Face rule expects. `name` goes in unescaped, so a
// caller whose name holds a space must pass it already escaped.
std::string hfURL(const std::string& name, const std::string& commit = kCommit40) {
  return "https://huggingface.co/tidewell/loomcore-runtime/resolve/" + commit + "/" + name;
}
// The name lands in the query, where "+" reads as a space; a name with a plus sign has to be
// passed as "%2B".
std::string msURL(const std::string& name, const std::string& revision = "v1") {
  return "https://www.modelscope.cn/api/v1/models/tidewell/loomcore-runtime/repo?Revision=" +
         revision + "&FilePath=" + name;
}

// The baseline for the cases below: they show something only if the unchanged distribution passes.
TEST(Valid, PinnedDistributionPasses) { EXPECT_TRUE(valid(pinned()).ok()); }

// `change` edits a fresh distribution, and `want` is the whole message, with the "runtime archive:
// " or "runtime base: " prefixes that wrapping adds.
struct Case {
  const char* name;
  std::function<void(distribution&)> change;
  const char* want;  // "" for success
};

TEST(Valid, EachCheckHasItsText) {
  // The lambdas below capture this by reference, which holds because they run before the test
  // returns. The URLs must carry this very name, or the file name check would fail first.
  const std::string archive = pinned().Runtime.Name;
  const Case cases[] = {
      {"empty namespace", [](distribution& d) { d.Namespace.clear(); },
       "invalid artifact namespace or storage path"},
      {"rooted storage path", [](distribution& d) { d.StoragePath = "/AI 模型/x"; },
       "invalid artifact namespace or storage path"},
      {"two dots inside a folder name", [](distribution& d) { d.StoragePath = "AI 模型/a..b/c"; },
       "invalid artifact namespace or storage path"},
      {"no huggingface source", [](distribution& d) { d.Sources.erase("huggingface"); },
       "missing huggingface source"},
      {"empty modelscope revision",
       [](distribution& d) { d.Sources["modelscope"].Revision.clear(); },
       "missing modelscope source"},
      {"runtime size 0", [](distribution& d) { d.Runtime.Size = 0; },
       "invalid pinned runtime archive"},
      {"runtime name with folder", [](distribution& d) { d.Runtime.Name = "a/" + d.Runtime.Name; },
       "invalid pinned runtime archive"},
      {"image id without prefix",
       [](distribution& d) { d.Runtime.ImageID = "sha512:" + d.Runtime.ImageID.substr(7); },
       "invalid pinned runtime archive"},
      {"empty image", [](distribution& d) { d.Runtime.Image.clear(); },
       "invalid pinned runtime archive"},
      {"default is the Hugging Face URL",
       [](distribution& d) { d.Runtime.URL = d.Runtime.Sources["huggingface"]; },
       "runtime archive: archive default must use the pinned ModelScope source"},
      {"Hugging Face over http",
       [&](distribution& d) {
         setSources(d.Runtime, "http" + hfURL(archive).substr(5), msURL(archive));
       },
       "runtime archive: invalid huggingface archive source"},
      {"scheme in capitals passes",
       [&](distribution& d) {
         // The same cut as above, with the scheme put back in capitals; schemes are compared
         // without regard to case.
         setSources(d.Runtime, "HTTPS" + hfURL(archive).substr(5), msURL(archive));
       },
       ""},
      {"user information",
       [&](distribution& d) {
         // User information is checked before the host, hence the general "invalid" text rather
         // than the one about pinning.
         setSources(d.Runtime, "https://me@huggingface.co/o/r/resolve/" + kCommit40 + "/" + archive,
                    msURL(archive));
       },
       "runtime archive: invalid huggingface archive source"},
      {"fragment",
       [&](distribution& d) { setSources(d.Runtime, hfURL(archive) + "#top", msURL(archive)); },
       "runtime archive: invalid huggingface archive source"},
      {"empty fragment passes",
       [&](distribution& d) { setSources(d.Runtime, hfURL(archive) + "#", msURL(archive)); }, ""},
      {"unparsable ModelScope URL",
       [&](distribution& d) {
         // The raw space makes the URL unparsable. The Hugging Face URL has to be good here, since
         // that hub is checked first and would otherwise give its own error.
         setSources(d.Runtime, hfURL(archive), "https://www.modelscope.cn/a b");
       },
       "runtime archive: invalid modelscope archive source"},
      {"host in capitals",
       [&](distribution& d) {
         // Unlike the scheme, the host is compared letter by letter, so a spelling that would
         // reach the same server is still refused.
         setSources(d.Runtime, "https://HuggingFace.co/o/r/resolve/" + kCommit40 + "/" + archive,
                    msURL(archive));
       },
       "runtime archive: Hugging Face archive must pin a commit and filename"},
      {"explicit port",
       [&](distribution& d) {
         // 443 is the usual port for https, but the compared text includes the port, so even this
         // one makes a difference.
         setSources(d.Runtime,
                    "https://huggingface.co:443/o/r/resolve/" + kCommit40 + "/" + archive,
                    msURL(archive));
       },
       "runtime archive: Hugging Face archive must pin a commit and filename"},
      {"branch instead of commit",
       [&](distribution& d) { setSources(d.Runtime, hfURL(archive, "main"), msURL(archive)); },
       "runtime archive: Hugging Face archive must pin a commit and filename"},
      {"other file name",
       [&](distribution& d) { setSources(d.Runtime, hfURL("other.tar.gz"), msURL(archive)); },
       "runtime archive: Hugging Face archive must pin a commit and filename"},
      {"non-hex commit",
       [&](distribution& d) {
         // 39 letters and a "g" make 40 characters, so the length check passes and the digit check
         // is the one that fails.
         setSources(d.Runtime, hfURL(archive, std::string(39, 'a') + "g"), msURL(archive));
       },
       "runtime archive: invalid Hugging Face archive commit"},
      {"revision main",
       [&](distribution& d) { setSources(d.Runtime, hfURL(archive), msURL(archive, "main")); },
       "runtime archive: ModelScope archive must pin a revision and filename"},
      {"revision master",
       [&](distribution& d) { setSources(d.Runtime, hfURL(archive), msURL(archive, "master")); },
       "runtime archive: ModelScope archive must pin a revision and filename"},
      {"revision Main passes",
       [&](distribution& d) { setSources(d.Runtime, hfURL(archive), msURL(archive, "Main")); }, ""},
      {"query names are case-sensitive",
       [&](distribution& d) {
         // The lookup finds no "Revision" and yields an empty text, which is refused as unpinned.
         setSources(
             d.Runtime, hfURL(archive),
             "https://www.modelscope.cn/api/v1/models/o/r/repo?revision=v1&FilePath=" + archive);
       },
       "runtime archive: ModelScope archive must pin a revision and filename"},
      {"first FilePath counts",
       [&](distribution& d) {
         // The right name comes second and is not looked at; the "x" before it is compared with
         // the archive's name and fails.
         setSources(d.Runtime, hfURL(archive),
                    "https://www.modelscope.cn/api/v1/models/o/r/repo?FilePath=x&FilePath=" +
                        archive + "&Revision=v1");
       },
       "runtime archive: ModelScope archive must pin a revision and filename"},
      {"query members in any order",
       [&](distribution& d) {
         // The owner and repository here are made up, which shows that they need only be present,
         // not match a particular name.
         setSources(d.Runtime, hfURL(archive),
                    "https://www.modelscope.cn/api/v1/models/o/r/repo?FilePath=" + archive +
                        "&Revision=v1");
       },
       ""},
      {"ModelScope path without owner",
       [&](distribution& d) {
         // The double slash leaves six segments, "api", "v1", "models", "", "r" and "repo", so the
         // count is right and the empty owner alone causes the error.
         setSources(
             d.Runtime, hfURL(archive),
             "https://www.modelscope.cn/api/v1/models//r/repo?Revision=v1&FilePath=" + archive);
       },
       "runtime archive: ModelScope archive must pin a revision and filename"},
      {"escaped file name matches when decoded",
       [](distribution& d) {
         // The name holds a space and a plus sign to show the two decodings. In the path "%20" is
         // a space and "+" stays a plus; in the query "+" is a space and "%2B" is a plus. Both
         // come out as this name.
         d.Runtime.Name = "loomcore runtime+1.tar.gz";
         setSources(d.Runtime, hfURL("loomcore%20runtime+1.tar.gz"),
                    msURL("loomcore+runtime%2B1.tar.gz"));
       },
       ""},
      {"other hubs are ignored", [](distribution& d) { d.Runtime.Sources["mirror"] = "ftp://x"; },
       ""},
      {"runtime sha256 not hex",
       [](distribution& d) { d.Runtime.SHA256 = std::string(63, '0') + "g"; },
       "encoding/hex: invalid byte: U+0067 'g'"},
      {"no base passes", [](distribution& d) { d.Runtime.Base.reset(); }, ""},
      {"base with its own base",
       [](distribution& d) {
         // The nested record is made from a clone; putting the base's own pointer here would make
         // it own itself and never be freed.
         d.Runtime.Base->Base = std::make_shared<runtimeArchive>(d.Runtime.Base->clone());
       },
       "invalid incremental runtime base"},
      {"base with the runtime's image id",
       [](distribution& d) { d.Runtime.Base->ImageID = d.Runtime.ImageID; },
       "invalid incremental runtime base"},
      {"base with the runtime's name",
       [](distribution& d) { d.Runtime.Base->Name = d.Runtime.Name; },
       "invalid incremental runtime base"},
      {"base with a bad commit",
       [](distribution& d) {
         // This needs a pinned distribution that has a base, as the pointer is used unchecked. The
         // ModelScope URL is passed by value, so it is copied out before setSources replaces the
         // map it came from.
         runtimeArchive& b = *d.Runtime.Base;
         setSources(b, hfURL(b.Name, std::string(39, 'a') + "x"), b.Sources["modelscope"]);
       },
       "runtime base: runtime archive: invalid Hugging Face archive commit"},
      {"base size 0", [](distribution& d) { d.Runtime.Base->Size = 0; },
       "runtime base: invalid pinned runtime archive"},
      {"cache layout 2", [](distribution& d) { d.Cache.LayoutVersion = 2; },
       "invalid pinned warm cache"},
      {"cache for another image",
       [](distribution& d) { d.Cache.RuntimeImageSHA256 = std::string(64, 'b'); },
       "invalid pinned warm cache"},
      {"cache name with folder", [](distribution& d) { d.Cache.Name = "x/" + d.Cache.Name; },
       "invalid pinned warm cache"},
      {"short fingerprint", [](distribution& d) { d.Cache.Fingerprint.pop_back(); },
       "invalid pinned warm cache"},
      {"cache default elsewhere",
       [](distribution& d) { d.Cache.URL = d.Cache.Sources["huggingface"]; },
       "warm cache: archive default must use the pinned ModelScope source"},
      {"cache without sources", [](distribution& d) { d.Cache.Sources.clear(); },
       "warm cache: archive default must use the pinned ModelScope source"},
      {"cache sha256 not hex", [](distribution& d) { d.Cache.SHA256 = "z" + std::string(63, '0'); },
       "encoding/hex: invalid byte: U+007A 'z'"},
      {"fingerprint not hex",
       [](distribution& d) { d.Cache.Fingerprint = std::string(63, '0') + "-"; },
       "encoding/hex: invalid byte: U+002D '-'"},
      {"hex in capitals passes",
       [](distribution& d) { d.Cache.Fingerprint = std::string(32, 'A') + std::string(32, 'f'); },
       ""},
  };
  for (const Case& c : cases) {
    distribution d = pinned();
    c.change(d);
    Status s = valid(d);
    // An empty `want` stands for success, so the text's first character is tested, not the
    // pointer.
    if (*c.want == '\0') {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.message();
    } else {
      // EXPECT lets the loop go on after a failure, so one run reports the failing cases together,
      // each by its name.
      EXPECT_EQ(s.message(), c.want) << c.name;
    }
  }
}

// Two layers wrap the error: validRuntimeArchive adds "runtime archive", then `valid` adds
// "runtime base". Walking the causes takes off one prefix at a time.
TEST(Valid, WrappedErrorsKeepTheirCause) {
  distribution d = pinned();
  runtimeArchive& b = *d.Runtime.Base;
  setSources(b, hfURL(b.Name, std::string(39, 'a') + "x"), b.Sources["modelscope"]);
  Status s = valid(d);
  // ASSERT stops the test here, since the next line would follow a null pointer.
  ASSERT_NE(s.cause(), nullptr);
  EXPECT_EQ(s.cause()->message(), "runtime archive: invalid Hugging Face archive commit");
  ASSERT_NE(s.cause()->cause(), nullptr);
  EXPECT_EQ(s.cause()->cause()->message(), "invalid Hugging Face archive commit");
}

TEST(DecodeHex, NamesTheFirstBadByteOrAnOddLength) {
  EXPECT_TRUE(decodeHex("00aAfF").ok());
  // "0" is a valid first digit, so this reaches the check of the pair's second one.
  EXPECT_EQ(decodeHex("0g").message(), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(decodeHex("abc").message(), "encoding/hex: odd length hex string");
  // Three characters are an odd length as well, but the bad last byte is reported first. A control
  // character is given by its code alone, without the quoted form.
  EXPECT_EQ(decodeHex("ab\x01").message(), "encoding/hex: invalid byte: U+0001");
}

}  // namespace
}  // namespace loomcore

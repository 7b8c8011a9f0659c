// Tests of the artifact catalogue: path cleaning, URL building on both hubs,
// the model file list of the pinned build and the runtime artifacts.
#include "catalogue/catalogue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "pinned/documents.h"

namespace loomcore {
namespace {

// Each call parses the document again, so a test may edit the result freely: a plain copy of a
// distribution would still share Runtime.Base through its shared_ptr. The check is an EXPECT
// because gtest's ASSERT macros need a function that returns void.
distribution pinned() {
  Result<distribution> d = parseDistribution(builtinDocuments().distribution);
  EXPECT_TRUE(d.ok()) << d.status().message();
  return std::move(d).value();
}

TEST(CleanFilePath, MatchesLexicalCleaning) {
  // Two cases show how ".." is worked off. In "a/../../b" the first ".." removes "a", the second
  // finds nothing left to remove and stays, giving "../b"; in "/../a" the path is rooted, so the
  // ".." is dropped. A segment that merely contains dots, as in "..a/b..", is an ordinary name.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"a/b", "a/b"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/", "a/b"},
      {"./a", "a"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"..", ".."},
      {"../a", "../a"},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"/", "/"},
      {"..a/b..", "..a/b.."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanFilePath(in), want) << in;
}

// The hubs need different escaping. On Hugging Face the file is part of the URL path, so "/" stays
// and a space becomes "%20"; on ModelScope it is a query value, so "/" becomes "%2F" and a space
// "+". The ModelScope repository is still in the path part, hence "o%20w/r". Text outside ASCII is
// escaped byte by byte from its UTF-8 form.
TEST(ModelURL, BuildsHubURLs) {
  // Has to outlive the table below, which keeps a bare pointer from c_str().
  const std::string rev = "432396849e064da2f439a42326391adbed89a55a";
  struct Case {
    const char *provider, *repo, *revision, *path, *want;
  } cases[] = {
      {"huggingface", "pellix-ai/Pellix-3.8-Brisknova", rev.c_str(), "config.json",
       "https://huggingface.co/pellix-ai/Pellix-3.8-Brisknova/resolve/"
       "432396849e064da2f439a42326391adbed89a55a/"
       "config.json"},
      {"huggingface", "o/r", "v 1", "docs dir/read me.md",
       "https://huggingface.co/o/r/resolve/v%201/docs%20dir/read%20me.md"},
      {"huggingface", "o/r", "c", "vision/config.json",
       "https://huggingface.co/o/r/resolve/c/vision/config.json"},
      {"huggingface", "o/r", "c", "b c/模型;x?",
       "https://huggingface.co/o/r/resolve/c/b%20c/%E6%A8%A1%E5%9E%8B%3Bx%3F"},
      {"modelscope", "PellixAI/Pellix-3.8-Brisknova", "hf-432396849e06", "read me.md",
       "https://www.modelscope.cn/api/v1/models/PellixAI/Pellix-3.8-Brisknova/"
       "repo?FilePath=read+me.md&"
       "Revision=hf-432396849e06"},
      {"modelscope", "o/r", "hf-1", "vision/config.json",
       "https://www.modelscope.cn/api/v1/models/o/r/"
       "repo?FilePath=vision%2Fconfig.json&Revision=hf-1"},
      {"modelscope", "o w/r", "a&b", "x&y=z",
       "https://www.modelscope.cn/api/v1/models/o%20w/r/repo?FilePath=x%26y%3Dz&Revision=a%26b"},
      {"huggingface", "o/r", "c", "..a/b..", "https://huggingface.co/o/r/resolve/c/..a/b.."},
  };
  for (const Case& c : cases) {
    Result<std::string> url = modelURL(c.provider, c.repo, c.revision, c.path);
    // Ends the test on a failure, since the next line reads the value.
    ASSERT_TRUE(url.ok()) << c.path << ": " << url.status().message();
    EXPECT_EQ(*url, c.want);
  }
}

TEST(ModelURL, RefusesPathsThatCleaningWouldChange) {
  const std::string invalid = "invalid model repository or file path";
  // Not all of these are changed by cleaning: "/a", "..", "../a" and "." come out as they went in,
  // yet are refused because they are rooted, leave the repository or name a folder. Backslash,
  // line feed and carriage return are refused wherever they stand.
  const char* paths[] = {"",   "a//b",   "./a",  "a/./b", "a/",   "/a",   "../a",
                         "..", "a/../b", "a/..", ".",     "a\\b", "a\nb", "a\rb"};
  for (const char* p : paths) {
    for (const char* hub : {"huggingface", "modelscope"}) {
      EXPECT_EQ(modelURL(hub, "o/r", "c", p).status().message(), invalid) << hub << " " << p;
    }
  }
  // The explicit length keeps the NUL inside the string. A plain literal would end at it and ask
  // for "a", which is a valid path.
  EXPECT_EQ(modelURL("huggingface", "o/r", "c", std::string("a\0b", 3)).status().message(),
            invalid);
  // A repository is exactly two non-empty segments, owner and name.
  for (const char* repo : {"o", "o/r/x", "/r", "o/", ""}) {
    EXPECT_EQ(modelURL("modelscope", repo, "c", "a").status().message(), invalid) << repo;
  }
  // Hub names are matched exactly, case included, and an empty name is no default.
  for (const char* hub : {"ModelScope", "HuggingFace", "github", ""}) {
    EXPECT_EQ(modelURL(hub, "o/r", "c", "a").status().message(), "unsupported model source") << hub;
  }
}

// Every path of up to six bytes from "a", ".", "/" and "\\": a path is taken
// exactly when cleaning leaves it as it is, it stays inside the repository
// and names a file, not the folder.
TEST(ModelURL, TakesExactlyThePathsThatCleaningKeepsInsideTheRepository) {
  // The list grows while it is walked: each string shorter than six bytes appends its four
  // extensions, which gives 1 + 4 + 16 + 64 + 256 + 1024 + 4096 = 5461 paths. The walk goes by
  // index because push_back may move the elements and would invalidate an iterator.
  std::vector<std::string> paths{""};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Without this stop the loop would never reach the end of the list.
    if (paths[i].size() == 6) continue;
    for (char c : {'a', '.', '/', '\\'}) paths.push_back(paths[i] + c);
  }
  for (const std::string& p : paths) {
    // The expected answer, worked out apart from modelURL. Comparing with the cleaned path rules
    // out "a//a", "./a" and "a/."; the other conditions rule out what cleaning leaves alone, such
    // as "/a", ".." and "../a". "..a" passes: it begins with dots but not with "../".
    const bool kept = !p.empty() && p.front() != '/' && p.find('\\') == std::string::npos &&
                      cleanFilePath(p) == p && p != "." && p != ".." && !p.starts_with("../");
    EXPECT_EQ(modelURL("huggingface", "o/r", "c", p).ok(), kept) << p;
  }
}

TEST(ModelArtifacts, PinnedBuildOnBothHubs) {
  const PinnedDocuments docs = builtinDocuments();
  const distribution d = pinned();
  for (const char* hub : {"huggingface", "modelscope"}) {
    Result<std::vector<artifactFile>> files = modelArtifacts(d, docs.modelManifest, hub);
    ASSERT_TRUE(files.ok()) << files.status().message();
    // The file count and the byte total below belong to the pinned manifest and have to be updated
    // together with it.
    ASSERT_EQ(files->size(), 123u);
    std::int64_t total = 0;
    int nested = 0;
    for (const artifactFile& f : *files) {
      total += f.Size;
      EXPECT_EQ(f.Name.find('/'), std::string::npos);
      if (f.Name.find("__") != std::string::npos) ++nested;
    }
    EXPECT_EQ(total, 130836896655);
    // Shows that the manifest does hold files in folders; otherwise the checks on flattened names
    // would pass without testing anything.
    EXPECT_GT(nested, 0);
  }

  Result<std::vector<artifactFile>> ms = modelArtifacts(d, docs.modelManifest, "modelscope");
  ASSERT_TRUE(ms.ok());
  // Points into the list held by `ms`, which is not changed after this.
  const artifactFile* visionConfig = nullptr;
  for (const artifactFile& f : *ms) {
    // Every URL names the ModelScope repository and its own revision.
    EXPECT_NE(f.URL.find("/api/v1/models/PellixAI/Pellix-3.8-Brisknova/repo?FilePath="),
              std::string::npos)
        << f.URL;
    // The ModelScope revision is "hf-" and the first 12 characters of the Hugging Face one, so a
    // URL built with the wrong hub's revision fails here.
    EXPECT_TRUE(f.URL.ends_with("&Revision=hf-432396849e06")) << f.URL;
    if (f.Name == "vision__config.json") visionConfig = &f;
  }
  ASSERT_NE(visionConfig, nullptr);
  EXPECT_EQ(visionConfig->URL,
            "https://www.modelscope.cn/api/v1/models/PellixAI/Pellix-3.8-Brisknova/"
            "repo?FilePath=vision%2Fconfig.json&"
            "Revision=hf-432396849e06");

  Result<std::vector<artifactFile>> hf = modelArtifacts(d, docs.modelManifest, "huggingface");
  ASSERT_TRUE(hf.ok());
  // The list keeps the manifest's byte order, in which "." sorts before letters and digits.
  EXPECT_EQ(hf->front().Name, ".gitattributes");
  EXPECT_EQ(hf->front().URL,
            "https://huggingface.co/pellix-ai/Pellix-3.8-Brisknova/resolve/"
            "432396849e064da2f439a42326391adbed89a55a/"
            ".gitattributes");
}

// Puts `entries` into the array as raw text, so it must be comma-separated JSON objects, or empty
// for a manifest with no files.
std::string manifestWith(const std::string& entries) {
  return R"({"repository": "o/r", "revision": "c", "files": [)" + entries + "]}";
}

TEST(ModelArtifacts, Errors) {
  const distribution d = pinned();
  // The "__" cases are refused because "a__b" and "a/b" would both flatten to "a__b". Entries are
  // checked in order: "ok.json" passes before the second entry fails, and "a//b" is reported
  // although "c__d" after it is bad too. An empty `want` stands for a JSON syntax error.
  struct Case {
    const char* name;
    std::string manifest;
    const char* provider;
    std::string want;
  } cases[] = {
      {"provider in other case", manifestWith(""), "ModelScope", "unsupported model provider"},
      {"unknown provider", manifestWith(""), "github", "unsupported model provider"},
      {"double underscore",
       manifestWith(R"({"path": "ok.json"}, {"path": "a__b.json", "size": 1})"), "modelscope",
       "model path conflicts with flattened artifact layout"},
      {"double underscore in a folder", manifestWith(R"({"path": "x__y/b.json"})"), "huggingface",
       "model path conflicts with flattened artifact layout"},
      {"bad path wins over later entries", manifestWith(R"({"path": "a//b"}, {"path": "c__d"})"),
       "modelscope", "invalid model repository or file path"},
      {"size of another type", manifestWith(R"({"path": "a", "size": "1"})"), "modelscope",
       "[json.exception.type_error.302] type must be number, but is string"},
      {"not JSON", "{", "modelscope", ""},  // the parser's own text
  };
  for (const Case& c : cases) {
    Result<std::vector<artifactFile>> files = modelArtifacts(d, c.manifest, c.provider);
    ASSERT_FALSE(files.ok()) << c.name;
    // For a syntax error just the start of the message is compared, so the test does not depend on
    // the parser's full wording.
    if (c.want.empty()) {
      EXPECT_TRUE(files.status().message().starts_with("[json.exception.parse_error"))
          << files.status().message();
    } else {
      EXPECT_EQ(files.status().message(), c.want) << c.name;
    }
  }
}

TEST(ModelArtifacts, RecordJSONKeepsFieldOrder) {
  // The "&" in the URL has to come out as it is, not as an escape.
  EXPECT_EQ(toJSON(artifactFile{"a__b", 5, "ff", "https://x/?a=1&b=2"}).dump(),
            R"({"name":"a__b","size":5,"sha256":"ff","url":"https://x/?a=1&b=2"})");
}

TEST(RuntimeArtifacts, PinnedBuildPicksTheHubOfEveryArchive) {
  const distribution d = pinned();
  for (const char* hub : {"huggingface", "modelscope"}) {
    Result<RuntimeArtifactSet> set = runtimeArtifacts(d, hub);
    ASSERT_TRUE(set.ok()) << set.status().message();
    EXPECT_EQ(set->Runtime.URL, d.Runtime.Sources.at(hub));
    EXPECT_EQ(set->Cache.URL, d.Cache.Sources.at(hub));
    ASSERT_TRUE(set->Runtime.Base);
    // The base must be a new object. Setting the hub's URL through a shared pointer would write
    // into the distribution, which other threads may be reading.
    EXPECT_NE(set->Runtime.Base.get(), d.Runtime.Base.get());
    EXPECT_EQ(set->Runtime.Base->URL, d.Runtime.Base->Sources.at(hub));
  }
  // The distribution's own records are untouched.
  EXPECT_EQ(d.Runtime.URL, d.Runtime.Sources.at("modelscope"));
  EXPECT_EQ(d.Runtime.Base->URL, d.Runtime.Base->Sources.at("modelscope"));
}

TEST(RuntimeArtifacts, SourceMapsAndErrors) {
  // The cases fix the fallback rules: an empty source map falls back to the record's own URL, a
  // filled map without the chosen hub is an error, and so is an empty map with an empty URL. A
  // base has no such fallback and needs an entry for the hub.
  struct Case {
    const char* name;
    std::function<void(distribution&)> change;
    const char* provider;
    const char* want;  // "" for success
  } cases[] = {
      {"provider in other case", [](distribution&) {}, "ModelScope",
       "unsupported artifact provider"},
      {"empty runtime sources keep the default",
       [](distribution& d) {
         d.Runtime.Sources.clear();
         // The base goes too, so that the success branch below can check that none appears in the
         // result.
         d.Runtime.Base.reset();
       },
       "huggingface", ""},
      {"runtime map without the hub",
       [](distribution& d) { d.Runtime.Sources.erase("huggingface"); }, "huggingface",
       "missing runtime archive or cache source"},
      {"cache map without the hub", [](distribution& d) { d.Cache.Sources.erase("modelscope"); },
       "modelscope", "missing runtime archive or cache source"},
      {"empty default and no map",
       [](distribution& d) {
         // Clearing the map alone would still succeed through the default URL, so both are
         // emptied.
         d.Cache.Sources.clear();
         d.Cache.URL.clear();
       },
       "modelscope", "missing runtime archive or cache source"},
      {"base without sources never falls back",
       [](distribution& d) { d.Runtime.Base->Sources.clear(); }, "modelscope",
       "missing base runtime archive source"},
      {"base without this hub",
       [](distribution& d) { d.Runtime.Base->Sources.erase("huggingface"); }, "huggingface",
       "missing base runtime archive source"},
  };
  for (const Case& c : cases) {
    // A fresh distribution per case keeps one case's edits out of the next.
    distribution d = pinned();
    c.change(d);
    Result<RuntimeArtifactSet> set = runtimeArtifacts(d, c.provider);
    if (*c.want == '\0') {
      ASSERT_TRUE(set.ok()) << c.name << ": " << set.status().message();
      // With no source map, the URL is the default even though "huggingface" was asked for.
      EXPECT_EQ(set->Runtime.URL, d.Runtime.URL) << c.name;
      EXPECT_FALSE(set->Runtime.Base);
    } else {
      EXPECT_EQ(set.status().message(), c.want) << c.name;
    }
  }
}

TEST(RuntimeArtifacts, CacheJSONKeepsFieldOrderAndDropsEmptySources) {
  // The values are given by position, so they depend on the order of runtimeCache's fields; the
  // "{}" is the empty Sources map, which is why no "sources" stands between "url" and "size"
  // below.
  runtimeCache c{"c.tar.gz", "https://u", {}, 348, "aa", "bb", "cc", 1};
  JsonWriter w;
  writeJSON(w, c);
  EXPECT_EQ(w.take(),
            R"({"name":"c.tar.gz","url":"https://u","size":348,"sha256":"aa","fingerprint":"bb",)"
            R"("runtimeImageSha256":"cc","layoutVersion":1})");
}

}  // namespace
}  // namespace loomcore

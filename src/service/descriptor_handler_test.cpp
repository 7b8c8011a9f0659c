// Tests of the descriptor: the whole document of the pinned build against a
// golden file, a runtime without a base, a manifest the catalogue refuses,
// and the refused methods.
//
// To rewrite the golden file after an intended change, run the test with
// LOOMCORE_UPDATE_GOLDEN=1 and review the difference.
#include "catalogue/descriptor.h"
#include "core/package.h"
#include "core/test_request.h"
#include "service/handlers.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pipeline/pipeline_env.h"

namespace loomcore {
namespace {

// The path comes from a macro set at build time. An update run writes to the same path that the
// comparison then reads.
const std::string kGolden = std::string(LOOMCORE_CATALOGUE_TESTDATA) + "/descriptor.golden.json";

// Fills in only the documents, the profile and the distribution, which is all handleDescriptor
// reads; no host client or store is set up. Tests change the returned environment before calling
// get().
std::unique_ptr<PipelineEnv> pinnedServer() {
  auto srv = std::make_unique<PipelineEnv>();
  srv->docs = builtinDocuments();
  Result<profile> p = parseProfile(srv->docs.profile);
  Result<distribution> d = parseDistribution(srv->docs.distribution);
  EXPECT_TRUE(p.ok() && d.ok());
  srv->profile = std::move(p).value();
  srv->distribution = std::move(d).value();
  return srv;
}

// Makes a new handler on each call. The manifest is parsed when the handler is made, so a test
// that replaces srv.docs.modelManifest sees its change only because nothing is kept between calls.
Reply get(PipelineEnv& srv, const std::string& method = "GET") {
  return testing::serve(handleDescriptor(srv), testing::makeRequest(method, "/api/v1/descriptor"));
}

// Reads in binary so that the comparison is byte for byte. A file that can't be opened reads as an
// empty string, which never equals a 200 reply, since that ends at least in a newline.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Descriptor, PinnedBuildMatchesGolden) {
  auto srv = pinnedServer();
  Reply reply = get(*srv);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.get("Content-Type"), "application/json; charset=utf-8");

  // The status was asserted above, so an error reply can't overwrite the golden file. The
  // temporary stream is closed at the end of its statement, before readFile opens the same path;
  // an update run therefore compares the reply with itself.
  if (std::getenv("LOOMCORE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(kGolden, std::ios::binary) << reply.body;
  }
  EXPECT_EQ(reply.body, readFile(kGolden)) << "golden file: " << kGolden;
  // Built anew, identical every time.
  EXPECT_EQ(get(*srv).body, reply.body);
}

TEST(Descriptor, DocumentDerivesFromThePinnedData) {
  auto srv = pinnedServer();
  Reply reply = get(*srv);
  // ModelScope query separators are escaped for HTML safety in the text.
  EXPECT_NE(reply.body.find(R"(\u0026Revision=hf-)"), std::string::npos);
  // Checked on the raw body, because parsing turns the escape back into a plain ampersand and
  // would hide the difference.
  EXPECT_EQ(reply.body.find("&Revision"), std::string::npos);

  // The ordered type keeps keys as they stand in the text. The default json type would sort them,
  // and the key order check at the end would mean nothing.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(reply.body);
  const auto& target = doc["artifacts"]["target"];
  const auto& model = doc["modelSources"]["models"][0];
  EXPECT_EQ(model["fileCount"], target["files"].size());
  EXPECT_EQ(model["fileCount"], srv->profile.ModelFileCount);
  // A literal, unlike its neighbours, which are read from srv: pinned data with another total
  // needs this number changed too.
  EXPECT_EQ(doc["modelSources"]["totalSize"], 130836896655);
  EXPECT_EQ(target["repository"], srv->distribution.Sources.at("modelscope").Repository);
  EXPECT_EQ(doc["model"]["networkDrivePath"],
            "/AI 模型/Pellix 3.8 Brisknova Loomcore/Brisknova Loomcore/");

  // The order matters: the base archive comes first, then the runtime that builds on it.
  const auto& image = doc["artifacts"]["runtime-image"]["files"];
  ASSERT_EQ(image.size(), 2u);
  EXPECT_EQ(image[0]["name"], srv->distribution.Runtime.Base->Name);
  EXPECT_EQ(image[1]["name"], srv->distribution.Runtime.Name);

  // Every archive lives in the runtime repository that the descriptor names.
  const std::string repoPath = "/" + std::string(package::kRuntimeRepository) + "/";
  for (const auto* group :
       {&doc["artifacts"]["runtime-image"], &doc["artifacts"]["runtime-cache"]}) {
    EXPECT_EQ((*group)["repository"], package::kRuntimeRepository);
    for (const auto& f : (*group)["files"]) {
      for (const auto& [hub, url] : f["sources"].items()) {
        EXPECT_NE(url.get<std::string>().find(repoPath), std::string::npos) << url;
      }
    }
  }

  // The warm cache keeps its record's field order; everything else is sorted.
  std::vector<std::string> cacheKeys;
  for (const auto& [k, v] : doc["runtimeCache"].items()) cacheKeys.push_back(k);
  EXPECT_EQ(cacheKeys,
            (std::vector<std::string>{"name", "url", "sources", "size", "sha256", "fingerprint",
                                      "runtimeImageSha256", "layoutVersion"}));
  EXPECT_EQ(doc["runtimeCache"]["fingerprint"], srv->distribution.Cache.Fingerprint);
}

TEST(Descriptor, RuntimeWithoutBaseListsOneArchive) {
  auto srv = pinnedServer();
  // Without the optional base the list must shrink to the runtime archive alone, with no empty
  // entry in its place.
  srv->distribution.Runtime.Base.reset();
  Reply reply = get(*srv);
  ASSERT_EQ(reply.status, 200);
  const auto doc = nlohmann::json::parse(reply.body);
  const auto& files = doc["artifacts"]["runtime-image"]["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["name"], srv->distribution.Runtime.Name);
}

TEST(Descriptor, RefusedManifestIs500WithTheCatalogueText) {
  auto srv = pinnedServer();
  const std::string manifest =
      R"({"repository": "o/r", "revision": "c", "files": [{"path": "pellix38-brisknova-loomcore__x", "size": 1}]})";
  // Must be set before get(), which parses the manifest while making the handler.
  srv->docs.modelManifest = manifest;
  Reply reply = get(*srv);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "{\"error\":\"model path conflicts with flattened artifact layout\"}\n");
}

TEST(Descriptor, OnlyGetIsServed) {
  auto srv = pinnedServer();
  // HEAD gets no special treatment, and lower-case "get" is refused because the method is compared
  // exactly.
  for (const char* method : {"HEAD", "POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    Reply reply = get(*srv, method);
    EXPECT_EQ(reply.status, 405) << method;
    EXPECT_TRUE(reply.body.empty()) << method;
    EXPECT_FALSE(reply.headers.has("Content-Type")) << method;
  }
}

}  // namespace
}  // namespace loomcore

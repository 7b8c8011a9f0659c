// The coding agent's provider entry: the exact document, member order
// included, and which members come from the record.
#include "pipeline/agent_config.h"

#include <gtest/gtest.h>

#include "core/json_reply.h"

namespace loomcore {
namespace {

// Builds records in memory, turns them into the agent's document with piAgentConfig and checks the
// result; no store, host or file takes part. One test compares the encoded text as a whole, which
// fixes the member order too. The other compares single members of two documents, to tell what
// follows the record from what stays constant.
deploymentRecord finished(std::int64_t contextLength) {
  deploymentRecord r;
  r.APIURL = "http://192.168.5.20:8888/v1";
  r.APIKey = "pellixkey";
  r.ModelID = "Pellix3.8-Brisknova";
  r.ContextLength = contextLength;
  r.DeviceName = "Thor A";  // not part of the document
  return r;
}

// The raw string pieces join into one text without spaces, so a member added, dropped or moved at
// any level fails here. The device name set in finished() must not appear.
TEST(PiAgentConfig, IsTheExactDocumentWithMembersInAlphabeticalOrder) {
  EXPECT_EQ(
      encodeJSON(piAgentConfig(finished(262144))),
      R"({"config":{"providers":{"pellix-3-8-brisknova-loomcore":{)"
      R"("api":"openai-completions","apiKey":"pellixkey","baseUrl":"http://192.168.5.20:8888/v1",)"
      R"("compat":{"chatTemplateKwargs":{"enable_thinking":{"$var":"thinking.enabled"}},)"
      R"("maxTokensField":"max_tokens","supportsDeveloperRole":false,"supportsReasoningEffort":false,)"
      R"("supportsStore":false,"thinkingFormat":"chat-template"},)"
      R"("models":[{"contextWindow":262144,"cost":{"cacheRead":0,"cacheWrite":0,"input":0,"output":0},)"
      R"("id":"Pellix3.8-Brisknova","input":["text","image"],"maxTokens":16384,)"
      R"("name":"Pellix 3.8 Brisknova Loomcore","reasoning":true}]}}},)"
      R"("path":"~/.pi/agent/models.json"})");
}

// maxTokens stays 16384 although the context grows to 312000. The lookups run on const documents,
// where operator[] adds no missing member, so each key on the path has to exist.
TEST(PiAgentConfig, OnlyAddressKeyModelAndContextComeFromTheRecord) {
  deploymentRecord other = finished(312000);
  other.APIURL = "http://10.0.0.7:8888/v1";
  other.APIKey = "otherskey";
  other.ModelID = "served";
  const auto a = piAgentConfig(finished(262144));
  const auto b = piAgentConfig(other);
  const auto& pa = a["config"]["providers"]["pellix-3-8-brisknova-loomcore"];
  const auto& pb = b["config"]["providers"]["pellix-3-8-brisknova-loomcore"];
  EXPECT_EQ(pb["baseUrl"], "http://10.0.0.7:8888/v1");
  EXPECT_EQ(pb["apiKey"], "otherskey");
  EXPECT_EQ(pb["models"][0]["id"], "served");
  EXPECT_EQ(pb["models"][0]["contextWindow"], 312000);
  EXPECT_EQ(pb["models"][0]["maxTokens"], 16384);
  EXPECT_EQ(pa["compat"], pb["compat"]);
  EXPECT_EQ(a["path"], b["path"]);
}

}  // namespace
}  // namespace loomcore

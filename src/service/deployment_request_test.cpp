// Decoding a deployment request and every rule of its settings check.
#include "service/deployment_request.h"

#include <gtest/gtest.h>

namespace loomcore {
namespace {

// `hub` and `contextLength` are compared only in accepted rows, so refused rows leave them at
// their defaults.
struct Case {
  const char* body;
  const char* error;  // empty: accepted
  const char* hub = "";
  std::int64_t contextLength = 0;
};

// Most rows break a single rule. The row with mode "x" and concurrency 4 breaks two and expects
// the mode's text, which pins the mode check before the concurrency check.
TEST(DeploymentSettings, RulesInTheirOrder) {
  const Case cases[] = {
      {R"({})", "", "modelscope", 262144},
      {R"({"mode":"loomcore","concurrency":8,"contextLength":256000,"modelProvider":" huggingface "})",
       "", "huggingface", 256000},
      {R"({"mode":"Loomcore"})", "不支持的运行模式"},
      {R"({"concurrency":4})", "并发数必须为 8"},
      {R"({"parameters":{"concurrency":8.0}})", "", "modelscope", 262144},
      {R"({"parameters":{"concurrency":"8"}})", "并发数必须为 8"},
      {R"({"parameters":{"contextLength":262144.0}})", "", "modelscope", 262144},
      {R"({"parameters":{"contextLength":262144.5}})", "上下文长度必须为整数"},
      {R"({"parameters":{"contextLength":"262144"}})", "上下文长度必须为整数"},
      {R"({"contextLength":300000,"parameters":{"contextLength":262144}})", "上下文长度参数冲突"},
      {R"({"contextLength":0,"parameters":{"contextLength":312000}})", "", "modelscope", 312000},
      {R"({"parameters":{"contextLength":1e300}})",
       "上下文长度必须在 256000 到 312000 之间（默认 262144）"},
      {R"({"contextLength":255999})", "上下文长度必须在 256000 到 312000 之间（默认 262144）"},
      {R"({"contextLength":312001})", "上下文长度必须在 256000 到 312000 之间（默认 262144）"},
      {R"({"parameters":{"modelProvider":" huggingface "}})",
       "仅支持 ModelScope 或 Hugging Face 下载源"},
      {R"({"parameters":{"modelProvider":3}})", "模型下载源必须是字符串"},
      {R"({"modelProvider":"modelscope","parameters":{"modelProvider":"huggingface"}})",
       "模型下载源参数冲突"},
      {R"({"modelProvider":"HuggingFace"})", "仅支持 ModelScope 或 Hugging Face 下载源"},
      {R"({"mode":"x","concurrency":4})", "不支持的运行模式"},
      {R"({"parameters":{"other":"passes","modelProvider":"huggingface"}})", "", "huggingface",
       262144},
  };
  for (const Case& c : cases) {
    deploymentRequest req;
    // Every body here must decode, so a refusal further down comes from the settings check and not
    // from the decoder. A failed assertion ends the whole table, while the EXPECT lines let later
    // rows run.
    ASSERT_TRUE(decodeDeploymentRequest(c.body, &req).ok()) << c.body;
    auto choice = deploymentSettings(req);
    // The view compares the text; comparing the bare pointers would not tell whether it is empty.
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(choice.ok()) << c.body << ": " << choice.status().message();
      EXPECT_EQ(choice->hub, c.hub) << c.body;
      EXPECT_EQ(choice->contextLength, c.contextLength) << c.body;
    } else {
      // Matches the full user-facing text, so rewording a refusal means changing its rows too.
      EXPECT_EQ(choice.status().message(), c.error) << c.body;
    }
  }
}

TEST(DeploymentRequest, UnknownMembersAndEmptyBodiesAreRefused) {
  deploymentRequest req;
  EXPECT_FALSE(decodeDeploymentRequest("", &req).ok());
  // The name "serial" is close to "serialNumber" but is not a member of the request, so the whole
  // body is refused.
  EXPECT_FALSE(decodeDeploymentRequest(R"({"serial":"x"})", &req).ok());
  // Reusing `req` is fine after the two refusals, because a failed decode does not write to it.
  ASSERT_TRUE(
      decodeDeploymentRequest(
          R"({"serialNumbers":["a","b"],"stopExisting":true,"stopProtected":true,"protectedProcessIds":["q"]})",
          &req)
          .ok());
  EXPECT_EQ(req.SerialNumbers, (std::vector<std::string>{"a", "b"}));
  // Both flags default to false, so true here shows that they were read from the body.
  EXPECT_TRUE(req.StopExisting && req.StopProtected);
  EXPECT_EQ(req.ProtectedProcessIDs, std::vector<std::string>{"q"});
}

}  // namespace
}  // namespace loomcore

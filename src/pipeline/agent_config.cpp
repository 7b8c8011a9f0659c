// The coding agent's provider entry, built from a copy of a record. Members
// are added in alphabetical order at every level: the agent's users compare
// the file with what they have, so its order is fixed. Pure: safe from any
// thread.
#include "pipeline/agent_config.h"

#include <cstdint>
#include <string>

#include "core/package.h"

namespace loomcore {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::int64_t kMaxTokens = 16384;

ojson compat() {
  ojson thinking;
  thinking["$var"] = "thinking.enabled";
  ojson kwargs;
  kwargs["enable_thinking"] = std::move(thinking);
  ojson c;
  c["chatTemplateKwargs"] = std::move(kwargs);
  c["maxTokensField"] = "max_tokens";
  c["supportsDeveloperRole"] = false;
  c["supportsReasoningEffort"] = false;
  c["supportsStore"] = false;
  c["thinkingFormat"] = "chat-template";
  return c;
}

ojson model(const deploymentRecord& r) {
  ojson cost;
  cost["cacheRead"] = 0;
  cost["cacheWrite"] = 0;
  cost["input"] = 0;
  cost["output"] = 0;
  ojson m;
  m["contextWindow"] = r.ContextLength;
  m["cost"] = std::move(cost);
  m["id"] = r.ModelID;
  m["input"] = ojson::array({"text", "image"});
  m["maxTokens"] = kMaxTokens;
  m["name"] = package::kModelDisplayName;
  m["reasoning"] = true;
  return m;
}

}  // namespace

ojson piAgentConfig(const deploymentRecord& r) {
  ojson provider;
  provider["api"] = "openai-completions";
  provider["apiKey"] = r.APIKey;
  provider["baseUrl"] = r.APIURL;
  provider["compat"] = compat();
  provider["models"] = ojson::array({model(r)});
  ojson providers;
  providers[std::string(kPiProviderID)] = std::move(provider);
  ojson config;
  config["providers"] = std::move(providers);
  ojson answer;
  answer["config"] = std::move(config);
  answer["path"] = package::kPiAgentConfigPath;
  return answer;
}

}  // namespace loomcore

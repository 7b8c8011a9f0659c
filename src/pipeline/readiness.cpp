// The readiness probe: attempts against the model API until one chat
// completion comes back or the context ends.
//
// The probe has its own transport, so its short exchange limit never mixes
// with the long one of the model-host client, and nothing of the
// model-host's conventions (user id header, host error texts) reaches the
// model API. Each call makes its own transport: nothing is shared between
// threads.
#include "pipeline/readiness.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_members.h"
#include "host/curl_transport.h"
#include "host/host_rules.h"

namespace loomcore {
namespace {

// Answers are decoded from at most this many bytes.
constexpr std::size_t kAnswerLimit = 1048576;

// The decoded body of a 200 answer; nothing for any other answer, a failed
// exchange or a body that does not decode.
std::optional<nlohmann::json> fetch(CurlTransport& transport, const ContextPtr& ctx,
                                    HttpRequest request) {
  request.limits = BodyLimits{kAnswerLimit, kAnswerLimit};
  Result<HttpAnswer> answer = transport.exchange(ctx, request);
  if (!answer.ok() || answer->status != 200) return std::nullopt;
  // The first JSON value of the body, as the host's answers are read.
  Result<nlohmann::json> value = decodeHostAnswer(std::move(answer->body));
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

// The ids of the model list's `data` entries, in order; nothing when the
// answer is not a model list (an id that is no text spoils the whole list,
// as it would for a typed decoder).
std::optional<std::vector<std::string>> modelIDs(const nlohmann::json& answer) {
  JsonMembers list(answer, JsonWording::kHostAnswer, "model list");
  const nlohmann::json* data = list.find("data");
  if (!list.ok()) return std::nullopt;
  std::vector<std::string> ids;
  if (data == nullptr) return ids;
  if (!data->is_array()) return std::nullopt;
  for (const nlohmann::json& entry : *data) {
    std::string id;
    if (!JsonMembers(entry, JsonWording::kHostAnswer, "model").text("id", &id).ok()) {
      return std::nullopt;
    }
    ids.push_back(std::move(id));
  }
  return ids;
}

// True for a chat answer with a non-empty `choices` list.
bool hasChoices(const nlohmann::json& answer) {
  JsonMembers chat(answer, JsonWording::kHostAnswer, "chat completion");
  const nlohmann::json* choices = chat.find("choices");
  return chat.ok() && choices != nullptr && choices->is_array() && !choices->empty();
}

std::string chatBody(std::string_view servedName) {
  const nlohmann::ordered_json body = {
      {"model", servedName},
      {"messages",
       nlohmann::ordered_json::array({{{"role", "user"}, {"content", "Reply with OK."}}})},
      {"max_tokens", 8},
      {"temperature", 0},
  };
  // Bytes that are not UTF-8 become U+FFFD instead of an exception.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// One attempt: the model list, then a chat request for each entry that
// names the served model, until one answers.
bool attempt(CurlTransport& transport, const ContextPtr& ctx, const std::string& base,
             std::string_view servedName, const std::string& chat) {
  HttpRequest list;
  list.method = HttpMethod::kGet;
  list.url = base + "/v1/models";
  std::optional<nlohmann::json> models = fetch(transport, ctx, std::move(list));
  if (!models) return false;
  std::optional<std::vector<std::string>> ids = modelIDs(*models);
  if (!ids) return false;
  for (const std::string& id : *ids) {
    if (id != servedName) continue;  // byte for byte: the runtime serves this exact id
    HttpRequest request;
    request.method = HttpMethod::kPost;
    request.url = base + "/v1/chat/completions";
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = chat;
    std::optional<nlohmann::json> answer = fetch(transport, ctx, std::move(request));
    if (answer && hasChoices(*answer)) return true;
  }
  return false;
}

}  // namespace

std::string modelAPIBase(std::string_view ip, std::int64_t port) {
  const bool v6 = ip.find(':') != std::string_view::npos;
  std::string base = "http://";
  if (v6) base += '[';
  base += ip;
  if (v6) base += ']';
  return base + ":" + std::to_string(port);
}

bool modelListed(const ContextPtr& ctx, std::string_view baseURL, std::string_view servedName,
                 std::chrono::milliseconds limit) {
  CurlTransport transport(limit);
  HttpRequest list;
  list.method = HttpMethod::kGet;
  list.url = std::string(baseURL) + "/v1/models";
  std::optional<nlohmann::json> models = fetch(transport, ctx, std::move(list));
  if (!models) return false;
  std::optional<std::vector<std::string>> ids = modelIDs(*models);
  if (!ids) return false;
  for (const std::string& id : *ids) {
    if (id == servedName) return true;
  }
  return false;
}

Status waitModelReady(const ContextPtr& ctx, std::string_view baseURL, std::string_view servedName,
                      const settings::Timings& timings) {
  CurlTransport transport(timings.probeExchangeLimit);
  const std::string base(baseURL);
  const std::string chat = chatBody(servedName);
  for (;;) {
    if (Status err = ctx->err(); !err.ok()) return err;
    if (attempt(transport, ctx, base, servedName, chat)) return Status::OK();
    if (Status err = ctx->sleepFor(timings.probeInterval); !err.ok()) return err;
  }
}

}  // namespace loomcore

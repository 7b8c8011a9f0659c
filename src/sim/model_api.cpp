// World: each device's OpenAI-compatible model API - the model list and chat
// completions, plain JSON or streamed as server-sent events - answered from
// the device's running service. handleModelAPI takes World::mu_ itself.
#include <ctime>

#include "sim/body_fields.h"
#include "sim/world.h"

namespace loomcore::sim {

using nlohmann::json;

namespace {

json openAIError(const std::string& message, const std::string& type) {
  return json{{"error", {{"message", message}, {"type", type}}}};
}

// The answer to a chat request: one completion saying "OK.", or the same as
// a stream of chunks the way OpenAI-compatible clients read it -
// "data: <chunk>" events whose choices[0].delta carries the text, a last one
// with the finish reason, the usage when asked for, then "data: [DONE]".
Answer chatAnswer(const std::string& id, const std::string& model, bool stream, bool includeUsage) {
  const auto created = static_cast<std::int64_t>(std::time(nullptr));
  const json usage{{"prompt_tokens", 12}, {"completion_tokens", 2}, {"total_tokens", 14}};
  if (!stream) {
    return jsonAnswer(
        200,
        json{{"id", id},
             {"object", "chat.completion"},
             {"created", created},
             {"model", model},
             {"choices", json::array({json{{"index", 0},
                                           {"message", {{"role", "assistant"}, {"content", "OK."}}},
                                           {"finish_reason", "stop"}}})},
             {"usage", usage}});
  }
  auto chunk = [&](json delta, json finish) {
    return json{{"id", id},
                {"object", "chat.completion.chunk"},
                {"created", created},
                {"model", model},
                {"choices", json::array({json{{"index", 0},
                                              {"delta", std::move(delta)},
                                              {"finish_reason", std::move(finish)}}})}};
  };
  std::string body;
  auto event = [&](const json& j) { body += "data: " + j.dump() + "\n\n"; };
  event(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
  event(chunk({{"content", "OK"}}, nullptr));
  event(chunk({{"content", "."}}, nullptr));
  event(chunk(json::object(), "stop"));
  if (includeUsage) {
    json last = chunk(json::object(), nullptr);
    last["choices"] = json::array();
    last["usage"] = usage;
    event(last);
  }
  body += "data: [DONE]\n\n";
  Answer a;
  a.body = std::move(body);
  a.contentType = "text/event-stream";
  a.chunked = true;
  return a;
}

}  // namespace

Answer World::handleModelAPI(const std::string& ip, const Call& call) {
  MutexLock lock(mu_);
  auto q = call.target.find('?');
  std::string path = call.target.substr(0, q);
  RouteMatch m;
  m.path = path;
  m.rawQuery = q == std::string::npos ? "" : call.target.substr(q + 1);
  if (call.method == "GET" && path == "/v1/models") m.endpoint = Endpoint::kModelList;
  if (call.method == "POST" && path == "/v1/chat/completions") m.endpoint = Endpoint::kModelChat;
  auto [user, d] = deviceByIPLocked(ip);
  if (d != nullptr) m.serial = d->info.serialNumber;
  std::size_t idx = logLocked(call, m);
  auto finish = [&](Answer a) {
    mu_.assertHeld();  // called within this scope
    a.logIndex = idx;
    if (a.mode == Answer::Mode::kReply) noteAnsweredLocked(idx, a.status);
    return a;
  };
  Answer cut;
  cut.mode = Answer::Mode::kCut;
  // Nothing listens once the service is gone; a kept-alive connection is
  // dropped like the container's socket would be.
  if (d == nullptr || !modelAPIUpLocked(*d)) return finish(cut);

  // Faults are per device through their targets (the device's owner and
  // serial).
  std::optional<Fault> fault;
  if (m.endpoint != Endpoint::kUnknown)
    fault = takeFaultLocked({m.endpoint, user, m.serial, call.body});
  if (fault && (fault->kind == Fault::Kind::kStatus || fault->kind == Fault::Kind::kRefuseEarly)) {
    Answer a;
    a.status = fault->status;
    a.body = fault->body;
    return finish(a);
  }
  if (fault && (fault->kind == Fault::Kind::kHang || fault->kind == Fault::Kind::kCut)) {
    Answer a;
    a.mode = fault->kind == Fault::Kind::kHang ? Answer::Mode::kHang : Answer::Mode::kCut;
    return finish(a);
  }
  const Deployed* serving = nullptr;
  auto now = SteadyClock::now();
  for (auto& [id, s] : d->deployed) {
    if (serving || !s.running) continue;
    // Looking may find the start failed (and no longer running).
    const int stage = startPointLocked(user, d->info.serialNumber, s, now).stage;
    if (s.running && stage >= 3) serving = &s;
  }
  // A test may have the device serve another id than its Compose file names.
  const std::string served =
      serving == nullptr ? "" : d->servedModelID.value_or(serving->servedModelID);
  Answer a;
  if (serving == nullptr) {
    a = jsonAnswer(503, openAIError("model is loading", "unavailable"));
  } else if (call.method == "GET" && path == "/health") {
    a = jsonAnswer(200, json{{"status", "ok"}});
  } else if (m.endpoint == Endpoint::kModelList) {
    a = jsonAnswer(200, json{{"object", "list"},
                             {"data", json::array({json{{"id", served},
                                                        {"object", "model"},
                                                        {"created", 0},
                                                        {"owned_by", "loomcore"}}})}});
  } else if (m.endpoint == Endpoint::kModelChat) {
    auto body = parseObject(call.body);
    auto invalid = [](const std::string& message) {
      return jsonAnswer(400, openAIError(message, "invalid_request_error"));
    };
    if (!body.ok()) {
      a = invalid(body.status().message());
    } else {
      auto model = needString(*body, "model");
      auto messages = body->find("messages");
      auto stream = body->find("stream");
      auto options = body->find("stream_options");
      if (!model.ok()) {
        a = invalid(model.status().message());
      } else if (messages == body->end() || !messages->is_array() || messages->empty()) {
        a = invalid("messages must be a non-empty array");
      } else if (stream != body->end() && !stream->is_boolean() && !stream->is_null()) {
        a = invalid("stream must be a boolean");
      } else if (options != body->end() && !options->is_object() && !options->is_null()) {
        a = invalid("stream_options must be an object");
      } else if (*model != served) {
        a = jsonAnswer(404, openAIError("model not found: " + *model, "invalid_request_error"));
      } else {
        const bool streamed = stream != body->end() && stream->is_boolean() && stream->get<bool>();
        bool usage = false;
        if (streamed && options != body->end() && options->is_object()) {
          auto include = options->find("include_usage");
          usage = include != options->end() && include->is_boolean() && include->get<bool>();
        }
        a = chatAnswer("chatcmpl-sim-" + std::to_string(idx), *model, streamed, usage);
      }
    }
  } else {
    a = jsonAnswer(404, openAIError("no such route: " + call.method + " " + path, "not_found"));
  }
  if (fault && fault->kind == Fault::Kind::kSlow) a.delay = fault->delay;
  if (fault && fault->kind == Fault::Kind::kCutAfter) a = cutWhenAnswered(std::move(a));
  return finish(a);
}

}  // namespace loomcore::sim

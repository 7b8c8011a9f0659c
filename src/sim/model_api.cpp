// World: each device's OpenAI-compatible model API - the model list and chat
// completions - answered from the device's running service. handleModelAPI
// takes World::mu_ itself.
#include <ctime>

#include "sim/body_fields.h"
#include "sim/world.h"

namespace loomcore::sim {

using nlohmann::json;

namespace {

json openAIError(const std::string& message, const std::string& type) {
  return json{{"error", {{"message", message}, {"type", type}}}};
}

}  // namespace

Answer World::handleModelAPI(const std::string& ip, const Call& call) {
  std::lock_guard lock(mu_);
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
    a.logIndex = idx;
    if (a.mode == Answer::Mode::kReply) log_[idx].status = a.status;
    return a;
  };
  Answer cut;
  cut.mode = Answer::Mode::kCut;
  // Nothing listens once the service is gone; a kept-alive connection is
  // dropped like the container's socket would be.
  if (d == nullptr || !modelAPIUpLocked(*d)) return finish(cut);

  std::optional<Fault> fault;
  if (m.endpoint != Endpoint::kUnknown) fault = takeFaultLocked({m.endpoint, user, m.serial, call.body});
  if (fault && fault->kind == Fault::Kind::kStatus) {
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
  const bool ready = serving != nullptr;
  Answer a;
  if (!ready) {
    a = jsonAnswer(503, openAIError("model is loading", "unavailable"));
  } else if (call.method == "GET" && path == "/health") {
    a = jsonAnswer(200, json{{"status", "ok"}});
  } else if (m.endpoint == Endpoint::kModelList) {
    a = jsonAnswer(200, json{{"object", "list"},
                             {"data", json::array({json{{"id", serving->servedModelID},
                                                        {"object", "model"},
                                                        {"created", 0},
                                                        {"owned_by", "loomcore"}}})}});
  } else if (m.endpoint == Endpoint::kModelChat) {
    auto body = parseObject(call.body);
    if (!body.ok()) {
      a = jsonAnswer(400, openAIError(body.status().message(), "invalid_request_error"));
    } else {
      auto model = needString(*body, "model");
      auto messages = body->find("messages");
      if (!model.ok()) {
        a = jsonAnswer(400, openAIError(model.status().message(), "invalid_request_error"));
      } else if (messages == body->end() || !messages->is_array() || messages->empty()) {
        a = jsonAnswer(400, openAIError("messages must be a non-empty array", "invalid_request_error"));
      } else if (*model != serving->servedModelID) {
        a = jsonAnswer(404, openAIError("model not found: " + *model, "invalid_request_error"));
      } else {
        a = jsonAnswer(
            200, json{{"id", "chatcmpl-sim-" + std::to_string(idx)},
                      {"object", "chat.completion"},
                      {"created", static_cast<std::int64_t>(std::time(nullptr))},
                      {"model", *model},
                      {"choices", json::array({json{{"index", 0},
                                                    {"message", {{"role", "assistant"}, {"content", "OK."}}},
                                                    {"finish_reason", "stop"}}})},
                      {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 2}, {"total_tokens", 14}}}});
      }
    }
  } else {
    a = jsonAnswer(404, openAIError("no such route: " + call.method + " " + path, "not_found"));
  }
  if (fault && fault->kind == Fault::Kind::kSlow) a.delay = fault->delay;
  return finish(a);
}

}  // namespace loomcore::sim

// Decoding a deployment request and checking its settings. Pure: safe from
// any thread.
#include "service/deployment_request.h"

#include <cmath>

#include "core/body.h"
#include "core/package.h"
#include "core/text.h"
#include "service/texts.h"

namespace loomcore {
namespace {

using nlohmann::json;

// A member of the free parameter object, or nullptr. The parameters are
// read as JSON numbers of any kind: 8.0 counts as 8.
const json* parameter(const json& params, const char* name) {
  // Parameters that were left out are null, so every lookup misses and the settings fall back to
  // the body's own members.
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  // Points into `params`, so the result is good only while the request lives unchanged.
  return it == params.end() ? nullptr : &*it;
}

Status refuse(std::string_view text) { return Status::Error(std::string(text)); }

}  // namespace

Status decodeDeploymentRequest(std::string_view body, deploymentRequest* out) {
  deploymentRequest r;
  Status s = decodeBody(body, {
                                  stringField("serialNumber", &r.SerialNumber),
                                  stringListField("serialNumbers", &r.SerialNumbers),
                                  stringField("mode", &r.Mode),
                                  intField("concurrency", &r.Concurrency),
                                  intField("contextLength", &r.ContextLength),
                                  stringField("modelProvider", &r.ModelProvider),
                                  objectField("parameters", &r.Parameters),
                                  boolField("stopExisting", &r.StopExisting),
                                  boolField("stopProtected", &r.StopProtected),
                                  stringListField("protectedProcessIds", &r.ProtectedProcessIDs),
                              });
  // Decoding fills a local first, so a failed decode leaves `*out` as the caller had it.
  if (s.ok()) *out = std::move(r);
  return s;
}

// Concurrency, context length and download source can each come as a member of the body or inside
// `Parameters`; the two places must not contradict each other.
Result<DeploymentChoice> deploymentSettings(const deploymentRequest& req) {
  if (!req.Mode.empty() && req.Mode != "loomcore") return refuse(texts::kUnsupportedMode);

  // A value that is present but not a number, such as "8" or null, is refused rather than taken as
  // absent.
  if (const json* c = parameter(req.Parameters, "concurrency")) {
    if (!c->is_number() || c->get<double>() != static_cast<double>(package::kConcurrency)) {
      return refuse(texts::kConcurrencyMustBe8);
    }
  }
  // Zero counts as not given. This runs even when the parameter was 8, so a member of 4 beside it
  // is still refused.
  if (req.Concurrency != 0 && req.Concurrency != package::kConcurrency)
    return refuse(texts::kConcurrencyMustBe8);

  DeploymentChoice choice;
  if (const json* c = parameter(req.Parameters, "contextLength")) {
    // NAN sends strings and other non-numbers into the same refusal as fractions: 262144.5 differs
    // from its truncation 262144.
    const double v = c->is_number() ? c->get<double>() : NAN;
    if (!std::isfinite(v) || v != std::trunc(v)) return refuse(texts::kContextLengthNotInteger);
    if (req.ContextLength != 0 && static_cast<double>(req.ContextLength) != v) {
      return refuse(texts::kContextLengthConflict);
    }
    // Outside the range the value may not fit an integer; it is refused below.
    choice.contextLength = (v >= package::kMinContextLength && v <= package::kMaxContextLength)
                               ? static_cast<std::int64_t>(v)
                               : 0;
  } else {
    choice.contextLength =
        req.ContextLength != 0 ? req.ContextLength : package::kDefaultContextLength;
  }
  // Covers both sources: a member of 255999 arrives here unchanged, while a parameter of 1e300
  // arrives as 0.
  if (choice.contextLength < package::kMinContextLength ||
      choice.contextLength > package::kMaxContextLength) {
    return refuse(texts::kContextLengthRange);
  }

  // Only the member is trimmed. " huggingface " passes here but is refused as a parameter, which
  // is compared as it stands.
  const std::string member(trimSpace(req.ModelProvider));
  if (const json* p = parameter(req.Parameters, "modelProvider")) {
    if (!p->is_string()) return refuse(texts::kProviderNotString);
    // The string check must come first, since `get_ref` throws on another type.
    const std::string& value = p->get_ref<const std::string&>();
    if (!member.empty() && member != value) return refuse(texts::kProviderConflict);
    choice.hub = value;
  } else {
    choice.hub = member;
  }
  // Reached with an empty hub when neither place names a source, or when the parameter is an empty
  // string and the member is blank.
  if (choice.hub.empty()) choice.hub = "modelscope";
  if (choice.hub != "modelscope" && choice.hub != "huggingface") {
    return refuse(texts::kUnsupportedProvider);
  }
  return choice;
}

}  // namespace loomcore

// The Compose file of the model service and its start: rendering the pinned
// template, and the deploy request raced against the start-progress polls.
//
// The deploy request may take as long as the device needs to start the
// service, so it is sent from a task of its own while the run's task polls.
// The two share only a one-slot result, held by a shared_ptr, so the sender
// can always deliver and end even after the run's task has left (cancel).
#include "pipeline/compose.h"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "core/json_members.h"
#include "core/package.h"
#include "core/redact.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/thread_annotations.h"
#include "core/tick_schedule.h"
#include "host/device_state.h"
#include "host/host_paths.h"
#include "pipeline/bands.h"
#include "pipeline/progress.h"
#include "pipeline/texts.h"
#include "records/store.h"

namespace loomcore {
namespace {

constexpr std::string_view kRuntimeImage = "__RUNTIME_IMAGE__";
constexpr std::string_view kModelDirectory = "__MODEL_DIRECTORY__";
constexpr std::string_view kCacheRoot = "__CACHE_ROOT__";
constexpr std::string_view kContextLength = "__CONTEXT_LENGTH__";

// Line breaks and NUL would end the YAML scalar they are put into.
bool hasLineBreakOrNUL(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A directory goes into a double-quoted volume entry "<dir>:/model:ro": a
// quote or a backslash would end or escape the YAML scalar, a colon would
// add a field to the entry, and Compose reads "$" as the start of a
// variable of its own environment to put in its place.
bool breaksVolumeEntry(std::string_view dir) {
  return dir.find_first_of("\"\\:$") != std::string_view::npos;
}

// YAML also breaks lines at NEL (U+0085) and the Unicode line and paragraph
// separators (U+2028, U+2029) and folds them inside a double-quoted scalar,
// so the folder Compose mounts would not be the one checked.
bool hasYAMLLineBreak(std::string_view s) {
  for (std::string_view breaking : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (s.find(breaking) != std::string_view::npos) return true;
  }
  return false;
}

bool validDirectory(std::string_view dir) {
  return !dir.empty() && dir.front() == '/' && !hasLineBreakOrNUL(dir) && !hasYAMLLineBreak(dir) &&
         !breaksVolumeEntry(dir);
}

// The start-progress stage as a record stage.
const RunStage& recordStage(std::string_view hostStage) {
  const std::string s = asciiLower(hostStage);
  // A service that runs is past its weights: what is left is the check.
  if (s == "health-check" || s == "health_check" || s == "running") {
    return stages::kServiceHealthCheck;
  }
  if (s == "loading-weights" || s == "loading_weights") return stages::kLoadingWeights;
  return stages::kStarting;
}

// One start-progress poll, written into the running record; the start's
// status as the host reports it, lower case. A poll that fails or does not
// decode changes nothing and gives none.
std::optional<std::string> pollProgress(PipelineEnv& env, const ContextPtr& ctx,
                                        const std::string& path, std::string_view userID) {
  ContextPtr pollCtx = Context::WithTimeout(ctx, env.timings.servicePollLimit);
  Result<nlohmann::json> answer = env.client->getHost(pollCtx, path, userID);
  pollCtx->cancel();
  if (!answer.ok()) return std::nullopt;
  std::string stage, status, message;
  std::int64_t progressValue = 0, phaseProgress = 0;
  bool estimated = false;
  // Every member is read, the unused ones too, so that a member of the
  // wrong type makes the answer undecodable as a whole.
  const Status decoded = JsonMembers(*answer, JsonWording::kHostAnswer, "service progress")
                             .text("stage", &stage)
                             .text("status", &status)
                             .text("message", &message)
                             .integer("progress", &progressValue)
                             .integer("phaseProgress", &phaseProgress)
                             .flag("estimated", &estimated)
                             .status();
  if (!decoded.ok()) return std::nullopt;
  const std::string_view trimmed = trimSpace(message);
  const std::string shown =
      trimmed.empty() ? std::string(kStartAndLoadMessage) : publicErrorText(trimmed);
  const std::int64_t phase = phaseProgress != 0 ? phaseProgress : progressValue;
  progress(*env.store, recordStage(stage), phase, shown);
  return asciiLower(status);
}

// A deploy request that ended without the host's answer may have been
// carried out: the start is followed through its progress like an answered
// one, until the host reports it running (success) or failed, stopped or
// unknown, or a poll fails (the lost answer's error then, as without the
// look). Nothing is sent again.
Status followUnansweredDeploy(PipelineEnv& env, const ContextPtr& ctx, const std::string& path,
                              std::string_view userID, const Status& lost) {
  for (;;) {
    const std::optional<std::string> status = pollProgress(env, ctx, path, userID);
    if (Status s = ctx->err(); !s.ok()) return s;
    if (!status || *status == "failed" || *status == "stopped") return lost;
    if (*status == "running") return Status::OK();
    if (Status s = ctx->sleepFor(env.timings.servicePollInterval); !s.ok()) return s;
  }
}

// Where the deploy task leaves its outcome, and how the run's task is woken
// for it or for the end of the run's context.
struct DeploySlot {
  Mutex mu;
  CondVar cv;
  std::optional<Status> outcome GUARDED_BY(mu);
  bool contextEnded GUARDED_BY(mu) = false;

  void deliver(Status s) EXCLUDES(mu) {
    MutexLock lock(mu);
    outcome = std::move(s);
    cv.notifyAll();
  }
  void wake() EXCLUDES(mu) {
    MutexLock lock(mu);
    contextEnded = true;
    cv.notifyAll();
  }
};

}  // namespace

std::string cacheRoot(const profile& prof, const distribution& dist) {
  std::string joined(settings::kDeviceCacheRoot);
  for (const std::string* part : {&prof.ServiceID, &dist.Cache.Fingerprint}) {
    if (part->empty()) continue;
    joined += '/';
    joined += *part;
  }
  return cleanFilePath(joined);
}

Result<std::string> renderCompose(std::string_view composeTemplate, std::string_view image,
                                  std::string_view modelDirectory, std::string_view cacheRootDir,
                                  std::int64_t contextLength) {
  if (!validDirectory(modelDirectory) || !validDirectory(cacheRootDir) ||
      hasLineBreakOrNUL(image)) {
    return Status::Error("invalid image or model directory");
  }
  if (contextLength < package::kMinContextLength || contextLength > package::kMaxContextLength) {
    return Status::Error("invalid context length");
  }
  const std::string contextText = std::to_string(contextLength);
  const std::array<std::pair<std::string_view, std::string_view>, 4> replacements = {{
      {kRuntimeImage, image},
      {kModelDirectory, modelDirectory},
      {kCacheRoot, cacheRootDir},
      {kContextLength, contextText},
  }};
  for (const auto& [placeholder, value] : replacements) {
    if (composeTemplate.find(placeholder) == std::string_view::npos) {
      return Status::Error("Compose template lacks runtime placeholders");
    }
  }

  // One pass from left to right: at each position the placeholder that
  // starts there is replaced, and the copy goes on after it, so an inserted
  // value is never looked at again. No placeholder is a prefix of another.
  std::string out;
  out.reserve(composeTemplate.size() + 256);
  std::size_t pos = 0;
  while (pos < composeTemplate.size()) {
    const std::size_t next = composeTemplate.find("__", pos);
    if (next == std::string_view::npos) break;
    out.append(composeTemplate.substr(pos, next - pos));
    bool replaced = false;
    for (const auto& [placeholder, value] : replacements) {
      if (composeTemplate.substr(next).starts_with(placeholder)) {
        out.append(value);
        pos = next + placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += '_';
      pos = next + 1;
    }
  }
  out.append(composeTemplate.substr(pos));
  return out;
}

Status deployServiceWithProgress(PipelineEnv& env, const ContextPtr& ctx, std::string_view serial,
                                 std::string_view userID, const std::string& compose) {
  const std::string serviceID = env.profile.ServiceID;
  const nlohmann::ordered_json body = {
      {"serviceId", serviceID},
      {"compose", compose},
      {"forceRecreate", false},
      {"dirOverWrite", true},
  };
  const std::string progressPath = hostpath::servicesProgress(serial, serviceID);
  auto slot = std::make_shared<DeploySlot>();

  const auto started = std::chrono::steady_clock::now();
  Status launched = env.tasks->start(
      "deploy service", [slot, client = env.client, ctx, path = hostpath::servicesDeploy(serial),
                         body, user = std::string(userID)] {
        slot->deliver(client->postHost(ctx, path, body, user, false).status());
      });
  if (!launched.ok()) return launched;

  Context::Registration ended = ctx->onDone([slot] { slot->wake(); });
  // A poll that takes its whole limit is followed by the next at once, as
  // by a ticker that keeps one tick; polls never pile up beyond that.
  TickSchedule ticks(started, env.timings.servicePollInterval);
  for (;;) {
    {
      const auto due = ticks.due();
      MutexLock lock(slot->mu);
      while (!slot->contextEnded && !slot->outcome && slot->cv.waitUntil(slot->mu, due)) {
      }
      if (slot->contextEnded) return ctx->err();
      if (slot->outcome && !outcomeUnknown(*slot->outcome)) return *slot->outcome;
      if (slot->outcome) break;
    }
    ticks.take(std::chrono::steady_clock::now());
    pollProgress(env, ctx, progressPath, userID);
  }
  Status lost = [&] {
    MutexLock lock(slot->mu);
    return *slot->outcome;
  }();
  return followUnansweredDeploy(env, ctx, progressPath, userID, lost);
}

}  // namespace loomcore

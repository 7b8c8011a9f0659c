// The other model services of a device and the comparison of id lists. Pure
// apart from the one host call; safe from any thread.
#include "host/conflicts.h"

#include <algorithm>
#include <set>

#include "core/json_members.h"
#include "core/text.h"
#include "host/host_paths.h"

namespace loomcore {
namespace {

using nlohmann::json;

// Package ids of the platform's own infrastructure, never a model service.
constexpr std::string_view kInfrastructureWords[] = {
    "traefik",        "caddy",           "postgres", "agent",
    "serviceforward", "service-forward", "network",  "monitor",
};

// Decides whether one trimmed id counts as a conflict. The own-id checks compare case exactly;
// only the infrastructure check ignores case.
bool conflicts(std::string_view id, std::string_view own) {
  if (id.empty() || id == own) return false;
  // The length test comes first so that id[own.size()] stays in range. With own "a-b", "a-b-old"
  // is dropped as a variant of the service itself, while "a-bx" stays a conflict.
  if (id.size() > own.size() && id.starts_with(own) && id[own.size()] == '-') return false;
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  if (id.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  // The words are lower case and match anywhere in the id, so "My-Traefik-Edge" and "xpostgresql"
  // are both left out.
  const std::string lower = asciiLower(id);
  return std::none_of(std::begin(kInfrastructureWords), std::end(kInfrastructureWords),
                      [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

}  // namespace

Result<std::vector<std::string>> conflictingIDsOf(const json& processStatus,
                                                  std::string_view ownServiceID) {
  json services;
  json ollama;
  Status s = JsonMembers(processStatus, JsonWording::kHostAnswer, "process status")
                 .raw("services", &services)
                 .raw("ollamaPs", &ollama)
                 .status();
  if (!s.ok()) return s;
  std::vector<std::string> candidates;
  // An absent member leaves the json null, so it adds no candidates and is no error; any other
  // type than an object fails the call.
  if (!services.is_null()) {
    if (!services.is_object()) {
      return Status::Error("host answer: services is " + jsonTypeName(services) +
                           ", not an object");
    }
    for (const auto& [name, value] : services.items()) candidates.push_back(name);
  }
  if (!ollama.is_null()) {
    if (!ollama.is_array()) {
      return Status::Error("host answer: ollamaPs is " + jsonTypeName(ollama) + ", not an array");
    }
    for (const json& process : ollama) {
      std::string pkg;
      // An entry without "pkgId" leaves pkg empty, and conflicts() drops it later. An entry that
      // cannot be read fails the whole call instead of giving a partial list.
      if (Status e = JsonMembers(process, JsonWording::kHostAnswer, "ollama process")
                         .text("pkgId", &pkg)
                         .status();
          !e.ok()) {
        return e;
      }
      candidates.push_back(std::move(pkg));
    }
  }
  // The set removes an id found in both sources and supplies the ascending order of the result.
  std::set<std::string> found;
  for (const std::string& c : candidates) {
    // Trimming comes before the checks and the insert, so " x " and "x" become one entry. The view
    // points into c, and emplace copies it into the set.
    const std::string_view id = trimSpace(c);
    if (conflicts(id, ownServiceID)) found.emplace(id);
  }
  return std::vector<std::string>(found.begin(), found.end());
}

Result<std::vector<std::string>> conflictingProcessIDs(HostService& host, const ContextPtr& ctx,
                                                       std::string_view userID,
                                                       std::string_view serial,
                                                       std::string_view ownServiceID) {
  auto answer = host.getHost(ctx, hostpath::processStatus(serial), userID);
  if (!answer.ok()) return answer.status();
  return conflictingIDsOf(*answer, ownServiceID);
}

bool equalIDs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  // Sorted copies leave the callers' lists in their order and keep duplicates: {"a","b"} and
  // {"a","a"} have equal sizes but still differ.
  std::vector<std::string> x = a;
  std::vector<std::string> y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

}  // namespace loomcore

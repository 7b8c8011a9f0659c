// The bounded request log.
#include "sim/gateway_log.h"

#include <utility>

namespace loomcore::sim {

// Keeps the latest requests in a deque and renders them as JSON. One mutex covers the deque and
// the counter, so numbering and appending are a single step and the entries stay in `seq` order.
std::uint64_t GatewayLog::add(GatewayLogEntry entry) {
  MutexLock lock(mu_);
  entry.seq = next_++;
  // With a capacity of 3 holding 1, 2, 3, adding 4 leaves 2, 3, 4.
  if (entries_.size() == capacity_) entries_.pop_front();
  entries_.push_back(std::move(entry));
  return entries_.back().seq;
}

nlohmann::json GatewayLog::toJSON() const {
  // An absent value becomes null, so its key is still present.
  auto orNull = [](const std::optional<std::string>& v) -> nlohmann::json {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  nlohmann::json list = nlohmann::json::array();
  MutexLock lock(mu_);
  for (const GatewayLogEntry& e : entries_) {
    list.push_back({{"seq", e.seq},
                    {"host", e.host},
                    {"method", e.method},
                    {"path", e.path},
                    {"origin", orNull(e.origin)},
                    {"user", orNull(e.user)},
                    {"status", e.status},
                    {"acao", orNull(e.acao)}});
  }
  return {{"entries", std::move(list)}};
}

void GatewayLog::clear() {
  MutexLock lock(mu_);
  entries_.clear();
}

}  // namespace loomcore::sim

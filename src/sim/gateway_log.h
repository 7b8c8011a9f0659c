// The gateway's request log: every request it saw, with the answer's status
// and Access-Control-Allow-Origin, so that a browser test can tell that the
// browser sent a preflight and how the service answered it.
//
// Bounded: the oldest entries go once `capacity` are held. Thread-safe: the
// sessions add entries while a reader lists or clears them.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/thread_annotations.h"

namespace loomcore::sim {

struct GatewayLogEntry {
  std::uint64_t seq = 0;  // from 1, not restarted by clear()
  std::string host;       // the Host header, lower-cased, without its port
  std::string method;
  std::string path;  // without the query, as sent
  std::optional<std::string> origin;
  // The user the request went as: the X-TW-User-ID sent on to the service,
  // the signed-in user for the gateway's own resources; none for a
  // preflight (browsers send it without cookies) or when nobody is signed in.
  std::optional<std::string> user;
  int status = 0;
  std::optional<std::string> acao;  // the answer's Access-Control-Allow-Origin
};

class GatewayLog {
 public:
  explicit GatewayLog(std::size_t capacity = 5000) : capacity_(capacity) {}

  // Numbers the entry and keeps it; returns the number.
  std::uint64_t add(GatewayLogEntry entry);
  // {"entries": [...]} oldest first.
  nlohmann::json toJSON() const;
  void clear();

 private:
  const std::size_t capacity_;
  mutable Mutex mu_;
  std::deque<GatewayLogEntry> entries_ GUARDED_BY(mu_);
  std::uint64_t next_ GUARDED_BY(mu_) = 1;
};

}  // namespace loomcore::sim

// The fault book; see faults.h. Used under the World's mutex only.
#include "sim/faults.h"

#include <nlohmann/json.hpp>

namespace loomcore::sim {

// Keeps an ordered list of faults per endpoint and decides which one a request meets. set and add
// fill the lists, take walks one of them, counts the request and drops what is used up, and list
// copies out what remains. take changes the book, so it must be called once per request.
void FaultBook::set(Endpoint e, Fault f) {
  faults_.erase(e);
  add(e, std::move(f));
}

void FaultBook::add(Endpoint e, Fault f) {
  if (f.count == 0 || (f.kind == Fault::Kind::kSequence && f.steps.empty())) return;
  faults_[e].push_back(std::move(f));
}

void FaultBook::clear(Endpoint e) { faults_.erase(e); }

void FaultBook::clear() { faults_.clear(); }

std::optional<Fault> FaultBook::take(const FaultQuery& q) {
  auto it = faults_.find(q.endpoint);
  if (it == faults_.end()) return std::nullopt;
  // The body's "image" member, parsed once and only when a fault asks.
  std::optional<std::string> image;
  auto bodyImage = [&]() -> const std::string& {
    if (!image) {
      auto j = nlohmann::json::parse(q.body, nullptr, false);
      auto m = j.is_object() ? j.find("image") : j.end();
      image = (j.is_object() && m != j.end() && m->is_string()) ? m->get<std::string>() : "";
    }
    return *image;
  };
  std::optional<Fault> chosen;
  auto& list = it->second;
  for (auto& f : list) {
    if ((!f.userID.empty() && f.userID != q.userID) ||
        (!f.serial.empty() && f.serial != q.serial) ||
        (!f.image.empty() && f.image != bodyImage())) {
      continue;
    }
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    // Later faults have already counted the request against their skip, but keep their count.
    if (chosen) continue;
    if (f.kind == Fault::Kind::kSequence) {
      // With three steps, count 3 gives steps[0], count 2 steps[1] and count 1 steps[2].
      chosen = f.steps[f.steps.size() - static_cast<std::size_t>(f.count)];
    } else {
      chosen = f;
    }
    if (f.count > 0) --f.count;
  }
  std::erase_if(list, [](const Fault& f) { return f.count == 0; });
  if (list.empty()) faults_.erase(it);
  // Tested after the counting, so a Pass still uses up its step.
  if (chosen && chosen->kind == Fault::Kind::kPass) return std::nullopt;
  return chosen;
}

std::vector<ActiveFault> FaultBook::list() const {
  std::vector<ActiveFault> out;
  for (const auto& [e, list] : faults_) {
    for (Fault f : list) {
      if (f.kind == Fault::Kind::kSequence) {
        // Drops the steps already met: of three steps with count 1, the last remains.
        f.steps.erase(f.steps.begin(), f.steps.end() - f.count);
      }
      out.push_back({e, std::move(f)});
    }
  }
  return out;
}

}  // namespace loomcore::sim

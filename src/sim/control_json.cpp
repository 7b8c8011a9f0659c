// The control API's JSON; see control_json.h. The kinds of fault and the
// members each takes are one table, read by both directions.
#include "sim/control_json.h"

#include <set>
#include <string_view>
#include <vector>

#include "core/timestamp.h"

namespace loomcore::sim {

using nlohmann::json;
using Kind = Fault::Kind;

namespace {

// Turns the control API's fault objects into Fault values and back, and writes holds, logged
// requests and devices as JSON. faultFromJSON settles the endpoint first, then hands the same
// object to readFault, which checks the member names against the kind's row before it reads a
// single value and calls itself for the steps of a sequence. faultToJSON goes the other way
// through writeFault, which lets the same row decide what to emit. Bad input comes back as an
// error Status whose message is meant for the API's user.
struct KindInfo {
  Kind kind;
  std::string_view name;
  // Members beyond the common ones (kind, count, user, device, image,
  // startingAt) that this kind takes; "status"/"body" default to 500/"".
  std::vector<std::string_view> members;
  // A subset of `members`, tested for presence alone; type and range are checked later, when the
  // value is read.
  std::vector<std::string_view> required;
};

// Built on the first call and constant afterwards, so pointers and references into it stay valid.
// The row order is the order of the names in error messages, and the first row is what kindInfo
// falls back to.
const std::vector<KindInfo>& kinds() {
  static const std::vector<KindInfo> k = {
      {Kind::kStatus, "status", {"status", "body"}, {"status"}},
      {Kind::kHang, "hang", {}, {}},
      {Kind::kCut, "cut", {}, {}},
      {Kind::kCutAfter, "cut-after", {}, {}},
      {Kind::kSlow, "slow", {"delayMs"}, {"delayMs"}},
      {Kind::kWrongImageID, "wrong-image-id", {}, {}},
      {Kind::kJobFails, "job-fails", {"error"}, {"error"}},
      {Kind::kNoJobID, "no-job-id", {}, {}},
      {Kind::kWrongJobID, "wrong-job-id", {}, {}},
      {Kind::kPass, "pass", {}, {}},
      {Kind::kSequence, "sequence", {"steps"}, {"steps"}},
      {Kind::kDeployFailsAt, "deploy-fails-at", {"stage", "status", "body"}, {"stage"}},
      {Kind::kThrottle, "throttle", {"bytesPerSecond"}, {"bytesPerSecond"}},
      {Kind::kRefuseEarly, "refuse-early", {"status", "body"}, {"status"}},
  };
  return k;
}

// Gives nullptr for an unknown name, which readFault turns into an error listing the known ones.
const KindInfo* kindByName(std::string_view name) {
  for (const auto& k : kinds()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

const KindInfo& kindInfo(Kind kind) {
  for (const auto& k : kinds()) {
    if (k.kind == kind) return k;
  }
  // Reached only by a kind without a row: a new enumerator left out of the table would be written
  // as "status".
  return kinds().front();
}

std::string kindNames() {
  std::string out;
  for (const auto& k : kinds()) out += (out.empty() ? "" : ", ") + std::string(k.name);
  return out;
}

// An absent member is no error and leaves `out` alone, so the caller's initial value is the
// default. Both bounds are inclusive, and a number written as 2.0 is refused because it is not
// stored as an integer.
Status intMember(const json& j, std::string_view key, std::int64_t min, std::int64_t max,
                 std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end()) return Status::OK();
  if (!it->is_number_integer() || it->get<std::int64_t>() < min || it->get<std::int64_t>() > max) {
    return Status::Error("member \"" + std::string(key) + "\" must be an integer from " +
                         std::to_string(min) + " to " + std::to_string(max));
  }
  out = it->get<std::int64_t>();
  return Status::OK();
}

// Same contract as intMember: absent keeps `out`, while an explicit null is refused as not being a
// string.
Status textMember(const json& j, std::string_view key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end()) return Status::OK();
  if (!it->is_string())
    return Status::Error("member \"" + std::string(key) + "\" must be a string");
  out = it->get<std::string>();
  return Status::OK();
}

// One fault; `step` for a step of a sequence, which has no endpoint, count
// or targets of its own.
Result<Fault> readFault(const json& j, bool step) {
  if (!j.is_object()) return Status::Error("a fault must be a JSON object");
  auto k = j.find("kind");
  if (k == j.end() || !k->is_string()) {
    return Status::Error("member \"kind\" must be one of " + kindNames());
  }
  const KindInfo* info = kindByName(k->get<std::string>());
  // A sequence inside a sequence is refused here, so the recursion below goes one level deep at
  // most.
  if (info == nullptr || (step && info->kind == Kind::kSequence)) {
    return Status::Error("unknown fault kind \"" + k->get<std::string>() + "\"; " +
                         (step ? "a step" : "a fault") + " is one of " + kindNames() +
                         (step ? " except sequence" : ""));
  }
  std::set<std::string_view> allowed(info->members.begin(), info->members.end());
  allowed.insert("kind");
  // "endpoint" and "replace" are let through although nothing here reads them, because the caller
  // passes the whole control object. A step gets none of these and refuses them as foreign.
  if (!step)
    allowed.insert({"endpoint", "replace", "count", "user", "device", "image", "startingAt"});
  for (const auto& m : j.items()) {
    if (allowed.count(m.key()) == 0) {
      return Status::Error("member \"" + m.key() + "\" does not belong to a fault of kind " +
                           std::string(info->name));
    }
  }
  for (auto r : info->required) {
    if (!j.contains(r)) {
      return Status::Error("a fault of kind " + std::string(info->name) + " needs \"" +
                           std::string(r) + "\"");
    }
  }
  Fault f;
  f.kind = info->kind;
  // These are the values for absent members: status 500, every matching request, starting with the
  // first.
  std::int64_t status = 500, delay = 0, count = -1, startingAt = 1, bps = 0;
  // The first failure skips the remaining reads and its message is the one returned. Members
  // foreign to the kind were refused above, so reading them all merely leaves the defaults in
  // place.
  Status s = intMember(j, "status", 100, 599, status);
  if (s.ok()) s = intMember(j, "delayMs", 0, 3600000, delay);
  if (s.ok()) s = intMember(j, "count", -1, 1000000, count);
  if (s.ok()) s = intMember(j, "startingAt", 1, 1000000, startingAt);
  if (s.ok()) s = intMember(j, "bytesPerSecond", 1, INT64_MAX, bps);
  if (s.ok()) s = textMember(j, "user", f.userID);
  if (s.ok()) s = textMember(j, "device", f.serial);
  if (s.ok()) s = textMember(j, "image", f.image);
  if (s.ok()) s = textMember(j, "stage", f.stage);
  // The job's error text shares `body` with the other kinds; writeFault reads it back from there.
  if (s.ok() && info->kind == Kind::kJobFails) s = textMember(j, "error", f.body);
  if (!s.ok()) return s;
  // A string is taken as it stands, while any other JSON value is kept as its serialized text, so
  // {"error":"x"} given as an object becomes that same text.
  if (auto b = j.find("body"); b != j.end())
    f.body = b->is_string() ? b->get<std::string>() : b->dump();
  // Zero lies inside the accepted range of -1 to 1000000, so it needs its own check;
  // FaultBook::add would silently drop such a fault.
  if (count == 0) return Status::Error("member \"count\" must not be 0");
  f.status = static_cast<int>(status);
  f.delay = std::chrono::milliseconds(delay);
  f.count = step ? 1 : static_cast<int>(count);
  // The API counts from 1 and the fault counts requests to let pass: startingAt 3 becomes skip 2.
  f.skip = static_cast<int>(startingAt - 1);
  f.bytesPerSecond = bps;
  if (info->kind == Kind::kDeployFailsAt) {
    static const std::set<std::string> kStages = {"starting", "loading-weights", "health-check",
                                                  "running"};
    if (kStages.count(f.stage) == 0) {
      return Status::Error(
          "member \"stage\" must be starting, loading-weights, health-check or running");
    }
  }
  if (info->kind == Kind::kSequence) {
    // Indexing a const object needs the key to exist, which the check of required members above
    // guarantees.
    const json& steps = j["steps"];
    if (!steps.is_array() || steps.empty()) {
      return Status::Error("member \"steps\" must be a non-empty array of faults");
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
      auto st = readFault(steps[i], true);
      // Steps are numbered from 1 in messages, so a bad steps[1] is reported as "step 2".
      if (!st.ok()) return Status::Wrap("step " + std::to_string(i + 1), st.status());
      f.steps.push_back(std::move(st).value());
    }
    // Overrides a "count" given in the JSON. FaultBook::take finds the current step from
    // steps.size() - count, so the two must start out equal.
    f.count = static_cast<int>(f.steps.size());
  }
  return f;
}

// Writes just what readFault accepts for the same `step` flag, so the members of a step can be
// read back.
json writeFault(const Fault& f, bool step) {
  const KindInfo& info = kindInfo(f.kind);
  json j{{"kind", info.name}};
  for (auto m : info.members) {
    if (m == "status") j["status"] = f.status;
    if (m == "body" || m == "error") j[std::string(m)] = f.body;
    if (m == "delayMs") j["delayMs"] = f.delay.count();
    if (m == "stage") j["stage"] = f.stage;
    if (m == "bytesPerSecond") j["bytesPerSecond"] = f.bytesPerSecond;
    if (m == "steps") {
      j["steps"] = json::array();
      for (const auto& s : f.steps) j["steps"].push_back(writeFault(s, true));
    }
  }
  // A step has no count, targets or start of its own, and readFault would refuse them.
  if (step) return j;
  j["count"] = f.count;
  if (!f.userID.empty()) j["user"] = f.userID;
  if (!f.serial.empty()) j["device"] = f.serial;
  if (!f.image.empty()) j["image"] = f.image;
  // Undoes the shift made on reading: skip 2 is written as startingAt 3, and skip 0 is left out
  // because 1 is the default.
  if (f.skip > 0) j["startingAt"] = f.skip + 1;
  return j;
}

}  // namespace

Result<ActiveFault> faultFromJSON(const json& j) {
  if (!j.is_object()) return Status::Error("a fault must be a JSON object");
  auto e = j.find("endpoint");
  std::optional<Endpoint> endpoint;
  if (e != j.end() && e->is_string()) endpoint = endpointByName(e->get<std::string>());
  // A missing, non-string or unknown endpoint all end here with the same message.
  if (!endpoint) {
    std::string names;
    // Relies on the endpoints being numbered from 0 without gaps and on kUnknown coming after
    // them.
    for (int i = 0; i < static_cast<int>(Endpoint::kUnknown); ++i) {
      names += (names.empty() ? "" : ", ") + std::string(endpointName(static_cast<Endpoint>(i)));
    }
    return Status::Error("member \"endpoint\" must be one of " + names);
  }
  auto f = readFault(j, false);
  if (!f.ok()) return f.status();
  return ActiveFault{*endpoint, std::move(f).value()};
}

json faultToJSON(const ActiveFault& f) {
  json j = writeFault(f.fault, false);
  j["endpoint"] = endpointName(f.endpoint);
  return j;
}

json holdToJSON(const HoldInfo& h) {
  json j{{"id", h.id}, {"at", h.at}, {"user", h.userID}, {"device", h.serial}, {"held", h.held}};
  // The one field h.phase goes out as "phase" for a job and as "stage" for a service.
  if (h.at == "job") j["phase"] = h.phase;
  if (h.at == "service") j["stage"] = h.phase;
  if (h.at == "request") j["endpoint"] = endpointName(h.endpoint);
  if (h.at == "upload") j["atByte"] = h.atByte;
  return j;
}

json requestToJSON(const ReceivedRequest& r) {
  json j{{"seq", r.seq},
         {"method", r.method},
         {"path", r.path},
         {"query", r.query},
         {"endpoint", endpointName(r.endpoint)},
         {"user", r.userID},
         {"device", r.serial},
         {"status", r.status},
         {"receivedAt", formatTime(r.receivedAt)},
         {"answeredAt", nullptr}};
  // A zero time point marks a request not answered yet; "answeredAt" then stays null.
  if (r.answeredAt.time_since_epoch().count() != 0) j["answeredAt"] = formatTime(r.answeredAt);
  if (r.endpoint == Endpoint::kUpload) {
    json fields = json::object();
    for (const auto& [k, v] : r.uploadFields) fields[k] = v;
    j["upload"] = {{"fileName", r.uploadFileName}, {"bytes", r.uploadBytes}, {"fields", fields}};
  } else if (!r.body.empty()) {
    // With exceptions switched off, text that is not JSON gives a discarded value, and the raw
    // text is written as a string instead. An empty body leaves the member out.
    json body = json::parse(r.body, nullptr, false);
    j["body"] = body.is_discarded() ? json(r.body) : body;
  }
  return j;
}

json deviceToJSON(const Device& d) {
  return json{{"serialNumber", d.serialNumber},
              {"name", d.name},
              {"model", d.model},
              {"ip", d.ip},
              {"online", d.online},
              {"services", d.services},
              {"ollamaPs", d.ollamaPs}};
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  // floor rounds towards the earlier millisecond, so 1.9996 s is written as 1.999 and never as a
  // moment still to come.
  return Timestamp::fromSystem(std::chrono::floor<std::chrono::milliseconds>(t)).format();
}

}  // namespace loomcore::sim

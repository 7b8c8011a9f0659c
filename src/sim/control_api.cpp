// The control calls; see control_api.h. The calls are one table: method,
// path segments ("{name}" takes a value), the body members a call accepts, and
// its action. The table is built once and only read.
#include "sim/control_api.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "core/timestamp.h"
#include "sim/body_fields.h"
#include "sim/control_json.h"

namespace loomcore::sim {

using nlohmann::json;

namespace {

// Filled in two steps by ControlAPI::handle: the values while a route is matched, the query and
// body once the route is chosen. The body stays an empty object for GET and DELETE, so an action
// may look members up without asking for the method first.
struct Args {
  std::vector<std::string> values;           // the "{}" segments, in order
  std::map<std::string, std::string> query;  // decoded
  json body = json::object();                // POST
};

Answer bad(const std::string& message) { return errorAnswer(400, message); }

// The user a device call is about: the member or the query value "user".
Result<std::string> userOf(const Args& a) {
  // The body comes first. A "user" member that is empty or no string is refused here and does not
  // fall through to the query.
  if (auto it = a.body.find("user"); it != a.body.end()) {
    if (!it->is_string() || it->get<std::string>().empty()) {
      return Status::Error("member \"user\" must be a non-empty string");
    }
    return it->get<std::string>();
  }
  // An empty value counts as no user, so "?user=" ends in the error below.
  if (auto it = a.query.find("user"); it != a.query.end() && !it->second.empty()) {
    return it->second;
  }
  return Status::Error("a device call names the user (\"user\")");
}

// Reads an optional member. A missing one and an empty text both come back as "", so a caller
// cannot tell them apart; only a wrong type is an error.
Result<std::string> optText(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return std::string();
  if (!it->is_string())
    return Status::Error(std::string("member \"") + key + "\" must be a string");
  return it->get<std::string>();
}

// The answer to both listing and clearing, so that a clear shows what is left.
json faultList(const World& world) {
  json list = json::array();
  for (const auto& f : world.faults()) list.push_back(faultToJSON(f));
  return json{{"faults", list}};
}

json holdList(const World& world) {
  json list = json::array();
  for (const auto& h : world.holds()) list.push_back(holdToJSON(h));
  return json{{"holds", list}};
}

// ---- faults ----

Answer addFault(World& world, const Args& a) {
  auto f = faultFromJSON(a.body);
  if (!f.ok()) return bad(f.status().message());
  auto replace = a.body.find("replace");
  if (replace != a.body.end() && !replace->is_boolean()) {
    return bad("member \"replace\" must be a boolean");
  }
  // A missing "replace" means false: the fault is added.
  if (replace != a.body.end() && replace->get<bool>()) {
    world.setFault(f->endpoint, f->fault);
  } else {
    world.addFault(f->endpoint, f->fault);
  }
  return jsonAnswer(201, json{{"fault", faultToJSON(*f)}});
}

Answer listFaults(World& world, const Args&) { return jsonAnswer(200, faultList(world)); }

// Without "endpoint" every fault goes; with it, only those of that endpoint. A name that is not
// known is a 400 and clears nothing, so a misspelled endpoint cannot empty the whole list.
Answer clearFaults(World& world, const Args& a) {
  auto e = a.query.find("endpoint");
  if (e == a.query.end()) {
    world.clearFaults();
  } else if (auto endpoint = endpointByName(e->second)) {
    world.clearFault(*endpoint);
  } else {
    return bad("unknown endpoint \"" + e->second + "\"");
  }
  return jsonAnswer(200, faultList(world));
}

// ---- holds ----

// Places the hold, if it is one; 0 when it is not.
HoldID place(World& world, std::optional<Hold> h) { return h ? world.hold(std::move(*h)) : 0; }

Answer addHold(World& world, const Args& a) {
  auto at = optText(a.body, "at");
  auto user = optText(a.body, "user");
  auto device = optText(a.body, "device");
  // Checked together before any of the three is dereferenced below. A missing member passes, as it
  // reads as "".
  for (const auto* r : {&at, &user, &device}) {
    if (!r->ok()) return bad(r->status().message());
  }
  // 0 stands for "not placed", as in place(). Each branch below either sets the id or returns the
  // reason why it could not.
  HoldID id = 0;
  if (*at == "job") {
    auto phase = optText(a.body, "phase");
    if (!phase.ok()) return bad(phase.status().message());
    id = place(world, jobHold(*user, *phase, *device));
    if (id == 0)
      return bad("a job hold needs \"phase\": downloading, verifying, transferring or loading");
  } else if (*at == "service") {
    auto stage = optText(a.body, "stage");
    if (!stage.ok()) return bad(stage.status().message());
    id = place(world, serviceHold(*user, *device, *stage));
    if (id == 0)
      return bad("a service hold needs \"stage\": starting, loading-weights or health-check");
  } else if (*at == "request") {
    auto name = optText(a.body, "endpoint");
    if (!name.ok()) return bad(name.status().message());
    auto e = endpointByName(*name);
    // An unknown name leaves the id 0, so it gets the same answer as an endpoint that requestHold
    // refuses.
    if (e) id = place(world, requestHold(*e, *user, *device));
    if (id == 0) {
      return bad("a request hold needs \"endpoint\": a model-host endpoint other than the upload");
    }
  } else if (*at == "upload") {
    auto byte = a.body.find("atByte");
    // The JSON parser stores only non-negative whole numbers as unsigned, so -1, 1.5 and "10" are
    // all refused here.
    if (byte == a.body.end() || !byte->is_number_unsigned()) {
      return bad("an upload hold needs \"atByte\": a non-negative integer");
    }
    id = world.hold(uploadHold(*user, *device, byte->get<std::uint64_t>()));
  } else {
    return bad("member \"at\" must be job, service, request or upload");
  }
  // The hold is read back from the world, so the answer shows it as the world keeps it. If the
  // list does not have it, the answer below carries the id alone.
  for (const auto& h : world.holds()) {
    if (h.id == id) return jsonAnswer(201, json{{"hold", holdToJSON(h)}});
  }
  return jsonAnswer(201, json{{"hold", {{"id", id}}}});
}

Answer listHolds(World& world, const Args&) { return jsonAnswer(200, holdList(world)); }

Answer releaseHold(World& world, const Args& a) {
  const std::string& text = a.values[0];
  HoldID id = 0;
  // At most 18 digits, so that std::stoull cannot throw: 999999999999999999 is still below the
  // 64-bit limit of about 1.8e19. The digit test also keeps out signs and spaces, which stoull
  // would accept.
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad("a hold id is a number, not \"" + text + "\"");
  }
  id = std::stoull(text);
  if (!world.release(id)) return errorAnswer(404, "no hold " + text);
  return jsonAnswer(200, holdList(world));
}

Answer releaseAll(World& world, const Args&) {
  world.releaseAll();
  return jsonAnswer(200, holdList(world));
}

// ---- the request log ----

Answer listRequests(World& world, const Args& a) {
  std::optional<std::chrono::system_clock::time_point> since;
  if (auto s = a.query.find("since"); s != a.query.end()) {
    auto t = Timestamp::parse(s->second);
    if (!t.ok()) return bad("since must be an RFC 3339 time, not \"" + s->second + "\"");
    since = t->toSystem();
  }
  // The empty default is a prefix of every path, so without "path" nothing is filtered out by it.
  std::string path = a.query.count("path") != 0 ? a.query.at("path") : "";
  std::optional<Endpoint> endpoint;
  if (auto e = a.query.find("endpoint"); e != a.query.end()) {
    endpoint = endpointByName(e->second);
    if (!endpoint) return bad("unknown endpoint \"" + e->second + "\"");
  }
  json list = json::array();
  for (const auto& r : world.requests()) {
    // The filters combine: a request is listed only if it passes all that are given. One received
    // exactly at "since" is kept. rfind(path, 0) looks at position 0 alone, which makes it a
    // prefix test.
    if ((since && r.receivedAt < *since) || r.path.rfind(path, 0) != 0 ||
        (endpoint && r.endpoint != *endpoint)) {
      continue;
    }
    list.push_back(requestToJSON(r));
  }
  return jsonAnswer(
      200, json{{"requests", list}, {"now", formatTime(std::chrono::system_clock::now())}});
}

Answer clearRequests(World& world, const Args&) {
  world.clearRequests();
  // A fixed empty list, not a second look at the log: a request logged just after the clear does
  // not show here.
  return jsonAnswer(200, json{{"requests", json::array()}});
}

// ---- devices ----

Answer listDevices(World& world, const Args& a) {
  auto user = userOf(a);
  if (!user.ok()) return bad(user.status().message());
  json list = json::array();
  for (const auto& d : world.devices(*user)) list.push_back(deviceToJSON(d));
  return jsonAnswer(200, json{{"devices", list}});
}

// Changes one device of the user and answers it as it then is.
Answer changeDevice(World& world, const Args& a, const std::function<Status(Device&)>& change) {
  auto user = userOf(a);
  if (!user.ok()) return bad(user.status().message());
  const std::string& serial = a.values[0];
  // Both are filled inside the callback and read after it. The snapshot is taken there too, so it
  // shows the device directly after this change and not after a later one.
  Status outcome;
  json after;
  bool found = world.changeDevice(*user, serial, [&](Device& d) {
    // The callback returns nothing to the world, so a failed change is not rolled back: a change
    // that returns an error must leave the device as it found it.
    outcome = change(d);
    after = deviceToJSON(d);
  });
  if (!found) return errorAnswer(404, "user " + *user + " has no device " + serial);
  if (!outcome.ok()) return errorAnswer(404, outcome.message());
  return jsonAnswer(200, json{{"device", after}});
}

Answer setOnline(World& world, const Args& a) {
  auto online = a.body.find("online");
  if (online == a.body.end() || !online->is_boolean()) {
    return bad("member \"online\" must be true or false");
  }
  bool value = online->get<bool>();
  return changeDevice(world, a, [value](Device& d) {
    d.online = value;
    return Status::OK();
  });
}

// A model service of another app: an entry of "services" ({"status":
// "running"} unless told), or with "ollama" true an Ollama model in
// "ollamaPs".
Answer addService(World& world, const Args& a) {
  auto id = optText(a.body, "id");
  auto status = optText(a.body, "status");
  if (!id.ok() || id->empty()) return bad("member \"id\" must be a non-empty string");
  if (!status.ok()) return bad(status.status().message());
  auto ollama = a.body.find("ollama");
  if (ollama != a.body.end() && !ollama->is_boolean()) {
    return bad("member \"ollama\" must be a boolean");
  }
  bool isOllama = ollama != a.body.end() && ollama->get<bool>();
  // An empty "status" counts as a missing one. For an Ollama model the status is checked but not
  // stored.
  std::string st = status->empty() ? "running" : *status;
  return changeDevice(world, a, [&](Device& d) {
    // An Ollama model is appended, so adding the same id twice gives two entries. A service is
    // stored under its id, so a second add replaces the first.
    if (isOllama) {
      d.ollamaPs.push_back(json{{"pkgId", *id}});
    } else {
      d.services[*id] = json{{"status", st}};
    }
    return Status::OK();
  });
}

// Stops a service of another app, as process/stop does.
Answer stopService(World& world, const Args& a) {
  // The values follow the order of the placeholders in the route: 0 is the serial number, which
  // changeDevice reads, and 1 is the service.
  const std::string id = a.values[1];
  return changeDevice(world, a, [&](Device& d) {
    // Both places are searched, so an id found in the services and among the Ollama models is
    // removed from both.
    bool found = d.services.erase(id) > 0;
    json kept = json::array();
    for (const auto& p : d.ollamaPs) {
      // The object test must come first, as value() throws on anything else. An entry without
      // "pkgId" reads as "" and is kept, since matches() lets no empty id through.
      bool match = p.is_object() && p.value("pkgId", std::string()) == id;
      found = found || match;
      if (!match) kept.push_back(p);
    }
    d.ollamaPs = std::move(kept);
    return found ? Status::OK() : Status::Error("no service " + id + " on " + d.serialNumber);
  });
}

// The views do not own their text, so a row must be written with string literals.
struct ControlRoute {
  const char* method;
  std::vector<std::string_view> segments;  // after "_sim"; "{name}" takes a value
  std::set<std::string_view> members;      // the body members accepted
  Answer (*action)(World&, const Args&);
};

// The table is never changed after it is built, so the pointer to a row that handle keeps stays
// valid. "members" is enforced for POST alone; calls of other methods take their input from the
// path and the query.
const std::vector<ControlRoute>& routes() {
  static const std::vector<ControlRoute> k = {
      {"GET", {"faults"}, {}, listFaults},
      {"POST",
       {"faults"},
       {"endpoint", "kind", "replace", "count", "user", "device", "image", "startingAt", "status",
        "body", "delayMs", "error", "steps", "stage", "bytesPerSecond"},
       addFault},
      {"DELETE", {"faults"}, {}, clearFaults},
      {"GET", {"holds"}, {}, listHolds},
      {"POST",
       {"holds"},
       {"at", "user", "device", "phase", "stage", "endpoint", "atByte"},
       addHold},
      {"DELETE", {"holds"}, {}, releaseAll},
      {"DELETE", {"holds", "{id}"}, {}, releaseHold},
      {"GET", {"requests"}, {}, listRequests},
      {"DELETE", {"requests"}, {}, clearRequests},
      {"GET", {"devices"}, {}, listDevices},
      {"POST", {"devices", "{serial}", "online"}, {"user", "online"}, setOnline},
      {"POST", {"devices", "{serial}", "services"}, {"user", "id", "status", "ollama"}, addService},
      {"DELETE", {"devices", "{serial}", "services", "{service}"}, {}, stopService},
  };
  return k;
}

// Writes to the Args only on a full match, so a row that fails halfway leaves no values behind.
bool matches(const ControlRoute& r, const std::vector<std::string>& segs, Args& a) {
  if (r.segments.size() != segs.size()) return false;
  std::vector<std::string> values;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    // front() needs a non-empty text, so no segment in the table may be "".
    if (r.segments[i].front() == '{') {
      if (segs[i].empty()) return false;
      values.push_back(segs[i]);
    } else if (segs[i] != r.segments[i]) {
      return false;
    }
  }
  a.values = std::move(values);
  return true;
}

// Built from the table, so a new row is listed without further work. Placeholders are shown as
// written, such as "{id}".
json index() {
  json list = json::array();
  for (const auto& r : routes()) {
    std::string path(kControlPrefix);
    for (auto s : r.segments) path += "/" + std::string(s);
    list.push_back(std::string(r.method) + " " + path);
  }
  return json{{"calls", list}};
}

}  // namespace

bool ControlAPI::owns(std::string_view target) {
  if (target.rfind(kControlPrefix, 0) != 0) return false;
  std::string_view rest = target.substr(kControlPrefix.size());
  // The prefix must end at a segment border: with "/_sim", the targets "/_sim", "/_sim/holds" and
  // "/_sim?a=b" are owned, "/_simple" is not.
  return rest.empty() || rest.front() == '/' || rest.front() == '?';
}

Answer ControlAPI::handle(const Call& call) {
  auto parsed = boost::urls::parse_origin_form(call.target);
  if (!parsed) return bad("malformed request target");
  boost::urls::url_view u = *parsed;
  std::vector<std::string> segs;
  // Segments are split before they are decoded, so "%2F" inside a serial number does not start a
  // new one.
  for (auto seg : u.segments()) segs.push_back(seg);
  if (!segs.empty()) segs.erase(segs.begin());                // "_sim"
  // "/_sim/holds/" gives "_sim", "holds", "" and so ends as "holds". "/_sim/" ends with no
  // segments, which is the index.
  if (!segs.empty() && segs.back().empty()) segs.pop_back();  // a trailing "/"
  if (segs.empty() && call.method == "GET") return jsonAnswer(200, index());

  Args a;
  // Tells a 405 from a 404. The loop goes on after a row with another method, as one path may have
  // several rows: DELETE on "faults" passes the GET and POST rows first, while PUT matches all
  // three paths and gets the 405.
  bool pathKnown = false;
  const ControlRoute* route = nullptr;
  for (const auto& r : routes()) {
    if (!matches(r, segs, a)) continue;
    pathKnown = true;
    if (call.method == r.method) {
      route = &r;
      break;
    }
  }
  if (route == nullptr) {
    return pathKnown ? errorAnswer(405, "method " + call.method + " not allowed on " + u.path())
                     : errorAnswer(404, "no control call " + std::string(u.path()) +
                                            "; GET /_sim/ lists them");
  }
  // When a key is repeated, the last value wins.
  for (auto p : u.params()) a.query[p.key] = p.value;
  if (call.method == "POST") {
    // A POST without a body is read as "{}", so the action answers which member it needs instead
    // of a JSON error.
    auto body = parseObject(call.body.empty() ? "{}" : call.body);
    if (!body.ok()) return bad(body.status().message());
    a.body = std::move(body).value();
    for (const auto& m : a.body.items()) {
      // An unknown member is refused, not ignored: a misspelled "count" would otherwise place a
      // different fault than the one asked for.
      if (route->members.count(m.key()) == 0) return bad("unknown member \"" + m.key() + "\"");
    }
  }
  return route->action(world_, a);
}

}  // namespace loomcore::sim

// The device list resource and device selection. Host calls are made
// without `server::mu`; the lock is held only while the records are searched
// for modelReady. Safe from any thread.
#include "host/devices.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/identity.h"
#include "core/json_reply.h"
#include "core/server.h"
#include "host/host_json.h"
#include "host/host_paths.h"
#include "records/legacy.h"

namespace loomcore {
namespace {

Status mergeDevice(const nlohmann::json& value, hostDevice* out) {
  hostDevice next = *out;
  Status s = JsonMerge(value, "device")
                 .text("serialNumber", &next.SerialNumber)
                 .text("name", &next.Name)
                 .text("model", &next.Model)
                 .text("ip", &next.IP)
                 .flag("online", &next.Online)
                 .flag("modelReady", &next.ModelReady)
                 .status();
  if (s.ok()) *out = std::move(next);
  return s;
}

bool isIPv4(std::string_view s) {
  int fields = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      if (value > 255) return false;
      ++i;
    }
    const std::size_t len = i - start;
    if (len == 0 || len > 3) return false;
    if (len > 1 && s[start] == '0') return false;  // no leading zeros
    ++fields;
    if (i == s.size()) break;
    if (s[i] != '.' || fields == 4) return false;
    ++i;
  }
  return fields == 4;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<std::vector<hostDevice>> decodeDeviceList(const nlohmann::json& answer) {
  std::vector<hostDevice> devices;
  if (Status s = decodeArray(answer, "device list", &devices, mergeDevice); !s.ok()) return s;
  return devices;
}

nlohmann::ordered_json devicesJSON(const std::vector<hostDevice>& devices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const hostDevice& d : devices) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["serialNumber"] = d.SerialNumber;
    j["name"] = d.Name;
    j["model"] = d.Model;
    j["ip"] = d.IP;
    j["online"] = d.Online;
    j["modelReady"] = d.ModelReady;
    list.push_back(std::move(j));
  }
  return list;
}

bool isAddressLiteral(std::string_view ip) {
  if (ip.empty()) return false;
  if (ip.find(':') == std::string_view::npos) return isIPv4(ip);
  // IPv6; a zone ("%eth0") makes it a scoped address, which is refused.
  if (ip.find('%') != std::string_view::npos) return false;
  // An embedded IPv4 tail follows the same rule as a plain one.
  if (auto dot = ip.find('.'); dot != std::string_view::npos) {
    auto colon = ip.rfind(':');
    if (colon > dot || !isIPv4(ip.substr(colon + 1))) return false;
  }
  std::string text(ip);
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

Result<std::vector<hostDevice>> fetchDevices(server& srv, const ContextPtr& ctx,
                                             std::string_view userID) {
  auto answer = srv.client->getHost(ctx, hostpath::devices(), userID);
  if (!answer.ok()) return answer.status();
  return decodeDeviceList(*answer);
}

Result<hostDevice> selectedDevice(server& srv, const ContextPtr& ctx, std::string_view userID,
                                  std::string_view serialNumber) {
  auto devices = fetchDevices(srv, ctx, userID);
  if (!devices.ok()) return devices.status();
  auto it = std::find_if(devices->begin(), devices->end(), [&](const hostDevice& d) {
    return d.SerialNumber == serialNumber;
  });
  if (it == devices->end()) return Status::Error(std::string(kDeviceNotBound));
  if (!it->Online || !isAddressLiteral(it->IP)) {
    return Status::Error(std::string(kDeviceOfflineOrBadAddress));
  }
  const std::string model = lower(it->Model);
  if (model.find("thor") == std::string::npos && model.find("t5000") == std::string::npos) {
    return Status::Error(std::string(kDeviceNotThorT5000));
  }
  return *it;
}

void markModelReady(server& srv, std::string_view userID, std::vector<hostDevice>& devices) {
  std::lock_guard lock(srv.mu);
  for (hostDevice& d : devices) {
    for (const auto& [id, r] : srv.records) {
      if (r.UserID == userID && r.SerialNumber == d.SerialNumber &&
          (r.Status == "succeeded" || r.Status == "stopped")) {
        d.ModelReady = true;
        break;
      }
    }
  }
}

Handler handleDevices(server& srv) {
  return [&srv](const Request& req, Reply& reply) {
    const std::string user = authenticatedUser(req);
    if (user.empty()) {
      writeError(reply, 401, kDevicesNeedUser);
      return;
    }
    auto devices = fetchDevices(srv, req.ctx, user);
    if (!devices.ok()) {
      writeError(reply, 502, devices.status().message());
      return;
    }
    migrateLegacyRecord(srv, req.ctx, user);
    markModelReady(srv, user, *devices);
    writeJSON(reply, 200, devicesJSON(*devices));
  };
}

}  // namespace loomcore

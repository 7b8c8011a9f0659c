// The device list of the model-host service and device selection. Safe from
// any thread.
#include "host/devices.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/text.h"
#include "host/host_json.h"
#include "host/host_paths.h"

namespace loomcore {
namespace {

// Works on a copy of the device and stores it back only when every member was read, so a member of
// the wrong type never leaves a half-filled device behind.
Status mergeDevice(const nlohmann::json& value, hostDevice* out) {
  hostDevice next = *out;
  Status s = JsonMembers(value, JsonWording::kHostAnswer, "device")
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
      // Testing after each digit keeps `value` at 255 or less before the next multiplication, so a
      // long run of digits cannot overflow the int.
      if (value > 255) return false;
      ++i;
    }
    const std::size_t len = i - start;
    // A zero length also catches an empty string, "1..2.3" and a trailing dot, which starts one
    // more pass with no digits left.
    if (len == 0 || len > 3) return false;
    if (len > 1 && s[start] == '0') return false;  // no leading zeros
    ++fields;
    if (i == s.size()) break;
    // After four fields the text must have ended, so a dot that would begin a fifth is refused.
    if (s[i] != '.' || fields == 4) return false;
    ++i;
  }
  return fields == 4;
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
    // An ordered_json object keeps its insertion order, so the order of these assignments is the
    // member order of the answer.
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
  // `inet_pton` needs a terminated string, which a string_view does not promise; an IPv6 address
  // fills the 16 bytes of `buf`.
  std::string text(ip);
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

Result<std::vector<hostDevice>> fetchDevices(HostService& host, const ContextPtr& ctx,
                                             std::string_view userID) {
  auto answer = host.getHost(ctx, hostpath::devices(), userID);
  if (!answer.ok()) return answer.status();
  return decodeDeviceList(*answer);
}

Result<hostDevice> selectedDevice(HostService& host, const ContextPtr& ctx, std::string_view userID,
                                  std::string_view serialNumber) {
  auto devices = fetchDevices(host, ctx, userID);
  if (!devices.ok()) return devices.status();
  // Serial numbers are compared exactly, and with duplicates the first listed device is taken.
  auto it = std::find_if(devices->begin(), devices->end(),
                         [&](const hostDevice& d) { return d.SerialNumber == serialNumber; });
  if (it == devices->end()) return Status::Error(std::string(kDeviceNotBound));
  if (!it->Online || !isAddressLiteral(it->IP)) {
    return Status::Error(std::string(kDeviceOfflineOrBadAddress));
  }
  // Either name anywhere in the model is enough, in upper or lower case: "AGX-T5000" passes
  // without "thor".
  const std::string model = asciiLower(it->Model);
  if (model.find("thor") == std::string::npos && model.find("t5000") == std::string::npos) {
    return Status::Error(std::string(kDeviceNotThorT5000));
  }
  return *it;
}

}  // namespace loomcore

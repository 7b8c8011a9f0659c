// The user's devices: the reading of the model-host service's device list,
// its form in API answers, and the selection rule that every deployment path
// uses to accept one device.
//
// Nothing here keeps a device list of its own: each call asks the model-host
// service again. Safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/status.h"
#include "host/host_device.h"
#include "host/host_service.h"
#include "host/texts.h"  // the refusals of device selection

namespace loomcore {

// The device list of a host answer: a JSON array of device objects (null
// counts as empty); members missing or null are empty or false, members
// beyond the six are dropped. Any other shape is an error.
Result<std::vector<hostDevice>> decodeDeviceList(const nlohmann::json& answer);

// The devices as the UI receives them: serialNumber, name, model, ip, online,
// modelReady, in list order.
nlohmann::ordered_json devicesJSON(const std::vector<hostDevice>& devices);

// An IP address literal: IPv4 as four decimal fields 0..255 without leading
// zeros, or IPv6 without a zone. Host names are not.
bool isAddressLiteral(std::string_view ip);

// GET devices from the model-host service as `userID`.
Result<std::vector<hostDevice>> fetchDevices(HostService& host, const ContextPtr& ctx,
                                             std::string_view userID);

// The user's device with exactly this serial number, if it is listed, online
// with an address literal and a Thor T5000. A failure of the device list call
// is returned unchanged; the refusals are the texts above.
Result<hostDevice> selectedDevice(HostService& host, const ContextPtr& ctx, std::string_view userID,
                                  std::string_view serialNumber);

}  // namespace loomcore

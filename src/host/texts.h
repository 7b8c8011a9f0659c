// The user texts of the host floor: device selection's refusals and the 401
// text of the device list. Constants only: safe from any thread.
#pragma once

#include <string_view>

namespace loomcore {

// Refusal texts of device selection.
inline constexpr std::string_view kDeviceNotBound = "所选算力舱未绑定";
inline constexpr std::string_view kDeviceOfflineOrBadAddress = "所选算力舱离线或网络地址无效";
inline constexpr std::string_view kDeviceNotThorT5000 = "当前模型仅支持已验证的 Thor T5000 算力舱";
// The 401 text of the device list.
inline constexpr std::string_view kDevicesNeedUser = "authenticated Tidewell user is required";

}  // namespace loomcore

// The user texts of the records floor: what a restart leaves on records and
// on the legacy status, the legacy status's first message, and the messages
// of an imported legacy deployment. Constants only: safe from any thread.
#pragma once

#include <string_view>

namespace loomcore {

// The text a restart leaves on records whose run it cut off.
inline constexpr std::string_view kRestartMessage =
    "控制服务重启，部署已中断；可重试并复用已下载文件";
// The legacy status: before any deployment, and after a restart cut one off.
inline constexpr std::string_view kLegacyNotDeployedMessage = "前往 Forgebay 模型商店部署";
inline constexpr std::string_view kLegacyInterruptedMessage = "控制服务重启；请核对模型 API 状态";
// The message of the record imported from the legacy status.
inline constexpr std::string_view kLegacyImportedMessage = "已导入旧版部署记录";
inline constexpr std::string_view kLegacyImportedStoppedMessage =
    "已导入旧版部署记录；模型服务当前未运行";

}  // namespace loomcore

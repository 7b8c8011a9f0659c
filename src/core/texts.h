// The user texts of the core floor: what the HTTP server answers by itself,
// the 401 text of every resource that needs a user, and what redaction puts
// in place of an image reference or a path. Constants only: safe from any
// thread.
#pragma once

#include <string_view>

namespace loomcore {

// The texts of the replies the server writes itself, as JSON {"error": ...}
// like every other reply of the API, for people on the store page.
inline constexpr std::string_view kBadRequestText = "请求格式无效";
inline constexpr std::string_view kBodyTooLargeText = "请求体过大";
inline constexpr std::string_view kHeadersTooLargeText = "请求头过大";
inline constexpr std::string_view kHandlerFailedText = "服务内部错误";
inline constexpr std::string_view kUnknownCodingText = "不支持的传输编码";
inline constexpr std::string_view kBusyText =
    "服务繁忙：正在等待设备服务应答的请求过多，请稍后再试";

// The 401 text of every resource that needs an authenticated user.
inline constexpr std::string_view kNeedUser = "需要已登录的用户身份";

// What a public error shows in place of a runtime image reference, and of
// the network drive, the device cache and the application data paths.
inline constexpr std::string_view kImageText = "运行镜像";
inline constexpr std::string_view kDrivePathText = "[网盘]";
inline constexpr std::string_view kDeviceCachePathText = "[设备缓存]";
inline constexpr std::string_view kAppDataPathText = "[应用数据]";

}  // namespace loomcore

// The user texts of the catalogue floor: the names, labels and description
// that the descriptor document shows on the store page. Constants only: safe
// from any thread.
#pragma once

#include <string_view>

namespace loomcore {

// The artifacts the descriptor lists.
inline constexpr std::string_view kRuntimeCacheName = "Loomcore 运行缓存";
inline constexpr std::string_view kRuntimeName = "Loomcore 运行环境（不含模型权重）";
inline constexpr std::string_view kModelFilesName = "Loomcore 模型文件";
// The settings the store page offers.
inline constexpr std::string_view kConcurrencyLabel = "并发数";
inline constexpr std::string_view kContextLengthLabel = "上下文长度";
inline constexpr std::string_view kModelProviderDescription =
    "模型、运行环境和缓存统一从所选平台下载";
inline constexpr std::string_view kModelProviderLabel = "下载源";

}  // namespace loomcore

// publicError: the text of an internal error that may be shown to users.
// Image references of the maker's registries become "运行镜像", the service
// id (with its "-suffix") becomes the display name, and device and app paths
// become "[网盘]", "[设备缓存]", "[应用数据]". Pure: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"

namespace loomcore {

// Empty for OK.
std::string publicError(const Status& err);
std::string publicErrorText(std::string_view text);

}  // namespace loomcore

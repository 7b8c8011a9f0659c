// The user texts of the service floor: every error answer and record
// message that a handler or an action writes itself, the refusals of a
// deployment request's body, and what the requirements answer says of a
// device. Texts that lower floors own (device selection, the runner's) stay
// in theirs. Constants only: safe from any thread.
#pragma once

#include <string_view>

namespace loomcore::texts {

// The deployments collection.
inline constexpr std::string_view kBadDeploymentRequest = "部署请求格式无效";
inline constexpr std::string_view kDeviceCount = "请选择 1 到 8 台算力舱";
inline constexpr std::string_view kDeviceListInvalid = "算力舱列表含有空值或重复项";
inline constexpr std::string_view kOtherServicesOnSelected =
    "所选算力舱已有其他模型服务；停止它们可能中断正在处理的请求";
inline constexpr std::string_view kSelectedDeviceBusy = "所选算力舱已有正在进行的部署";

// The settings of a deployment request's body.
inline constexpr std::string_view kUnsupportedMode = "不支持的运行模式";
inline constexpr std::string_view kConcurrencyMustBe8 = "并发数必须为 8";
inline constexpr std::string_view kContextLengthNotInteger = "上下文长度必须为整数";
inline constexpr std::string_view kContextLengthConflict = "上下文长度参数冲突";
inline constexpr std::string_view kContextLengthRange =
    "上下文长度必须在 256000 到 312000 之间（默认 262144）";
inline constexpr std::string_view kProviderNotString = "模型下载源必须是字符串";
inline constexpr std::string_view kProviderConflict = "模型下载源参数冲突";
inline constexpr std::string_view kUnsupportedProvider = "仅支持 ModelScope 或 Hugging Face 下载源";

// The requirements resource.
inline constexpr std::string_view kMissingSerial = "缺少算力舱序列号";
// The prefixes of what the requirements answer says it could not read
// (+ the cause).
inline constexpr std::string_view kResourcesUnreadable = "暂时无法读取算力舱资源：";
inline constexpr std::string_view kServicesUncheckable = "暂时无法检查模型服务：";
// The prefix of a failure to list a device's other model services.
inline constexpr std::string_view kCheckServicesFailed = "检查现有模型服务失败";
// The confirmation a restart of a record needs on a device with other
// services, and why.
inline constexpr std::string_view kConfirmStopError = "停止现有模型服务前需要确认";
inline constexpr std::string_view kOtherServicesReason =
    "算力舱已有其他模型服务；停止它们可能中断正在处理的请求";

// The deployment item and its actions.
// A path that names no record of the user, or a record deleted while an
// action was on its way.
inline constexpr std::string_view kNoRecord = "部署记录不存在";
inline constexpr std::string_view kNoAction = "部署操作不存在";
inline constexpr std::string_view kBadRename = "记录修改请求无效";
inline constexpr std::string_view kDeviceNameLength = "设备名称长度必须为 1 到 80 字";
inline constexpr std::string_view kRetryMessage = "重试部署，复用已下载文件";
inline constexpr std::string_view kBadRetry = "重试请求格式无效";
inline constexpr std::string_view kRetryNotAllowed = "只有失败或已取消的部署可以重试";
inline constexpr std::string_view kStartMessage = "检查已缓存的模型和运行镜像";
inline constexpr std::string_view kBadStart = "启动请求格式无效";
inline constexpr std::string_view kStartNotAllowed = "只有已停止的模型可以启动";
inline constexpr std::string_view kStopNotAllowed = "只有已部署的模型可以停止";
inline constexpr std::string_view kStopFailed = "停止模型失败: ";  // + the redacted error
inline constexpr std::string_view kStoppedMessage = "模型已停止，文件和部署记录已保留";
inline constexpr std::string_view kDeleteFailed = "删除模型服务失败: ";  // + the redacted error
// A delete that found the record begun again (a retry or a new deployment
// of the device) since the user asked: the new attempt is not deleted.
inline constexpr std::string_view kRecordChanged = "部署记录已开始新的部署，请刷新后再操作";
inline constexpr std::string_view kNotDeployedYet = "模型尚未完成部署";

}  // namespace loomcore::texts

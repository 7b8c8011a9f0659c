// The user texts of the pipeline floor: the refusals of queueing, the
// messages a run writes at each step, its end texts, and the watch's.
// Constants only: safe from any thread.
#pragma once

#include <string_view>

namespace loomcore {

// The refusal of a second deployment on a device with one waiting or running.
inline constexpr std::string_view kDeviceBusy = "该算力舱已有正在进行的部署";
// The refusal of a new attempt on a device where a stop, delete or cancel
// has its host request still on its way: the new run would be undone by it.
inline constexpr std::string_view kDeviceOperationPending =
    "该算力舱上的上一个操作（停止、删除或取消）仍在进行，请稍后再试";
// The error of a run whose device's other services changed since the user
// confirmed stopping them.
inline constexpr std::string_view kServicesChanged = "算力舱上的模型服务已变化，请重新确认后重试";
// The message of a ready model, at the end of its run and when the watch
// finds it answering again.
inline constexpr std::string_view kReadyMessage = "模型已就绪";
// The message of a cancelled deployment, whether its run or the user's
// cancel action got there first.
inline constexpr std::string_view kCanceledMessage = "部署已中止，已下载文件保留供重试";
// The message of a ready record whose model the watch cannot reach.
inline constexpr std::string_view kModelUnreachable = "模型服务暂时无法访问，正在重新检查";

// The run's steps, in their order.
inline constexpr std::string_view kQueuedMessage = "等待部署";
inline constexpr std::string_view kCheckingMessage = "检查算力舱与制品";
inline constexpr std::string_view kStoppingMessage = "停止已确认的其他模型服务";
inline constexpr std::string_view kCheckingFilesMessage = "检查模型文件和运行镜像";
inline constexpr std::string_view kCheckedFilesMessage = "已检查模型文件和运行镜像";
inline constexpr std::string_view kDownloadSourceMessage =
    "从所选 ModelScope/Hugging Face 下载源下载缺失的文件";
inline constexpr std::string_view kDownloadMessage = "下载并校验缺失的模型和运行制品";
inline constexpr std::string_view kTransferMessage = "传输已校验的模型文件";
// + "<n>/<total>：<file name>" while a model file is sent, + "<n>/<total>"
// once it is.
inline constexpr std::string_view kTransferringFileMessage = "传输模型文件 ";
inline constexpr std::string_view kTransferredFileMessage = "已传输模型文件 ";
inline constexpr std::string_view kModelFilesReady = "模型文件已就绪";
inline constexpr std::string_view kImageLoadMessage = "从网盘传输并导入运行镜像";
inline constexpr std::string_view kImageReady = "运行镜像已就绪";
inline constexpr std::string_view kCacheMessage = "准备模型运行缓存";
inline constexpr std::string_view kCacheRestoreMessage = "准备已验证的运行缓存";
inline constexpr std::string_view kCacheReady = "运行缓存已就绪";
inline constexpr std::string_view kStartingMessage = "启动 Loomcore 模型服务";
inline constexpr std::string_view kStartAndLoadMessage = "启动并加载模型";
inline constexpr std::string_view kProbingMessage = "等待模型加载并验证推理接口";
inline constexpr std::string_view kFailedMessage = "部署失败";

// The names of the host jobs in their messages, and what follows a name
// once its job is done.
inline constexpr std::string_view kDownloadLabel = "下载制品";
inline constexpr std::string_view kImageLoadLabel = "导入镜像";
inline constexpr std::string_view kJobDoneSuffix = "完成";

}  // namespace loomcore

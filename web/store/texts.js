// Every text the store page shows of its own, in Chinese and English, and
// the choice between them; also the service's own fixed texts that the page
// knows (record messages, device reasons, refusals) with their English, so
// that the English page can show them translated. A service text the page
// does not know is shown as it came. The page runs on the browser's one
// thread; the current language is module state that `setLanguage` changes
// and `t` reads.

const TEXTS = {
  zh: {
    title: "Pellix 3.8 Brisknova Loomcore 模型部署",
    subtitle: (size) => `把 ${size} 的模型部署到你的 Thor T5000 算力舱`,
    switchLanguage: "English",
    switchLanguageLabel: "Switch to English",
    user: "用户",
    devices: "算力舱",
    refresh: "刷新",
    deploy: "部署模型",
    deployments: "部署记录",
    noDevices: "没有绑定的算力舱",
    noDeployments: "还没有部署记录",
    loading: "正在读取…",
    online: "在线",
    offline: "离线",
    modelReady: "模型已就绪",
    modelNotReady: "未部署",
    resources: "资源",
    memory: "内存",
    disk: "磁盘",
    gpu: "GPU",
    available: (a, total) => `可用 ${a} / 共 ${total}`,
    servicesToStop: "部署时需停止的服务",
    noServicesToStop: "无需停止其他服务",
    // Deploy dialog.
    deployTitle: "部署模型",
    chooseDevices: (max) => `选择算力舱（1 到 ${max} 台）`,
    contextLength: "上下文长度",
    contextRange: (min, max, def) => `${min} 到 ${max} tokens，默认 ${def}`,
    modelProvider: "下载源",
    cancel: "取消",
    submitDeploy: "开始部署",
    chosen: (n) => `已选 ${n} 台`,
    // Confirmation dialog.
    confirmTitle: "需要停止现有模型服务",
    confirmIntro: "继续将停止这些服务：",
    confirmBack: "返回",
    confirmStop: "停止这些服务并继续",
    // Record card.
    stage: "阶段",
    bytes: "数据量",
    fileBytes: (cur, total) => `文件 ${cur} / ${total}`,
    jobBytes: (cur, total) => `当前项 ${cur}，任务共 ${total}`,
    speed: "速度",
    perSecond: (s) => `${s}/秒`,
    timeLeft: "本步剩余时间",
    currentFile: "当前文件",
    files: "文件数",
    filesDone: (done, total) => `${done} / ${total}`,
    error: "错误",
    log: (n) => `日志（${n} 条）`,
    serial: "序列号",
    none: "—",
    actions: "操作",
    actionCancel: "中止",
    actionRetry: "重试",
    actionStop: "停止",
    actionStart: "启动",
    actionRename: "重命名",
    actionDelete: "删除",
    renameLabel: "设备名称",
    save: "保存",
    deleteTitle: "删除部署记录",
    deleteQuestion: (name) =>
      `删除「${name}」的部署记录？设备上的模型服务会一并删除。`,
    deleteConfirm: "删除",
    agentConfig: "编码助手 pi 的配置",
    agentConfigPath: (p) => `写入 ${p} 的 providers：`,
    copy: "复制",
    copied: "已复制",
    copyFailed: "复制失败，请手动选择文本",
    apiUrl: "模型 API",
    // Fault panel.
    faults: "模拟器故障注入（仅演示）",
    failUpload: "让下一次上传失败",
    holdImageLoad: "挂起镜像加载",
    releaseHolds: "释放挂起",
    device: "算力舱",
    takeOffline: "设为离线",
    takeOnline: "设为在线",
    faultsInPlace: "生效中的故障",
    holdsInPlace: "挂起",
    held: "已挂住请求",
    waiting: "等待中",
    nothing: "无",
    // Failures.
    details: "详情",
    nextRetry: "可以重试：设备上已有的文件会保留，只补传缺少的部分。",
    nextCheckDevice: (d) => `请确认 ${d} 已开机并已联网，然后重试；设备上已有的文件会保留。`,
    actionFailed: (action, d, reason) => `「${d}」${action}未成功：${reason}`,
    // Figures that say whether a run moves.
    stalled: (n) => `${n} 秒无进展`,
    queuedAfter: (d) => `在 ${d} 之后部署（一次部署一台）`,
    queuedNext: "等正在进行的部署结束后开始（一次部署一台）",
    // The device list as the records have it.
    unreachable: "不可访问",
    platformName: (n) => `平台名称 ${n}`,
    devicesUnavailable: "未能读取任何算力舱",
    recordsUnavailable: "未能读取任何部署记录",
    // Before a serving model is touched.
    redeployWarning: (d) => `${d} 上的模型已就绪：再次部署会先停止它，再重新部署`,
    stopTitle: "停止模型服务",
    stopQuestion: (d) =>
      `停止「${d}」上的模型服务？正在使用它的编码助手会断开；文件和部署记录会保留。`,
    stopConfirm: "停止",
    // The log.
    copyLog: "复制日志",
    foldedLines: (n) => `逐项记录（${n} 条）`,
    // One agent configuration for several devices.
    agentAll: (n) => `全部 ${n} 台已就绪算力舱合为一份配置`,
    agentAllHint: "每台算力舱一个 provider，标识带序列号，可以一起写入 models.json：",
    // Answers without a text of the service.
    noAnswer: (detail) => `服务没有应答（${detail}）`,
    httpStatus: (code) => `服务返回 HTTP ${code}`,
  },
  en: {
    title: "Deploy Pellix 3.8 Brisknova Loomcore",
    subtitle: (size) => `A ${size} model, deployed onto your Thor T5000 devices`,
    switchLanguage: "中文",
    switchLanguageLabel: "切换到中文",
    user: "User",
    devices: "Devices",
    refresh: "Refresh",
    deploy: "Deploy model",
    deployments: "Deployments",
    noDevices: "No devices bound",
    noDeployments: "No deployments yet",
    loading: "Loading…",
    online: "Online",
    offline: "Offline",
    modelReady: "Model ready",
    modelNotReady: "Not deployed",
    resources: "Resources",
    memory: "Memory",
    disk: "Disk",
    gpu: "GPU",
    available: (a, total) => `${a} free of ${total}`,
    servicesToStop: "Services a deployment stops",
    noServicesToStop: "No other services to stop",
    deployTitle: "Deploy the model",
    chooseDevices: (max) => `Choose devices (1 to ${max})`,
    contextLength: "Context length",
    contextRange: (min, max, def) => `${min} to ${max} tokens, default ${def}`,
    modelProvider: "Download source",
    cancel: "Cancel",
    submitDeploy: "Deploy",
    chosen: (n) => `${n} chosen`,
    confirmTitle: "Other model services must stop",
    confirmIntro: "Going on stops these services:",
    confirmBack: "Back",
    confirmStop: "Stop them and go on",
    stage: "Stage",
    bytes: "Data",
    fileBytes: (cur, total) => `file ${cur} / ${total}`,
    jobBytes: (cur, total) => `item ${cur}, job ${total}`,
    speed: "Speed",
    perSecond: (s) => `${s}/s`,
    timeLeft: "Time left in this step",
    currentFile: "Current file",
    files: "Files",
    filesDone: (done, total) => `${done} / ${total}`,
    error: "Error",
    log: (n) => `Log (${n})`,
    serial: "Serial",
    none: "—",
    actions: "Actions",
    actionCancel: "Cancel",
    actionRetry: "Retry",
    actionStop: "Stop",
    actionStart: "Start",
    actionRename: "Rename",
    actionDelete: "Delete",
    renameLabel: "Device name",
    save: "Save",
    deleteTitle: "Delete the deployment",
    deleteQuestion: (name) =>
      `Delete the deployment on "${name}"? Its model service on the device is deleted too.`,
    deleteConfirm: "Delete",
    agentConfig: "Configuration for the coding agent pi",
    agentConfigPath: (p) => `The providers to put into ${p}:`,
    copy: "Copy",
    copied: "Copied",
    copyFailed: "Copy failed; select the text by hand",
    apiUrl: "Model API",
    faults: "Simulator faults (demo only)",
    failUpload: "Fail the next upload",
    holdImageLoad: "Hold image loads",
    releaseHolds: "Release holds",
    device: "Device",
    takeOffline: "Take offline",
    takeOnline: "Bring online",
    faultsInPlace: "Faults in place",
    holdsInPlace: "Holds",
    held: "holding a request",
    waiting: "waiting",
    nothing: "none",
    details: "Details",
    nextRetry:
      "You can retry: what is on the device already is kept, and only what is missing is sent.",
    nextCheckDevice: (d) =>
      `Check that ${d} is switched on and connected, then retry; what is on the device already is kept.`,
    actionFailed: (action, d, reason) => `${action} on "${d}" did not go through: ${reason}`,
    stalled: (n) => `No progress for ${n} s`,
    queuedAfter: (d) => `Runs after ${d} (one deployment at a time)`,
    queuedNext: "Starts when the running deployment ends (one at a time)",
    unreachable: "Unreachable",
    platformName: (n) => `named ${n} on the platform`,
    devicesUnavailable: "No devices could be loaded",
    recordsUnavailable: "No deployments could be loaded",
    redeployWarning: (d) =>
      `The model on ${d} is ready: deploying again stops it and deploys it anew`,
    stopTitle: "Stop the model service",
    stopQuestion: (d) =>
      `Stop the model service on "${d}"? Coding agents using it lose it; the files and the deployment stay.`,
    stopConfirm: "Stop",
    copyLog: "Copy log",
    foldedLines: (n) => `${n} detail lines`,
    agentAll: (n) => `All ${n} ready devices in one configuration`,
    agentAllHint:
      "One provider per device, its id ending in the serial number, to put into models.json together:",
    noAnswer: (detail) => `The service did not answer (${detail})`,
    httpStatus: (code) => `The service answered HTTP ${code}`,
  },
};

// Status and stage values of a record, as the page names them.
const STATUS = {
  zh: {
    queued: "排队中",
    deploying: "部署中",
    starting: "启动中",
    succeeded: "已就绪",
    failed: "失败",
    canceled: "已中止",
    stopped: "已停止",
  },
  en: {
    queued: "Queued",
    deploying: "Deploying",
    starting: "Starting",
    succeeded: "Ready",
    failed: "Failed",
    canceled: "Canceled",
    stopped: "Stopped",
  },
};

const STAGE = {
  zh: {
    checking: "检查",
    downloading: "下载",
    verifying: "校验",
    transferring: "传输",
    loading: "加载镜像",
    restoring_cache: "恢复缓存",
    starting: "启动服务",
    loading_weights: "加载权重",
    health_check: "健康检查",
    ready: "就绪",
    failed: "失败",
    canceled: "已中止",
    stopped: "已停止",
  },
  en: {
    checking: "Checking",
    downloading: "Downloading",
    verifying: "Verifying",
    transferring: "Transferring",
    loading: "Loading image",
    restoring_cache: "Restoring cache",
    starting: "Starting service",
    loading_weights: "Loading weights",
    health_check: "Health check",
    ready: "Ready",
    failed: "Failed",
    canceled: "Canceled",
    stopped: "Stopped",
  },
};

// The failure sentence of a run, by the step it failed in.
const STEP_FAILED = {
  zh: {
    checking: (d) => `检查 ${d} 时失败`,
    downloading: (d) => `为 ${d} 把模型和运行文件下载到网盘时失败`,
    transferring: (d) => `复制模型文件到 ${d} 时失败`,
    loading: (d) => `在 ${d} 上导入运行镜像时失败`,
    restoring_cache: (d) => `在 ${d} 上恢复运行缓存时失败`,
    starting: (d) => `在 ${d} 上启动模型服务时失败`,
    health_check: (d) => `等待 ${d} 上的模型应答时失败`,
    other: (d) => `部署到 ${d} 时失败`,
  },
  en: {
    checking: (d) => `Checking ${d} failed`,
    downloading: (d) =>
      `Downloading the model and runtime files for ${d} to the network drive failed`,
    transferring: (d) => `Copying the model files to ${d} failed`,
    loading: (d) => `Loading the runtime image on ${d} failed`,
    restoring_cache: (d) => `Restoring the runtime cache on ${d} failed`,
    starting: (d) => `Starting the model service on ${d} failed`,
    health_check: (d) => `Waiting for the model on ${d} to answer failed`,
    other: (d) => `Deploying to ${d} failed`,
  },
};

// The service's fixed texts: `zh` is the text (or a pattern whose groups
// the English takes), `step` the step of a run's progress message, `fold`
// marks the lines a log folds under their step (one per file or job poll).
const SERVICE = [
  // A run's progress messages.
  { zh: "等待部署", en: "Waiting to deploy" },
  { zh: "检查算力舱与制品", en: "Checking the device and the artifacts", step: "checking" },
  { zh: "停止已确认的其他模型服务", en: "Stopping the other model services you confirmed", step: "checking" },
  { zh: "检查模型文件和运行镜像", en: "Checking the model files and the runtime image", step: "checking" },
  { zh: "已检查模型文件和运行镜像", en: "Model files and runtime image checked", step: "checking" },
  { zh: "检查已缓存的模型和运行镜像", en: "Checking the cached model and runtime image", step: "checking" },
  {
    zh: "从所选 ModelScope/Hugging Face 下载源下载缺失的文件",
    en: "Downloading the missing files from the chosen ModelScope/Hugging Face source",
    step: "downloading",
  },
  {
    zh: "下载并校验缺失的模型和运行制品",
    en: "Downloading and verifying the missing model and runtime artifacts",
    step: "downloading",
  },
  {
    zh: /^下载制品：(\S*) (\d+)%$/,
    en: (phase, p) => `Downloading artifacts: ${phase} ${p}%`,
    step: "downloading",
    fold: true,
  },
  { zh: "下载制品完成", en: "Artifacts downloaded", step: "downloading" },
  { zh: "传输已校验的模型文件", en: "Copying the verified model files", step: "transferring" },
  {
    zh: /^传输模型文件 (\d+)\/(\d+)：(.*)$/,
    en: (i, n, file) => `Copying model file ${i}/${n}: ${file}`,
    step: "transferring",
    fold: true,
  },
  {
    zh: /^已传输模型文件 (\d+)\/(\d+)$/,
    en: (i, n) => `Model file ${i}/${n} copied`,
    step: "transferring",
    fold: true,
  },
  { zh: "模型文件已就绪", en: "Model files ready", step: "transferring" },
  {
    zh: "从网盘传输并导入运行镜像",
    en: "Copying the runtime image from the network drive and loading it",
    step: "loading",
  },
  {
    zh: /^导入镜像：(\S*) (\d+)%$/,
    en: (phase, p) => `Loading the image: ${phase} ${p}%`,
    step: "loading",
    fold: true,
  },
  { zh: "导入镜像完成", en: "Image loaded", step: "loading" },
  { zh: "运行镜像已就绪", en: "Runtime image ready", step: "loading" },
  { zh: "准备模型运行缓存", en: "Preparing the model's runtime cache", step: "restoring_cache" },
  { zh: "准备已验证的运行缓存", en: "Preparing the verified runtime cache", step: "restoring_cache" },
  { zh: "运行缓存已就绪", en: "Runtime cache ready", step: "restoring_cache" },
  { zh: "启动 Loomcore 模型服务", en: "Starting the Loomcore model service", step: "starting" },
  { zh: "启动并加载模型", en: "Starting and loading the model", step: "starting" },
  {
    zh: "等待模型加载并验证推理接口",
    en: "Waiting for the model to load and checking its inference API",
    step: "health_check",
  },
  // Ends of a run and of the actions.
  { zh: "部署失败", en: "Deployment failed" },
  { zh: "模型已就绪", en: "Model ready" },
  { zh: "部署已中止，已下载文件保留供重试", en: "Deployment canceled; the downloaded files are kept for a retry" },
  { zh: "模型服务暂时无法访问，正在重新检查", en: "The model service cannot be reached right now; checking again" },
  { zh: "重试部署，复用已下载文件", en: "Retrying the deployment with the files downloaded already" },
  { zh: "模型已停止，文件和部署记录已保留", en: "Model stopped; the files and the deployment are kept" },
  {
    zh: "控制服务重启，部署已中断；可重试并复用已下载文件",
    en:
      "The control service restarted and the deployment was cut off; a retry reuses the downloaded files",
  },
  { zh: "控制服务重启；请核对模型 API 状态", en: "The control service restarted; check the model API" },
  { zh: "已导入旧版部署记录", en: "Imported the deployment of the earlier version" },
  {
    zh: "已导入旧版部署记录；模型服务当前未运行",
    en: "Imported the deployment of the earlier version; its model service is not running",
  },
  // Device reasons.
  { zh: "所选算力舱未绑定", en: "The chosen device is not bound to you" },
  { zh: "所选算力舱离线或网络地址无效", en: "The chosen device is offline or has no valid network address" },
  { zh: "当前模型仅支持已验证的 Thor T5000 算力舱", en: "This model runs only on verified Thor T5000 devices" },
  {
    zh: /^暂时无法读取算力舱资源：(.*)$/s,
    en: (cause) => `Cannot read the device's resources right now: ${cause}`,
  },
  {
    zh: /^暂时无法检查模型服务：(.*)$/s,
    en: (cause) => `Cannot check the model services right now: ${cause}`,
  },
  {
    zh: /^检查现有模型服务失败: (.*)$/s,
    en: (cause) => `Checking the device's model services failed: ${cause}`,
  },
  {
    zh: "算力舱已有其他模型服务；停止它们可能中断正在处理的请求",
    en: "The device runs other model services; stopping them may cut off requests they are serving",
  },
  {
    zh: "所选算力舱已有其他模型服务；停止它们可能中断正在处理的请求",
    en:
      "The chosen device runs other model services; stopping them may cut off requests they are serving",
  },
  { zh: "停止现有模型服务前需要确认", en: "Stopping the running model services needs your confirmation" },
  {
    zh: "算力舱上的模型服务已变化，请重新确认后重试",
    en: "The device's model services changed; confirm again, then retry",
  },
  // Refusals of a request or an action.
  { zh: "部署请求格式无效", en: "The deployment request is not valid" },
  { zh: "请选择 1 到 8 台算力舱", en: "Choose 1 to 8 devices" },
  { zh: "算力舱列表含有空值或重复项", en: "The device list holds an empty or repeated entry" },
  { zh: "所选算力舱已有正在进行的部署", en: "A chosen device has a deployment under way" },
  { zh: "该算力舱已有正在进行的部署", en: "This device has a deployment under way" },
  {
    zh: "该算力舱上的上一个操作（停止、删除或取消）仍在进行，请稍后再试",
    en: "The previous stop, delete or cancel on this device is still under way; try again shortly",
  },
  {
    zh: "上下文长度必须在 256000 到 312000 之间（默认 262144）",
    en: "The context length must be 256000 to 312000 (default 262144)",
  },
  { zh: "部署记录不存在", en: "There is no such deployment" },
  { zh: "记录修改请求无效", en: "The change request is not valid" },
  { zh: "设备名称长度必须为 1 到 80 字", en: "The device name must be 1 to 80 characters long" },
  { zh: "只有失败或已取消的部署可以重试", en: "Only a failed or canceled deployment can be retried" },
  { zh: "只有已停止的模型可以启动", en: "Only a stopped model can be started" },
  { zh: "只有已部署的模型可以停止", en: "Only a deployed model can be stopped" },
  { zh: /^停止模型失败: (.*)$/s, en: (cause) => `Stopping the model failed: ${cause}` },
  { zh: /^删除模型服务失败: (.*)$/s, en: (cause) => `Deleting the model service failed: ${cause}` },
  { zh: "部署记录已开始新的部署，请刷新后再操作", en: "The deployment has begun again; refresh, then try once more" },
  { zh: "模型尚未完成部署", en: "The model is not deployed yet" },
  { zh: "需要已登录的用户身份", en: "A signed-in user is needed" },
  {
    zh: "服务繁忙：正在等待设备服务应答的请求过多，请稍后再试",
    en: "The service is busy waiting for the devices; try again shortly",
  },
];

// The entry of SERVICE that `text` is, with the English filled in, or null.
export function knownServiceText(text) {
  if (typeof text !== "string") return null;
  for (const entry of SERVICE) {
    if (typeof entry.zh === "string") {
      if (entry.zh === text) return { ...entry, english: entry.en };
      continue;
    }
    const m = entry.zh.exec(text);
    if (m) return { ...entry, english: entry.en(...m.slice(1)) };
  }
  return null;
}

// A service text as the page shows it in the current language: {text,
// original}, where `original` is the service's own text when the shown one
// is a translation (for the tooltip), else "".
export function serviceText(text) {
  const s = typeof text === "string" ? text : "";
  if (current === "zh") return { text: s, original: "" };
  const known = knownServiceText(s);
  return known ? { text: known.english, original: s } : { text: s, original: "" };
}

// The failure sentence of a run that failed in `step`, on device `name`.
export function stepFailed(step, name) {
  const table = STEP_FAILED[current];
  return (table[step] || table.other)(name);
}

const STORAGE_KEY = "loomcore-store.language";
export const LANGUAGES = ["zh", "en"];

let current = "zh";

// The language remembered in this browser, Chinese when none is.
export function storedLanguage() {
  try {
    const v = localStorage.getItem(STORAGE_KEY);
    return LANGUAGES.includes(v) ? v : "zh";
  } catch {
    return "zh";
  }
}

export function language() {
  return current;
}

// Makes `lang` current, remembers it and sets the document's language.
export function setLanguage(lang) {
  current = LANGUAGES.includes(lang) ? lang : "zh";
  try {
    localStorage.setItem(STORAGE_KEY, current);
  } catch {
    // A browser without storage forgets the choice; the page still works.
  }
  document.documentElement.lang = current === "zh" ? "zh-CN" : "en";
  document.title = TEXTS[current].title;
}

// The text under `key`; a function text is called with `args`.
export function t(key, ...args) {
  const v = TEXTS[current][key];
  if (v === undefined) return key;
  return typeof v === "function" ? v(...args) : v;
}

export function statusName(status) {
  return STATUS[current][status] ?? status;
}

export function stageName(stage) {
  return STAGE[current][stage] ?? stage;
}

// Sets the text of every element under `root` that names a text key:
// data-t for its content, data-t-label for its aria-label.
export function applyTexts(root = document) {
  for (const el of root.querySelectorAll("[data-t]")) el.textContent = t(el.dataset.t);
  for (const el of root.querySelectorAll("[data-t-label]")) {
    el.setAttribute("aria-label", t(el.dataset.tLabel));
  }
}

// Every text the store page shows of its own, in Chinese and English, and
// the choice between them. Texts of the service (errors, record messages,
// log entries) are never here: the page shows them as the service wrote
// them. The page runs on the browser's one thread; the current language is
// module state that `setLanguage` changes and `t` reads.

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
    timeLeft: "剩余时间",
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
    timeLeft: "Time left",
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

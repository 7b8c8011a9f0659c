// The shared start-up of the browser tests: the simulator, the service and
// the gateway as child processes on loopback with ephemeral ports, Debian's
// Chromium driven by the pinned playwright-core, and tearing it all down.
// Every wait is bounded; nothing sleeps for a fixed time.
//
// Exports:
//   SKIP                      77, the exit status CTest counts as skipped
//   DOMAIN                    "tidewell.test", the gateway's box domain
//   paths                     {root, build, sim, service, gateway, chromium,
//                             driverDir}: LOOMCORE_BUILD_DIR (default
//                             build/normal) and BROWSER_DRIVER_DIR (default
//                             <build>/browser-driver) choose them
//   skipUnlessReady()         exits 77 (with the reason) when chromium, the
//                             driver or a built program is missing
//   tempDir(prefix)           a fresh folder under the system's temp folder
//   startProcess(name, file, args, {env, logFile})
//                             a child whose stdout and stderr go to logFile
//                             (default <tmp>/<name>.log); returns
//                             {name, child, logFile, stop()}. Every child is
//                             killed when this process exits.
//   waitForFile(file, proc, ms)  the file's trimmed text once it is non-empty;
//                             throws when `proc` exits first or `ms` passes
//   startSim({dir, args})     model-host-sim --port 0 --control --drive
//                             <dir>/drive plus `args` (e.g. ["--scenario", F]);
//                             returns {url, drive, proc}
//   startService({dir, simURL, drive, env})
//                             loomcore-dpk with LOOMCORE_PORT=0 and its data in
//                             <dir>/data; returns {url, port, proc}
//   startGateway({dir, serviceURL, simURL, site})
//                             tidewell-gateway --listen 127.0.0.1:0, its
//                             certificate in <dir>/cert; returns {port, spki,
//                             certFile, aiOrigin, appOrigin, proc}
//   chromiumArgs(gateway)     the command line that maps ai.D and app.D to
//                             127.0.0.1 and trusts exactly the gateway's
//                             certificate
//   launchChromium(gateway, {args})  a playwright Browser on /usr/bin/chromium
//   gatewayCall(gateway, method, path, body)
//                             a request to https://ai.D:<port><path> from
//                             Node (not the browser), for the gateway's log
//                             and the /_sim/ control API: {status, headers,
//                             text, json}
//   startStack({site, simArgs, serviceEnv})
//                             all three processes in one temporary folder;
//                             returns {dir, sim, service, gateway, stop()}
//   withTimeout(promise, ms, what)  the promise, or a rejection after ms
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const SKIP = 77;
export const DOMAIN = "tidewell.test";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const build = path.resolve(process.env.LOOMCORE_BUILD_DIR || path.join(root, "build/normal"));
export const paths = {
  root,
  build,
  sim: path.join(build, "src/sim/model-host-sim"),
  service: path.join(build, "src/service/loomcore-dpk"),
  gateway: path.join(build, "src/sim/tidewell-gateway"),
  chromium: process.env.CHROMIUM || "/usr/bin/chromium",
  driverDir: path.resolve(process.env.BROWSER_DRIVER_DIR || path.join(build, "browser-driver")),
};

// Bounds for things that must happen at all; no test measures time.
const START_MS = 30000;
const STOP_MS = 10000;

export function skipUnlessReady() {
  const missing = [];
  if (!fs.existsSync(paths.chromium)) missing.push(`chromium (${paths.chromium})`);
  if (!fs.existsSync(path.join(paths.driverDir, "node_modules/playwright-core/package.json"))) {
    missing.push(`the browser driver (scripts/browser-driver.sh install ${paths.driverDir})`);
  }
  for (const p of [paths.sim, paths.service, paths.gateway]) {
    if (!fs.existsSync(p)) missing.push(p);
  }
  if (missing.length > 0) {
    console.log(`skipped: missing ${missing.join(", ")}`);
    process.exit(SKIP);
  }
}

export function tempDir(prefix = "browser-test-") {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

const children = new Set();
process.on("exit", () => {
  for (const c of children) c.kill("SIGKILL");
});

export function startProcess(name, file, args, { env = {}, logFile } = {}) {
  logFile ??= path.join(os.tmpdir(), `${name}-${process.pid}.log`);
  const out = fs.openSync(logFile, "a");
  const child = spawn(file, args, {
    env: { ...process.env, ...env },
    stdio: ["ignore", out, out],
  });
  fs.closeSync(out);
  children.add(child);
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => {
    children.delete(child);
    resolve({ code, signal });
  }));
  const proc = {
    name,
    child,
    logFile,
    exited,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGTERM");
      try {
        await withTimeout(exited, STOP_MS, `${name} stopping`);
      } catch {
        child.kill("SIGKILL");
        await withTimeout(exited, STOP_MS, `${name} killed`);
      }
    },
  };
  return proc;
}

function logTail(proc) {
  try {
    return fs.readFileSync(proc.logFile, "utf8").split("\n").slice(-20).join("\n");
  } catch {
    return "";
  }
}

export async function waitForFile(file, proc, ms = START_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      const text = fs.readFileSync(file, "utf8").trim();
      if (text !== "") return text;
    } catch {
      // not there yet
    }
    if (proc.child.exitCode !== null || proc.child.signalCode !== null) {
      throw new Error(`${proc.name} ended before writing ${file}:\n${logTail(proc)}`);
    }
    if (Date.now() > deadline) {
      throw new Error(`${proc.name} did not write ${file} within ${ms} ms:\n${logTail(proc)}`);
    }
    // Polls a file no event announces; the exit above cuts the wait short.
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export async function startSim({ dir, args = [] }) {
  const drive = path.join(dir, "drive");
  fs.mkdirSync(drive, { recursive: true });
  const urlFile = path.join(dir, "sim-url");
  const proc = startProcess("model-host-sim", paths.sim,
    ["--port", "0", "--url-file", urlFile, "--control", "--drive", drive, ...args],
    { logFile: path.join(dir, "sim.log") });
  return { url: await waitForFile(urlFile, proc), drive, proc };
}

export async function startService({ dir, simURL, drive, env = {} }) {
  const portFile = path.join(dir, "service-port");
  const proc = startProcess("loomcore-dpk", paths.service, [], {
    env: {
      LOOMCORE_PORT: "0",
      LOOMCORE_PORT_FILE: portFile,
      LOOMCORE_POLL_MS: "50",
      FORGEBAY_BACKEND_URL: simURL,
      TDW_AGENT_DATA_DIR: path.join(dir, "data"),
      TDW_NETWORK_DRIVE_ROOT: drive,
      TIDEWELL_USER_ID: "",  // the gateway's header names the user
      ...env,
    },
    logFile: path.join(dir, "service.log"),
  });
  const port = Number(await waitForFile(portFile, proc));
  return { url: `http://127.0.0.1:${port}`, port, proc };
}

export async function startGateway({ dir, serviceURL, simURL, site }) {
  const portFile = path.join(dir, "gateway-port");
  const certDir = path.join(dir, "cert");
  const args = ["--listen", "127.0.0.1:0", "--port-file", portFile, "--cert-dir", certDir,
    "--service", serviceURL, "--log-file", path.join(dir, "gateway-requests.log")];
  if (simURL) args.push("--sim", simURL);
  if (site) args.push("--site", site);
  const proc = startProcess("tidewell-gateway", paths.gateway, args,
    { logFile: path.join(dir, "gateway.log") });
  const port = Number(await waitForFile(portFile, proc));
  // The certificate is written before the port, so it is there now.
  return {
    port,
    spki: fs.readFileSync(path.join(certDir, "spki.txt"), "utf8").trim(),
    certFile: path.join(certDir, "gateway.crt"),
    aiOrigin: `https://ai.${DOMAIN}:${port}`,
    appOrigin: `https://app.${DOMAIN}:${port}`,
    proc,
  };
}

export function chromiumArgs(gateway) {
  return [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    `--host-resolver-rules=MAP ai.${DOMAIN} 127.0.0.1,MAP app.${DOMAIN} 127.0.0.1`,
    `--ignore-certificate-errors-spki-list=${gateway.spki}`,
  ];
}

export async function launchChromium(gateway, { args = [] } = {}) {
  const require = createRequire(path.join(paths.driverDir, "package.json"));
  const { chromium } = require("playwright-core");
  return chromium.launch({
    executablePath: paths.chromium,
    headless: true,
    args: [...chromiumArgs(gateway), ...args],
    timeout: START_MS,
  });
}

export function gatewayCall(gateway, method, urlPath, body) {
  const ca = fs.readFileSync(gateway.certFile);
  return withTimeout(new Promise((resolve, reject) => {
    const req = https.request({
      host: "127.0.0.1",
      port: gateway.port,
      servername: `ai.${DOMAIN}`,
      method,
      path: urlPath,
      ca,
      headers: {
        Host: `ai.${DOMAIN}:${gateway.port}`,
        ...(body === undefined ? {} : { "Content-Type": "application/json" }),
      },
    }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => { text += chunk; });
      res.on("end", () => {
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on("error", reject);
    req.end(body === undefined ? undefined :
      (typeof body === "string" ? body : JSON.stringify(body)));
  }), START_MS, `${method} ${urlPath}`);
}

export async function startStack({ site, simArgs = [], serviceEnv = {} } = {}) {
  const dir = tempDir();
  const started = [];
  const stop = async () => {
    for (const p of started.reverse()) await p.stop();
  };
  try {
    const sim = await startSim({ dir, args: simArgs });
    started.push(sim.proc);
    const service = await startService({ dir, simURL: sim.url, drive: sim.drive, env: serviceEnv });
    started.push(service.proc);
    const gateway = await startGateway({ dir, serviceURL: service.url, simURL: sim.url, site });
    started.push(gateway.proc);
    return { dir, sim, service, gateway, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

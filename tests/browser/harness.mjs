// The shared start-up of the browser tests: the simulator, the service and
// the gateway (nginx from gateway/run.sh) as child processes on loopback with
// ephemeral ports, Debian's Chromium driven by the pinned playwright-core,
// and tearing it all down. Every wait is bounded; nothing sleeps for a fixed
// time.
//
// Exports:
//   SKIP                      77, the exit status CTest counts as skipped
//   DOMAIN                    "tidewell.test", the gateway's box domain
//   paths                     {root, build, sim, service, gateway, chromium,
//                             driverDir}: LOOMCORE_BUILD_DIR (default
//                             build/normal) and BROWSER_DRIVER_DIR (default
//                             <build>/browser-driver) choose them
//   skipUnlessReady()         exits 77 (with the reason) when chromium, the
//                             driver, nginx or a built program is missing
//   onPath(program)           whether the program is on PATH (or in /usr/sbin,
//                             where Debian puts nginx)
//   tempDir(prefix)           a fresh folder under the system's temp folder
//   startProcess(name, file, args, {env, logFile, exitSignal})
//                             a child whose stdout and stderr go to logFile
//                             (default <tmp>/<name>.log); returns
//                             {name, child, logFile, stop()}. Every child is
//                             sent exitSignal (default SIGKILL) when this
//                             process exits.
//   waitForFile(file, proc, ms)  the file's trimmed text once it is non-empty;
//                             throws when `proc` exits first or `ms` passes
//   startSim({dir, args})     model-host-sim --port 0 --control --drive
//                             <dir>/drive plus `args` (e.g. ["--scenario", F]);
//                             returns {url, drive, proc}
//   startService({dir, simURL, drive, env})
//                             loomcore-dpk with LOOMCORE_PORT=0 and its data in
//                             <dir>/data; returns {url, port, proc}
//   freePort()                a loopback port that was free a moment ago
//   startGateway({dir, serviceURL, simURL, site, state, upstreamTimeout})
//                             gateway/run.sh on a free loopback port (another
//                             one when nginx finds it taken), its state
//                             (certificate, log) in `state`, default
//                             <dir>/gateway; returns {port, spki, certFile,
//                             logFile, state, aiOrigin, appOrigin, proc}
//   chromiumArgs(gateway)     the command line that maps ai.D and app.D to
//                             127.0.0.1 and trusts exactly the gateway's
//                             certificate
//   launchChromium(gateway, {args})  a playwright Browser on /usr/bin/chromium
//   gatewayCall(gateway, method, path, body)
//                             a request to https://ai.D:<port><path> from
//                             Node (not the browser), for the gateway's own
//                             resources and the /_sim/ control API: {status,
//                             headers, text, json}
//   gatewayLog(gateway, until)  the gateway's access log as {entries: [{host,
//                             method, path, origin, user, status, acao}...]},
//                             oldest first, null where a request had none;
//                             with `until`, read again until until(entries)
//                             holds (nginx writes a line just after the
//                             answer)
//   startStack({site, simArgs, serviceEnv})
//                             all three processes in one temporary folder;
//                             returns {dir, sim, service, gateway, stop()}
//   withTimeout(promise, ms, what)  the promise, or a rejection after ms
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import https from "node:https";
import net from "node:net";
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
  gateway: path.join(root, "gateway/run.sh"),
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
  for (const program of ["nginx", "openssl"]) {
    if (!onPath(program)) missing.push(`${program} (scripts/bootstrap.sh installs it)`);
  }
  if (missing.length > 0) {
    console.log(`skipped: missing ${missing.join(", ")}`);
    process.exit(SKIP);
  }
}

export function onPath(program) {
  const dirs = (process.env.PATH || "").split(":").concat(["/usr/sbin", "/sbin"]);
  return dirs.some((d) => d !== "" && fs.existsSync(path.join(d, program)));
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

const children = new Map();  // child -> the signal that ends it at exit
process.on("exit", () => {
  for (const [c, signal] of children) c.kill(signal);
});

export function startProcess(name, file, args, { env = {}, logFile, exitSignal = "SIGKILL" } = {}) {
  logFile ??= path.join(os.tmpdir(), `${name}-${process.pid}.log`);
  const out = fs.openSync(logFile, "a");
  const child = spawn(file, args, {
    env: { ...process.env, ...env },
    stdio: ["ignore", out, out],
  });
  fs.closeSync(out);
  children.set(child, exitSignal);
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

function fileSize(file) {
  try {
    return fs.statSync(file).size;
  } catch {
    return 0;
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

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// nginx cannot report a port it picked: the gateway gets one that was free
// a moment ago, and another when something took it in between.
const GATEWAY_PORT_TRIES = 5;

export async function startGateway({ dir, serviceURL, simURL, site, state, upstreamTimeout }) {
  state ??= path.join(dir, "gateway");
  const pidFile = path.join(state, "nginx.pid");
  const logFile = path.join(dir, "gateway.log");
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const args = ["--state", state, "--listen", `127.0.0.1:${port}`, "--service", serviceURL];
    if (simURL) args.push("--sim", simURL);
    if (site) args.push("--site", site);
    if (upstreamTimeout) args.push("--upstream-timeout", String(upstreamTimeout));
    fs.rmSync(pidFile, { force: true });
    const logStart = fileSize(logFile);
    // SIGTERM: nginx's master then stops its workers, which a SIGKILL of
    // the master would leave holding the port.
    const proc = startProcess("gateway", paths.gateway, args, { logFile, exitSignal: "SIGTERM" });
    try {
      // nginx writes its pid once it listens; run.sh made the certificate
      // before it started nginx.
      await waitForFile(pidFile, proc);
    } catch (e) {
      const said = fs.readFileSync(logFile, "utf8").slice(logStart);
      if (attempt < GATEWAY_PORT_TRIES && /Address already in use/.test(said)) continue;
      throw e;
    }
    return {
      port,
      spki: fs.readFileSync(path.join(state, "spki.txt"), "utf8").trim(),
      certFile: path.join(state, "gateway.crt"),
      logFile: path.join(state, "requests.log"),
      state,
      aiOrigin: `https://ai.${DOMAIN}:${port}`,
      appOrigin: `https://app.${DOMAIN}:${port}`,
      proc,
    };
  }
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

function readGatewayLog(gateway) {
  let text = "";
  try {
    text = fs.readFileSync(gateway.logFile, "utf8");
  } catch {
    // nothing logged yet
  }
  // nginx writes "" for a variable without a value.
  const orNull = (v) => (v === "" ? null : v);
  return text.split("\n").filter((line) => line !== "").map((line) => {
    const e = JSON.parse(line);
    return { ...e, origin: orNull(e.origin), user: orNull(e.user), acao: orNull(e.acao) };
  });
}

export async function gatewayLog(gateway, until) {
  const deadline = Date.now() + START_MS;
  for (;;) {
    const entries = readGatewayLog(gateway);
    if (!until || until(entries)) return { entries };
    if (Date.now() > deadline) {
      throw new Error(`the gateway's log did not show what was awaited within ${START_MS} ms:\n` +
        entries.slice(-20).map((e) => JSON.stringify(e)).join("\n"));
    }
    // The line is written just after the answer went out; nothing
    // announces it.
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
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

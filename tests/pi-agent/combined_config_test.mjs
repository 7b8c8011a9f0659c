// The real coding agent pi with the store page's one configuration for
// several devices: two devices deployed through the service against the
// simulator, each record's handed-out entry combined as the page combines
// them (web/store/providers.js), written to a home of its own as
// ~/.pi/agent/models.json; pi lists a model under each provider id and
// answers a prompt through each, and the simulator saw each device's model
// API asked. Every wait is bounded. Exit status: 0 passed, 1 failed, 77
// skipped (no built programs or no installed pi).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";

import { paths, startService, startSim, tempDir } from "../browser/harness.mjs";
import { ALICE, DEVICES, storeScenario } from "../browser/store_scenario.mjs";
import { combinedConfig } from "../../web/store/providers.js";

const SKIP = 77;
const LIMIT_MS = 60000; // a deployment of the scenario's few files, or one pi run
const piDir = path.resolve(process.env.PI_AGENT_INSTALL_DIR || path.join(paths.build, "pi-agent"));
const piScript = path.join(paths.root, "scripts", "pi-agent.sh");
const serials = [DEVICES.road, DEVICES.failing];

for (const p of [paths.sim, paths.service, path.join(piDir, "node_modules/.bin/pi")]) {
  if (!fs.existsSync(p)) {
    console.log(`skipped: missing ${p}`);
    process.exit(SKIP);
  }
}

const run = promisify(execFile);
// pi-agent.sh with `args`; its output, standard error too (where pi writes
// its model list). A non-zero exit rejects.
async function pi(...args) {
  const { stdout, stderr } = await run("bash", [piScript, ...args], {
    env: { ...process.env, PI_AGENT_INSTALL_DIR: piDir },
    timeout: LIMIT_MS,
  });
  return stdout + stderr;
}

const dir = tempDir("pi-combined-");
let sim;
let service;
let failed = false;
try {
  const scenario = path.join(dir, "scenario.json");
  fs.writeFileSync(scenario, JSON.stringify(storeScenario(paths.root)));
  sim = await startSim({ dir, args: ["--scenario", scenario] });
  service = await startService({
    dir,
    simURL: sim.url,
    drive: sim.drive,
    env: { LOOMCORE_POLL_MS: "20" },
  });
  const api = async (method, urlPath, body) => {
    const reply = await fetch(service.url + urlPath, {
      method,
      headers: { "X-TW-User-ID": ALICE, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: reply.status, json: await reply.json() };
  };

  const posted = await api("POST", "/api/v1/deployments", { serialNumbers: serials });
  assert.equal(posted.status, 202, JSON.stringify(posted.json));
  const deadline = Date.now() + LIMIT_MS;
  let ready;
  for (;;) {
    const list = (await api("GET", "/api/v1/deployments")).json;
    ready = list.filter((r) => r.status === "succeeded");
    if (ready.length === serials.length) break;
    assert.ok(!list.some((r) => r.status === "failed"), JSON.stringify(list));
    assert.ok(Date.now() < deadline, "the deployments did not succeed in time");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }

  const entries = [];
  for (const r of ready) {
    const handed = await api("GET", `/api/v1/deployments/${r.id}/pi-agent-config`);
    assert.equal(handed.status, 200);
    entries.push({ serialNumber: r.serialNumber, config: handed.json.config });
  }
  const home = path.join(dir, "home");
  fs.mkdirSync(path.join(home, ".pi", "agent"), { recursive: true });
  fs.writeFileSync(
    path.join(home, ".pi", "agent", "models.json"),
    JSON.stringify(combinedConfig(entries), null, 2),
  );

  const providers = serials.map((s) => `pellix-3-8-brisknova-loomcore-${s}`);
  const listed = await pi("list", home);
  for (const id of providers) {
    assert.match(listed, new RegExp(`${id}\\s+Pellix3\\.8-Brisknova`), listed);
  }

  for (const id of providers) {
    const answer = await pi("run", home, id, "Pellix3.8-Brisknova", "Reply with OK.");
    assert.match(answer, /OK/, `${id}: ${answer}`);
  }
  const asked = await (await fetch(`${sim.url}/_sim/requests?endpoint=v1/chat/completions`)).json();
  const streamed = asked.requests.filter((q) => q.body && q.body.stream);
  const devices = new Set(streamed.map((q) => q.device));
  assert.deepEqual([...devices].sort(), [...serials].sort(), "pi asked each device's model API");
  console.log("pi used each provider of the combined configuration");
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  if (service) await service.proc.stop();
  if (sim) await sim.proc.stop();
  if (failed) console.error(`logs in ${dir}`);
  else fs.rmSync(dir, { recursive: true, force: true });
}
process.exitCode = failed ? 1 : 0;

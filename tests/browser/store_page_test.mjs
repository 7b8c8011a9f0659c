// The model store page (web/store) in Chromium through the gateway, against
// the service and the simulator, every action taken by clicks: deploying to
// two devices through the confirmation to ready models and their agent
// configurations, a cancel mid-upload and a retry that sends only what the
// device lacks, an injected upload failure told in words with the service's
// text behind a toggle, the English texts and the folded log, the record
// actions, a held redeploy with its warning, stall note and queued card, the
// device list's states, the fault panel, the language switch, a second user
// who sees none of the first one's records, the browser's preflights as the
// gateway logged them, and last the page once the service is down. The
// checks share one simulator and service and run one after another
// (store_page_flows.mjs, store_page_signals.mjs).
//
// With --screenshot-dir DIR, also writes store-choose.png (the deploy dialog),
// store-transferring.png (a card mid-upload), store-ready.png (ready cards
// with the agent configurations), store-failed.png (a failure in words),
// store-stalled.png (a held run and a queued one) and store-down.png (the
// service down) there.
// Exit status: 0 passed, 1 failed, 77 skipped.
import fs from "node:fs";
import path from "node:path";
import { parseArgs } from "node:util";

import {
  DOMAIN,
  gatewayLog,
  launchChromium,
  paths,
  skipUnlessReady,
  startStack,
  tempDir,
  withTimeout,
} from "./harness.mjs";
import * as flows from "./store_page_flows.mjs";
import * as signals from "./store_page_signals.mjs";
import { storeScenario } from "./store_scenario.mjs";

skipUnlessReady();

const { values: options } = parseArgs({ options: { "screenshot-dir": { type: "string" } } });
const shotDir = options["screenshot-dir"] ? path.resolve(options["screenshot-dir"]) : "";

const ROADS = { ...flows, ...signals };
const CHECKS = [
  "wholeRoad",
  "cancelAndRetry",
  "failureInWords",
  "englishTexts",
  "itemActions",
  "stallAndRedeploy",
  "unreachableDevice",
  "faultPanel",
  "languageSwitch",
  "secondUser",
  "preflights",
  "serviceDown", // stops the service: last
];

const scenarioDir = tempDir("store-page-scenario-");
const scenario = path.join(scenarioDir, "scenario.json");
fs.writeFileSync(scenario, JSON.stringify(storeScenario(paths.root)));

let stack;
let browser;
let failed = 0;
try {
  stack = await startStack({
    site: path.join(paths.root, "web", "store"),
    simArgs: ["--scenario", scenario],
    // The watch of ready models at a quick pace, so that a device taken away
    // shows as such within the waits.
    serviceEnv: { LOOMCORE_POLL_MS: "20", LOOMCORE_WATCH_MS: "50" },
  });
  const { gateway } = stack;
  browser = await launchChromium(gateway);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], {
    origin: gateway.aiOrigin,
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(`${gateway.aiOrigin}/`, { timeout: flows.LIMIT_MS });

  const env = {
    sim: stack.sim.url,
    domain: DOMAIN,
    pageOrigin: gateway.aiOrigin,
    gatewayLog: () => gatewayLog(gateway),
    stopService: () => stack.service.proc.stop(),
  };
  const shots = {
    take: async (name) => {
      if (!shotDir) return;
      const file = path.join(shotDir, `${name}.png`);
      await page.screenshot({ path: file });
      console.log(`wrote ${file}`);
    },
  };
  for (const name of CHECKS) {
    try {
      await ROADS[name](page, env, shots);
      console.log(`ok   ${name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}: ${e.stack || e}`);
      // A failed road leaves the page anywhere; the next check starts afresh.
      await page.goto(`${gateway.aiOrigin}/`, { timeout: flows.LIMIT_MS }).catch(() => {});
    }
  }
  if (errors.length) {
    failed++;
    console.log(`FAIL the page threw: ${errors.join("; ")}`);
  }
  const passed = CHECKS.length - Math.min(failed, CHECKS.length);
  console.log(`store page: ${passed} passed, ${failed} failed`);
} catch (e) {
  failed++;
  console.error(e);
} finally {
  if (browser) await withTimeout(browser.close(), 30000, "closing chromium").catch(() => {});
  if (stack) await stack.stop();
  fs.rmSync(scenarioDir, { recursive: true, force: true });
  if (stack && failed) console.error(`logs in ${stack.dir}`);
  if (stack && !failed) fs.rmSync(stack.dir, { recursive: true, force: true });
}
process.exitCode = failed ? 1 : 0;

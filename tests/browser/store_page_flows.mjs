// The store page's browser checks, each a road a person takes through the
// page's own controls: deploy to two devices through the confirmation, a
// cancel mid-upload and a retry that reuses the files, the record actions,
// the fault panel, the language switch, a second user, and the preflights
// the browser sent; also the helpers that the roads of
// store_page_signals.mjs share. Each check takes a page that shows the store
// as Alice and the addresses of the simulator's control API and the gateway;
// every wait has a limit. Run one after another on one thread (they share
// the simulator and the service).

import assert from "node:assert/strict";

import {
  ALICE,
  BOB,
  CANCEL_MISSING,
  DEVICES,
  OTHER_SERVICE,
  UPLOAD_CRAWL,
} from "./store_scenario.mjs";

export const LIMIT_MS = 20000; // any one wait

// The simulator's control API, called from the test (never from the page
// under test, which does its own actions by clicks).
export async function control(env, method, path, body) {
  const reply = await fetch(env.sim + path, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await reply.text();
  assert.ok(reply.ok, `${method} ${path}: ${reply.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// Polls `probe` until it answers something truthy; fails after the limit.
export async function until(what, probe, limit = LIMIT_MS) {
  const deadline = Date.now() + limit;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Waits for the element to reach `state` ("visible" unless told).
export function seen(locator, state = "visible") {
  return locator.waitFor({ state, timeout: LIMIT_MS });
}

// The service's records as the page's user sees them (for checks only).
export function records(page) {
  return page.evaluate(async () => {
    const origin = location.origin.replace("://ai.", "://app.");
    const r = await fetch(origin + "/api/v1/deployments", { credentials: "include" });
    return r.json();
  });
}

export const card = (page, serial) => page.locator(`article.card[data-serial="${serial}"]`);

export async function cardStatus(page, serial, status) {
  await seen(page.locator(`article.card.status-${status}[data-serial="${serial}"]`));
}

// Scrolls the deployments to the top of the window, for a picture.
export async function showRecords(page) {
  await page.locator("#records-title").evaluate((el) => el.scrollIntoView({ block: "start" }));
}

export const deviceCard = (page, serial) => page.locator(`article.device[data-serial="${serial}"]`);

// The deployment state a device card shows.
export function deviceState(page, serial) {
  return deviceCard(page, serial).locator("[data-field=deployment]");
}

// Whether the element lies within the window as it is scrolled now.
export function inView(page, selector) {
  return page.locator(selector).evaluate((el) => {
    const box = el.getBoundingClientRect();
    return box.top >= 0 && box.bottom <= window.innerHeight;
  });
}

// Opens the deploy dialog and ticks `serials`; `ticked(dialog)` looks at it
// before the submit.
export async function deploy(page, serials, { screenshot, ticked } = {}) {
  await page.locator("#open-deploy:enabled").click();
  const dialog = page.locator("#deploy-dialog");
  await seen(dialog);
  for (const s of serials) await dialog.locator(`input[value="${s}"]`).check();
  if (ticked) await ticked(dialog);
  if (screenshot) await screenshot();
  await dialog.locator("#deploy-submit").click();
}

export async function wholeRoad(page, env, shots) {
  await seen(page.locator("article.device").first());
  // The offline device cannot be chosen; the service says why.
  await page.locator("#open-deploy:enabled").click();
  const offline = page.locator(`#device-choices input[value="${DEVICES.offline}"]`);
  assert.equal(await offline.isDisabled(), true);
  await page.locator("#deploy-cancel").click();

  await deploy(page, [DEVICES.road, DEVICES.busy], {
    screenshot: () => shots.take("store-choose"),
  });
  const confirm = page.locator("#confirm-dialog");
  await seen(confirm);
  const listed = await confirm.locator("#confirm-services li").allTextContents();
  assert.deepEqual(listed, [OTHER_SERVICE]);
  await confirm.locator("#confirm-stop").click();
  await seen(page.locator("#deploy-dialog"), "hidden");

  for (const serial of [DEVICES.road, DEVICES.busy]) await cardStatus(page, serial, "succeeded");
  const list = await records(page);
  for (const serial of [DEVICES.road, DEVICES.busy]) {
    const r = list.find((x) => x.serialNumber === serial);
    const c = card(page, serial);
    assert.equal(await c.locator("[data-field=progress]").textContent(), "100%");
    const pre = c.locator("pre.config");
    await seen(pre);
    const config = JSON.parse(await pre.textContent());
    const provider = Object.values(config.providers)[0];
    assert.equal(provider.baseUrl, r.apiUrl);
    assert.equal(provider.models[0].contextWindow, 262144);
    // The device list follows the record.
    await seen(deviceState(page, serial).filter({ hasText: /^已就绪$/ }));
    // Beside it, both ready devices in one document, each under its own id.
    const all = JSON.parse(await c.locator("pre.combined").textContent());
    assert.deepEqual(Object.keys(all.providers), [
      "pellix-3-8-brisknova-loomcore-THOR-T5K-0001",
      "pellix-3-8-brisknova-loomcore-THOR-T5K-0002",
    ]);
    assert.equal(all.providers[`pellix-3-8-brisknova-loomcore-${serial}`].baseUrl, r.apiUrl);
  }
  // The other app's service was stopped, as confirmed.
  const stops = await control(env, "GET", "/_sim/requests?endpoint=process/stop");
  assert.ok(
    stops.requests.some(
      (q) => q.device === DEVICES.busy && JSON.stringify(q.body).includes(OTHER_SERVICE),
    ),
  );
  const copy = card(page, DEVICES.road).locator("pre.config + p button.copy");
  await copy.click();
  await seen(card(page, DEVICES.road).locator(".copy-status", { hasText: "已复制" }));
  await showRecords(page);
  await shots.take("store-ready");
}

export async function cancelAndRetry(page, env, shots) {
  // Uploads to the device crawl, so that the cancel lands mid-file.
  await control(env, "POST", "/_sim/faults", {
    endpoint: "artifacts/upload",
    kind: "throttle",
    bytesPerSecond: UPLOAD_CRAWL,
    user: ALICE,
    device: DEVICES.cancel,
  });
  await page.evaluate(() => window.scrollTo(0, 0));
  await deploy(page, [DEVICES.cancel]);
  const c = card(page, DEVICES.cancel);
  // Mid-upload: the file's own figures, once the service has timed some.
  await seen(c.locator("[data-field=stage]", { hasText: "传输" }));
  await seen(c.locator("dd[data-field=currentFile]", { hasText: "tokenizer.json" }));
  await seen(c.locator("dd[data-field=bytes]", { hasText: /^文件 [1-9].* \/ 19\.1 MiB$/ }));
  // A moving upload shows its speed and the step's time left; the device
  // list says how far it is, and the records are in view without a scroll.
  await seen(c.locator("dd[data-field=speed]", { hasText: /\/秒$/ }));
  await seen(c.locator("dt[data-t=timeLeft]", { hasText: "本步剩余时间" }));
  await seen(deviceState(page, DEVICES.cancel).filter({ hasText: /^部署中 \d+%$/ }));
  assert.equal(await inView(page, "#records-title"), true, "records in view while one runs");
  await shots.take("store-transferring");

  await c.locator("button[data-action=cancel]").click();
  await cardStatus(page, DEVICES.cancel, "canceled");
  // A canceled card says nothing of speed or time left.
  assert.equal(await c.locator("dd[data-field=speed]").isVisible(), false);
  assert.equal(await c.locator("dd[data-field=timeLeft]").isVisible(), false);
  await control(env, "DELETE", "/_sim/faults?endpoint=artifacts/upload");
  const before = await control(env, "GET", "/_sim/requests?endpoint=artifacts/upload");
  const stored = before.requests
    .filter((q) => q.device === DEVICES.cancel && q.status === 200)
    .map((q) => q.upload.fileName);
  assert.deepEqual(stored, CANCEL_MISSING.slice(0, 2));

  await c.locator("button[data-action=retry]").click();
  await cardStatus(page, DEVICES.cancel, "succeeded");
  const after = await control(
    env,
    "GET",
    `/_sim/requests?endpoint=artifacts/upload&since=${encodeURIComponent(before.now)}`,
  );
  const sent = after.requests
    .filter((q) => q.device === DEVICES.cancel)
    .map((q) => q.upload.fileName);
  assert.deepEqual(sent, CANCEL_MISSING.slice(2), "the retry uploads only what the device lacks");
}

export async function secondUser(page) {
  const alice = (await records(page)).map((r) => r.id);
  assert.ok(alice.length >= 3);
  await page.locator("#user-select").selectOption(BOB);
  await seen(page.locator(`article.device[data-serial="${DEVICES.bob}"]`));
  await seen(page.locator("#no-records"));
  assert.equal(await page.locator("article.card").count(), 0);
  assert.equal(await page.locator("article.device").count(), 1);
  assert.deepEqual(await records(page), []);
  await page.locator("#user-select").selectOption(ALICE);
  await until(
    "Alice's cards again",
    async () => (await page.locator("article.card").count()) === alice.length,
  );
}

export async function languageSwitch(page) {
  assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
  await page.locator("#language").click();
  assert.equal(await page.locator("html").getAttribute("lang"), "en");
  assert.equal(await page.locator("#devices-title").textContent(), "Devices");
  // The service's fixed texts in English, the original in the tooltip.
  const message = card(page, DEVICES.road).locator("[data-field=message]");
  assert.equal(await message.textContent(), "Model ready");
  assert.equal(await message.getAttribute("title"), "模型已就绪");
  await page.reload();
  await seen(page.locator("#devices-title", { hasText: "Devices" }));
  assert.equal(await page.locator("html").getAttribute("lang"), "en");
  await page.locator("#language").click();
  assert.equal(await page.locator("#devices-title").textContent(), "算力舱");
}

export async function preflights(page, env) {
  const log = await env.gatewayLog();
  const options = log.entries.filter((e) => e.method === "OPTIONS");
  const deployPreflight = options.find((e) => e.path === "/api/v1/deployments");
  assert.ok(deployPreflight, "the POST of a deployment was preflighted");
  for (const e of options) {
    assert.equal(e.host.split(":")[0], `app.${env.domain}`);
    assert.equal(e.status, 204);
    assert.equal(e.acao, env.pageOrigin);
  }
}

export async function itemActions(page) {
  // Stop and start a ready model; its configuration stays on show.
  // Stop asks first, naming the device; going back leaves the model running.
  const ready = card(page, DEVICES.road);
  const ask = page.locator("#ask-dialog");
  await ready.locator("button[data-action=stop]").click();
  await seen(ask.locator("#ask-question", { hasText: "「Thor T5000 #1」" }));
  await page.locator("#ask-back").click();
  await seen(ask, "hidden");
  const road = (await records(page)).find((r) => r.serialNumber === DEVICES.road);
  assert.equal(road.status, "succeeded");
  await ready.locator("button[data-action=stop]").click();
  await page.locator("#ask-yes").click();
  await cardStatus(page, DEVICES.road, "stopped");
  await seen(ready.locator("pre.config"));
  await ready.locator("button[data-action=start]").click();
  await cardStatus(page, DEVICES.road, "succeeded");

  // A rename the service refuses shows its text; one it takes shows at once.
  const failed = card(page, DEVICES.failing);
  await failed.locator("button[data-action=rename]").click();
  await failed.locator("form.rename input").fill("   ");
  await failed.locator("form.rename button[type=submit]").click();
  await seen(failed.locator("[data-field=failure]", { hasText: "设备名称长度必须为 1 到 80 字" }));
  await failed.locator("form.rename input").fill("  实验台  ");
  await failed.locator("form.rename button[type=submit]").click();
  await seen(failed.locator("h3", { hasText: /^实验台$/ }));
  // The device list takes the record's new name.
  await seen(deviceCard(page, DEVICES.failing).locator("h3", { hasText: /^实验台$/ }));

  // Delete asks first; going back keeps the record.
  await failed.locator("button[data-action=delete]").click();
  await seen(page.locator("#ask-dialog"));
  await page.locator("#ask-back").click();
  assert.equal(await failed.count(), 1);
  await failed.locator("button[data-action=delete]").click();
  await page.locator("#ask-yes").click();
  await seen(failed, "detached");
  assert.ok(!(await records(page)).some((r) => r.serialNumber === DEVICES.failing));
  // The device list follows at once: no model there, the platform's name.
  await seen(deviceCard(page, DEVICES.failing).locator("h3", { hasText: /^Thor T5000 #4$/ }));
  await seen(deviceState(page, DEVICES.failing), "detached");
}

export async function faultPanel(page, env) {
  const panel = page.locator("#fault-panel details");
  await panel.locator("summary").click();
  // Image loads held, then released: the simulator lists the hold, then none.
  await panel.locator("button[data-fault=holdImageLoad]").click();
  await seen(panel.locator("li", { hasText: "request images/load" }));
  assert.equal((await control(env, "GET", "/_sim/holds")).holds.length, 1);
  await panel.locator("button[data-fault=releaseHolds]").click();
  await seen(panel.locator("li", { hasText: "request images/load" }), "detached");
  assert.equal((await control(env, "GET", "/_sim/holds")).holds.length, 0);
  // A device taken offline and back, as the device list shows it.
  await panel.locator("#fault-device").selectOption(DEVICES.failing);
  const badge = page.locator(`article.device[data-serial="${DEVICES.failing}"] .badge`).first();
  await panel.locator("button[data-fault=takeOffline]").click();
  await seen(badge.filter({ hasText: "离线" }));
  await panel.locator("button[data-fault=takeOnline]").click();
  await seen(badge.filter({ hasText: "在线" }));
  await panel.locator("summary").click();
}

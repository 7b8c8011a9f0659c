// The store page's browser checks of what it tells a person besides the
// figures: a failure in words with its next step and the raw text behind a
// toggle, a refusal that takes the failure's place, the service's texts in
// English with the originals in tooltips and the log folded by step, the
// stall note of a held run beside the queued card that waits for it, the
// redeploy warning, the device cards that follow the records, and the page
// when the service is down. Same rules as store_page_flows.mjs: clicks only
// on the page, every wait bounded, one check after another.

import assert from "node:assert/strict";

import {
  card,
  cardStatus,
  control,
  deploy,
  deviceState,
  inView,
  LIMIT_MS,
  records,
  seen,
  until,
} from "./store_page_flows.mjs";
import { ALICE, BOB, DEVICES } from "./store_scenario.mjs";

const failureText = (c) => c.locator(".failure [data-field=failure]");

export async function failureInWords(page, env, shots) {
  const panel = page.locator("#fault-panel details");
  await panel.locator("summary").click();
  await panel.locator("button[data-fault=failUpload]").click();
  await seen(panel.locator("li", { hasText: "artifacts/upload status" }));
  await panel.locator("summary").click();
  await deploy(page, [DEVICES.failing]);
  await cardStatus(page, DEVICES.failing, "failed");
  const r = (await records(page)).find((x) => x.serialNumber === DEVICES.failing);
  assert.match(r.error, /^model upload config\.json: Host 500 .*disk full/);

  // One sentence with the step and the device, what to do, and the
  // service's text only behind the toggle.
  const c = card(page, DEVICES.failing);
  const box = c.locator(".failure");
  await seen(failureText(c).filter({ hasText: /^复制模型文件到 Thor T5000 #4 时失败$/ }));
  assert.equal(
    await box.locator("[data-field=nextStep]").textContent(),
    "可以重试：设备上已有的文件会保留，只补传缺少的部分。",
  );
  const raw = box.locator("[data-field=error]");
  assert.equal(await raw.isVisible(), false);
  await box.locator("summary", { hasText: "详情" }).click();
  await seen(raw);
  assert.equal(await raw.textContent(), r.error);
  await shots.take("store-failed");

  // With the device off, a retry is refused: the refusal takes the place of
  // the failure, and the next step is to check the device.
  await control(env, "POST", `/_sim/devices/${DEVICES.failing}/online`, {
    user: ALICE,
    online: false,
  });
  await c.locator("button[data-action=retry]").click();
  await seen(
    failureText(c).filter({ hasText: /^「Thor T5000 #4」重试未成功：所选算力舱离线或网络地址无效$/ }),
  );
  assert.equal(
    await box.locator("[data-field=nextStep]").textContent(),
    "请确认 Thor T5000 #4 已开机并已联网，然后重试；设备上已有的文件会保留。",
  );
  assert.equal(await c.locator(".alert:visible").count(), 1, "one failure box on the card");
  await control(env, "POST", `/_sim/devices/${DEVICES.failing}/online`, {
    user: ALICE,
    online: true,
  });
}

export async function englishTexts(page) {
  await page.locator("#language").click();
  const c = card(page, DEVICES.failing);
  // A device reason of the service, translated in the refusal's sentence.
  await seen(
    failureText(c).filter({
      hasText:
        'Retry on "Thor T5000 #4" did not go through: ' +
        "The chosen device is offline or has no valid network address",
    }),
  );
  const message = c.locator("[data-field=message]");
  assert.equal(await message.textContent(), "Deployment failed");
  assert.equal(await message.getAttribute("title"), "部署失败");

  // The log: per-file lines folded under their step, translated, with the
  // originals in tooltips; a text the page does not know stays as it came.
  await c.locator("details.log-box > summary").click();
  const step = c.locator("ol.log > li", { hasText: "Copying the verified model files" });
  const fold = step.locator("details.fold");
  await seen(fold.locator("summary", { hasText: /^\d+ detail lines$/ }));
  await fold.locator("summary").click();
  const fileLine = fold.locator("li span", {
    hasText: /^Copying model file \d+\/123: config\.json$/,
  });
  await seen(fileLine);
  assert.match(await fileLine.getAttribute("title"), /^传输模型文件 \d+\/123：config\.json$/);
  await seen(c.locator("ol.log > li span", { hasText: /^model upload config\.json: Host 500/ }));

  await c.locator("button.copy-log").click();
  await seen(c.locator(".log-tools .copy-status", { hasText: "Copied" }));
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(copied, /Z Copying model file \d+\/123: config\.json\n/);
  await c.locator("details.log-box > summary").click();
  await page.locator("#language").click();
  await seen(page.locator("#devices-title", { hasText: "算力舱" }));
}

// Two ready devices deployed again while the first run is held at the cache
// restore: the warning when they are ticked, the stall note of the held run
// on the page's own clock (this road opens the page with a stall threshold
// of one second), the queued card naming the device it waits for, and the
// device list's state.
export async function stallAndRedeploy(page, env, shots) {
  await page.goto(`${env.pageOrigin}/?stallSeconds=1`, { timeout: LIMIT_MS });
  await control(env, "POST", "/_sim/holds", {
    at: "request",
    endpoint: "cache/restore",
    user: ALICE,
  });
  await deploy(page, [DEVICES.road, DEVICES.busy], {
    ticked: async (dialog) => {
      const warning = dialog.locator("#redeploy-warning");
      await seen(warning);
      assert.equal(
        await warning.textContent(),
        "Thor T5000 #1 上的模型已就绪：再次部署会先停止它，再重新部署\n" +
          "Thor T5000 #2 上的模型已就绪：再次部署会先停止它，再重新部署",
      );
    },
  });
  await seen(page.locator("#deploy-dialog"), "hidden");

  const held = await until("one run held and one queued", async () => {
    const list = await records(page);
    const running = list.find((r) => r.status === "deploying");
    const queued = list.find((r) => r.status === "queued");
    return running && queued ? [running, queued] : null;
  });
  const [running, queued] = held;
  const runningCard = card(page, running.serialNumber);
  await seen(runningCard.locator("[data-field=note]", { hasText: /^\d+ 秒无进展$/ }));
  assert.equal(await runningCard.locator("dd[data-field=speed]").isVisible(), false);
  await seen(
    card(page, queued.serialNumber).locator("[data-field=note]", {
      hasText: `在 ${running.deviceName} 之后部署（一次部署一台）`,
    }),
  );
  await seen(deviceState(page, running.serialNumber).filter({ hasText: /^部署中 \d+%$/ }));
  await seen(deviceState(page, queued.serialNumber).filter({ hasText: /^排队中$/ }));
  assert.equal(await inView(page, "#records-title"), true, "records in view while one runs");
  await shots.take("store-stalled");

  await control(env, "DELETE", "/_sim/holds");
  for (const r of held) await cardStatus(page, r.serialNumber, "succeeded");
  assert.equal(await runningCard.locator("[data-field=note]").isVisible(), false);
  await page.goto(`${env.pageOrigin}/`, { timeout: LIMIT_MS });
}

// A ready model whose device goes away reads "不可访问" in the device list,
// and "已就绪" again once it is back.
export async function unreachableDevice(page, env) {
  const online = (value) =>
    control(env, "POST", `/_sim/devices/${DEVICES.road}/online`, { user: ALICE, online: value });
  await online(false);
  await seen(deviceState(page, DEVICES.road).filter({ hasText: /^不可访问$/ }));
  await online(true);
  await seen(deviceState(page, DEVICES.road).filter({ hasText: /^已就绪$/ }));
}

// The service stops: the page keeps its cards and says so; a switch to
// another user then shows none of the first user's devices or records, and
// says that nothing could be loaded. Last of all: the service stays down.
export async function serviceDown(page, env, shots) {
  const cards = await page.locator("article.card").count();
  assert.ok(cards > 0);
  await env.stopService();
  await seen(page.locator("#records-error"));
  assert.equal(await page.locator("article.card").count(), cards);

  await page.locator("#user-select").selectOption(BOB);
  await seen(page.locator("#devices [data-field=devicesUnavailable]", { hasText: "未能读取任何算力舱" }));
  assert.equal(await page.locator("article.device").count(), 0);
  assert.equal(await page.locator("article.card").count(), 0);
  await seen(page.locator("#no-records", { hasText: "未能读取任何部署记录" }));
  await shots.take("store-down");
}

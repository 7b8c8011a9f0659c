// The road a browser takes to the service: Chromium opens a page at
// https://ai.D through the gateway, posts JSON across origins to
// https://app.D (which makes it send a preflight), and gets the service's
// own answer; the gateway's log shows the preflight answered 204 with the
// page's origin allowed. Signing in as another user then changes who the
// next call goes as. Exit status: 0 passed, 1 failed, 77 skipped.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { gatewayLog, launchChromium, skipUnlessReady, startStack, tempDir, withTimeout }
  from "./harness.mjs";

skipUnlessReady();

const site = tempDir("gateway-smoke-site-");
fs.writeFileSync(path.join(site, "index.html"),
  "<!doctype html><html><head><title>gateway smoke</title></head><body>store</body></html>\n");

let stack;
let browser;
try {
  stack = await startStack({ site });
  const { gateway } = stack;
  browser = await launchChromium(gateway);
  const page = await browser.newPage();
  const opened = await page.goto(`${gateway.aiOrigin}/`, { timeout: 30000 });
  assert.equal(opened.status(), 200);
  assert.equal(await page.title(), "gateway smoke");

  const logged = (await gatewayLog(gateway)).entries.length;
  const answer = await withTimeout(page.evaluate(async (url) => {
    const r = await fetch(url, {
      credentials: "include",
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: "{}",
    });
    return { status: r.status, type: r.headers.get("content-type"), text: await r.text() };
  }, `${gateway.appOrigin}/api/v1/deployments`), 30000, "the cross-origin POST");
  // The service refuses an empty deployment request with its own JSON error.
  assert.equal(answer.status, 400, answer.text);
  assert.match(answer.type, /^application\/json/);
  assert.equal(typeof JSON.parse(answer.text).error, "string", answer.text);

  const deployCalls = (entries) => entries.slice(logged)
    .filter((e) => e.host === "app.tidewell.test" && e.path === "/api/v1/deployments");
  const log = (await gatewayLog(gateway, (e) => deployCalls(e).length >= 2)).entries;
  const onPath = deployCalls(log);
  const preflight = onPath.find((e) => e.method === "OPTIONS");
  assert.ok(preflight, `no preflight in ${JSON.stringify(log)}`);
  assert.equal(preflight.status, 204);
  assert.equal(preflight.acao, gateway.aiOrigin);
  assert.equal(preflight.user, null);
  const post = onPath.find((e) => e.method === "POST");
  assert.ok(post, `no POST in ${JSON.stringify(log)}`);
  assert.equal(post.user, "u-alice");
  assert.equal(post.origin, gateway.aiOrigin);
  assert.equal(post.acao, gateway.aiOrigin);
  assert.equal(post.status, 400);

  // Signing in on the page's origin sets the cookie for the whole domain;
  // the next cross-origin call goes as the new user.
  const signedIn = await page.evaluate(async () => {
    const r = await fetch("/_gateway/signin", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ user: "u-bob" }),
    });
    return r.json();
  });
  assert.deepEqual(signedIn, { current: "u-bob" });
  const listed = await page.evaluate(async (url) => {
    const r = await fetch(url, { credentials: "include" });
    return r.status;
  }, `${gateway.appOrigin}/api/v1/deployments`);
  assert.equal(listed, 200);
  const isGet = (e) => e.method === "GET" && e.path === "/api/v1/deployments";
  const after = (await gatewayLog(gateway, (e) => e.some(isGet))).entries;
  const get = after.find(isGet);
  assert.equal(get?.user, "u-bob", JSON.stringify(after));
  console.log("gateway smoke: 1 passed, 0 failed");
} catch (e) {
  console.error(e);
  if (stack) console.error(`logs in ${stack.dir}`);
  process.exitCode = 1;
} finally {
  if (browser) await withTimeout(browser.close(), 30000, "closing chromium").catch(() => {});
  if (stack) await stack.stop();
  fs.rmSync(site, { recursive: true, force: true });
  if (stack && process.exitCode !== 1) fs.rmSync(stack.dir, { recursive: true, force: true });
}

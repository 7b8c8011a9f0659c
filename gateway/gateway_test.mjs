// The gateway (nginx from gateway/run.sh) over real TLS on loopback, in front
// of a fake service that records what reached it and answers with the
// cross-origin headers the service gives the store page's origin; driven
// from Node trusting only the gateway's certificate and naming ai.D, app.D
// and other.D by SNI and Host. Exit status: 0 passed, 1 failed, 77 skipped.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { after, before, test } from "node:test";

import { DOMAIN, SKIP, freePort, gatewayLog, onPath, startGateway, tempDir, withTimeout }
  from "../tests/browser/harness.mjs";

const LIMIT_MS = 30000;

for (const program of ["nginx", "openssl"]) {
  if (!onPath(program)) {
    console.log(`skipped: no ${program} (scripts/bootstrap.sh installs it)`);
    process.exit(SKIP);
  }
}

// What the fake service received, newest last.
const seen = [];
let releaseSlow;
const slowReleased = new Promise((resolve) => { releaseSlow = resolve; });

const fake = http.createServer((req, res) => {
  let body = "";
  req.setEncoding("utf8");
  req.on("data", (chunk) => { body += chunk; });
  req.on("end", async () => {
    const userIDs = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      if (req.rawHeaders[i].toLowerCase() === "x-tw-user-id") userIDs.push(req.rawHeaders[i + 1]);
    }
    seen.push({ method: req.method, target: req.url, host: req.headers.host, body, userIDs });
    // The service's rule, in short: an https origin on ai.D is echoed.
    const origin = req.headers.origin;
    if (origin && new URL(origin).hostname === `ai.${DOMAIN}` && origin.startsWith("https:")) {
      res.setHeader("Access-Control-Allow-Origin", origin);
      res.setHeader("Access-Control-Allow-Credentials", "true");
    }
    if (req.method === "OPTIONS") {
      res.writeHead(204).end();
      return;
    }
    if (req.url === "/slow") await slowReleased;
    res.writeHead(201, { "Content-Type": "application/json", "X-Upstream": "fake" });
    res.end('{"from":"service"}');
  });
});

const root = tempDir("gateway-test-");
const site = path.join(root, "site");
let upstreamURL;
let gateway;
const others = [];

function write(name, text) {
  fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
  fs.writeFileSync(path.join(root, name), Buffer.from(text, "latin1"));
}

before(async () => {
  write("secret.txt", "the secret");
  for (const [name, text] of [["index.html", "<h1>store</h1>"], ["app.js", "export {};"],
    ["style.css", "body{}"], ["strings.json", "{}"], ["logo.svg", "<svg/>"],
    ["logo.png", "\x89PNG"], ["sub/index.html", "<p>sub</p>"]]) {
    write(`site/${name}`, text);
  }
  await new Promise((resolve) => fake.listen(0, "127.0.0.1", resolve));
  upstreamURL = `http://127.0.0.1:${fake.address().port}`;
  gateway = await startGateway({ dir: root, serviceURL: upstreamURL, simURL: upstreamURL, site });
});

after(async () => {
  releaseSlow();
  for (const g of [gateway, ...others]) if (g) await g.proc.stop();
  fake.close();
  fs.rmSync(root, { recursive: true, force: true });
});

// One request through TLS to `host`.D of gateway `g`, trusting only the
// certificate in `certFile`; the target is sent as it is, dots included.
function call(g, host, method, target, { headers = {}, body, certFile = g.certFile } = {}) {
  const name = `${host}.${DOMAIN}`;
  return withTimeout(new Promise((resolve, reject) => {
    const req = https.request({
      host: "127.0.0.1",
      port: g.port,
      servername: name,
      method,
      path: target,
      ca: fs.readFileSync(certFile),
      agent: false,
      headers: { Host: `${name}:${g.port}`, ...headers },
    }, (res) => {
      let text = "";
      res.setEncoding("latin1");
      res.on("data", (chunk) => { text += chunk; });
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on("error", reject);
    req.end(body);
  }), LIMIT_MS, `${method} ${name}${target}`);
}

const last = () => seen.at(-1);

test("app.D reaches the service as the signed-in user", async () => {
  const origin = `https://ai.${DOMAIN}:${gateway.port}`;
  const a = await call(gateway, "app", "POST", "/api/v1/deployments?x=1", {
    headers: { Origin: origin, "X-TW-User-ID": "u-mallory", "Content-Type": "application/json" },
    body: '{"serialNumbers":[]}',
  });
  assert.equal(a.status, 201);
  assert.equal(a.text, '{"from":"service"}');
  assert.equal(a.headers["x-upstream"], "fake");
  assert.equal(a.headers["access-control-allow-origin"], origin);
  assert.equal(a.headers["access-control-allow-credentials"], "true");
  assert.deepEqual(last(), {
    method: "POST",
    target: "/api/v1/deployments?x=1",
    host: `app.${DOMAIN}:${gateway.port}`,
    body: '{"serialNumbers":[]}',
    userIDs: ["u-alice"],  // the first demo user, not the forged one
  });

  // The cookie names the user; an empty one (signed out) or an unknown
  // one sends none.
  const cases = [
    [{ Cookie: "a=1; tw_user=u-bob" }, ["u-bob"]],
    [{ Cookie: "tw_user=", "X-TW-User-ID": "u-bob" }, []],
    [{ Cookie: "tw_user=u-carol" }, []],
  ];
  for (const [headers, userIDs] of cases) {
    await call(gateway, "app", "GET", "/api/v1/devices", { headers });
    assert.deepEqual(last().userIDs, userIDs, JSON.stringify(headers));
  }
});

test("a preflight goes on without a user and is logged", async () => {
  const origin = `https://ai.${DOMAIN}:${gateway.port}`;
  const before = (await gatewayLog(gateway)).entries.length;
  const a = await call(gateway, "app", "OPTIONS", "/api/v1/deployments", {
    headers: {
      Origin: origin, "Access-Control-Request-Method": "POST",
      "Access-Control-Request-Headers": "content-type", "X-TW-User-ID": "u-bob",
    },
  });
  assert.equal(a.status, 204);
  assert.equal(a.headers["access-control-allow-origin"], origin);
  assert.equal(last().method, "OPTIONS");
  assert.deepEqual(last().userIDs, []);
  await call(gateway, "app", "GET", "/api/v1/health?probe=1");  // no origin, none allowed

  const { entries } = await gatewayLog(gateway, (e) => e.length >= before + 2);
  assert.deepEqual(entries.slice(before), [
    { host: `app.${DOMAIN}`, method: "OPTIONS", path: "/api/v1/deployments", origin,
      user: null, status: 204, acao: origin },
    { host: `app.${DOMAIN}`, method: "GET", path: "/api/v1/health", origin: null,
      user: "u-alice", status: 201, acao: null },
  ]);
});

test("sign-in sets the cookie for the whole domain", async () => {
  const users = await call(gateway, "ai", "GET", "/_gateway/users");
  assert.deepEqual(JSON.parse(users.text), {
    current: "u-alice",
    users: [{ id: "u-alice", name: "Alice" }, { id: "u-bob", name: "Bob" }],
  });

  const json = { "Content-Type": "application/json" };
  const bob = await call(gateway, "ai", "POST", "/_gateway/signin",
    { headers: json, body: '{"user":"u-bob"}' });
  assert.equal(bob.status, 200);
  assert.deepEqual(JSON.parse(bob.text), { current: "u-bob" });
  assert.deepEqual(bob.headers["set-cookie"],
    ["tw_user=u-bob; Domain=tidewell.test; Path=/; Secure; HttpOnly; SameSite=Lax"]);
  const asBob = await call(gateway, "ai", "GET", "/_gateway/users",
    { headers: { Cookie: "tw_user=u-bob" } });
  assert.equal(JSON.parse(asBob.text).current, "u-bob");

  const out = await call(gateway, "ai", "POST", "/_gateway/signin",
    { headers: json, body: '{ "user" : null }' });
  assert.deepEqual(JSON.parse(out.text), { current: null });
  assert.deepEqual(out.headers["set-cookie"],
    ["tw_user=; Domain=tidewell.test; Path=/; Secure; HttpOnly; SameSite=Lax"]);
  const nobody = await call(gateway, "ai", "GET", "/_gateway/users",
    { headers: { Cookie: "tw_user=" } });
  assert.equal(JSON.parse(nobody.text).current, null);

  for (const body of ['{"user":"u-carol"}', '{"user":7}', "not json", "{}",
    '{"user":"u-bob","x":1}', '{"user":"u-bob\\"}']) {
    const bad = await call(gateway, "ai", "POST", "/_gateway/signin", { headers: json, body });
    assert.equal(bad.status, 400, body);
    assert.equal(typeof JSON.parse(bad.text).error, "string", body);
    assert.equal(bad.headers["set-cookie"], undefined, body);
  }
  assert.equal((await call(gateway, "ai", "GET", "/_gateway/signin")).status, 405);
});

test("static files keep to the site folder", async () => {
  const html = "text/html; charset=utf-8";
  const cases = [
    ["/", 200, html, "<h1>store</h1>"],
    ["/index.html?lang=en", 200, html, "<h1>store</h1>"],
    ["/app.js", 200, "text/javascript; charset=utf-8", "export {};"],
    ["/style.css", 200, "text/css; charset=utf-8", "body{}"],
    ["/strings.json", 200, "application/json; charset=utf-8", "{}"],
    ["/logo.svg", 200, "image/svg+xml", "<svg/>"],
    ["/logo.png", 200, "image/png", "\x89PNG"],
    ["/sub/", 200, html, "<p>sub</p>"],
    ["/missing.js", 404],
    ["/../secret.txt", 400],
    ["/%2e%2e/secret.txt", 400],
    ["/sub/..%2f..%2fsecret.txt", 400],
    ["/sub/%2E%2E/%2e%2E/secret.txt", 400],
    ["/sub/%5c..%5csecret.txt", 400],
  ];
  for (const [target, status, type, body] of cases) {
    const a = await call(gateway, "ai", "GET", target);
    assert.equal(a.status, status, target);
    assert.notEqual(a.text, "the secret", target);
    if (type) assert.equal(a.headers["content-type"], type, target);
    if (body) assert.equal(a.text, body, target);
    assert.equal(a.headers["cache-control"], "no-store", target);
  }
  const folder = await call(gateway, "ai", "GET", "/sub?x=1");
  assert.equal(folder.status, 301);
  assert.equal(folder.headers.location, "/sub/?x=1");
  const head = await call(gateway, "ai", "HEAD", "/app.js");
  assert.equal(head.status, 200);
  assert.equal(head.headers["content-length"], "10");
  const post = await call(gateway, "ai", "POST", "/app.js", { body: "x" });
  assert.equal(post.status, 405);
  assert.equal(post.headers.allow, "GET, HEAD");
});

test("hosts and upstreams the gateway answers for itself", async () => {
  assert.equal((await call(gateway, "other", "GET", "/")).status, 421);
  assert.equal((await call(gateway, "ai", "GET", "/_gateway/nothing")).status, 404);

  // The simulator's control API, same-origin with the page, without a user.
  const sim = await call(gateway, "ai", "GET", "/_sim/faults?endpoint=devices",
    { headers: { "X-TW-User-ID": "u-bob" } });
  assert.equal(sim.status, 201);
  assert.equal(last().target, "/_sim/faults?endpoint=devices");
  assert.equal(last().host, `127.0.0.1:${fake.address().port}`);
  assert.deepEqual(last().userIDs, []);

  // A gateway that waits a second for an answer; only it, so that no
  // other check depends on how fast the fake answers.
  const impatient = await startGateway({
    dir: root, state: path.join(root, "impatient"), serviceURL: upstreamURL, site,
    upstreamTimeout: 1,
  });
  others.push(impatient);
  const slow = await call(impatient, "app", "GET", "/slow");
  assert.equal(slow.status, 504);
  assert.equal(typeof JSON.parse(slow.text).error, "string", slow.text);

  // A gateway of its own state folder, its service down, no simulator.
  const down = await startGateway({
    dir: root, state: path.join(root, "down"), serviceURL: `http://127.0.0.1:${await freePort()}`,
    site,
  });
  others.push(down);
  // The first gateway's certificate does not vouch for it: each state
  // folder makes its own.
  await assert.rejects(call(down, "app", "GET", "/api/v1/health", { certFile: gateway.certFile }),
    (e) => /certificate|self.signed/i.test(`${e.code} ${e.message}`));
  const a = await call(down, "app", "GET", "/api/v1/health");
  assert.equal(a.status, 502);
  assert.equal(a.headers["content-type"], "application/json; charset=utf-8");
  assert.equal(typeof JSON.parse(a.text).error, "string", a.text);
  assert.equal(a.headers["access-control-allow-origin"], undefined);
  assert.equal((await call(down, "ai", "GET", "/_sim/faults")).status, 404);
});

test("a restart in the same state folder keeps the certificate", async () => {
  const state = path.join(root, "kept");
  const first = await startGateway({ dir: root, state, serviceURL: upstreamURL, site });
  await first.proc.stop();
  const key = fs.readFileSync(path.join(state, "gateway.key"));
  const second = await startGateway({ dir: root, state, serviceURL: upstreamURL, site });
  others.push(second);
  assert.equal(second.spki, first.spki);
  assert.deepEqual(fs.readFileSync(path.join(state, "gateway.key")), key);
  assert.equal(fs.statSync(path.join(state, "gateway.key")).mode & 0o777, 0o600);
  assert.equal((await call(second, "ai", "GET", "/")).status, 200);
});

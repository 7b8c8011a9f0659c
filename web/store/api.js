// The page's only way to the network: the service's JSON API on the app's
// origin (across origins, with credentials) and the same-origin demo helpers
// of the gateway and the simulator. Every call answers a value, never
// throws: {ok, status, data} or {ok: false, status, error} where `error` is
// the answer's own "error" text whenever it has one. Runs on the page's one
// thread; calls may overlap freely.

import { language, t } from "./texts.js";

// The app is served beside the store page: https://ai.D calls https://app.D.
// A page opened under any other name calls its own origin.
export function appOrigin(loc = window.location) {
  const url = new URL(loc.origin);
  if (url.hostname.startsWith("ai.")) url.hostname = "app." + url.hostname.slice(3);
  return url.origin;
}

async function call(url, method, body, credentials) {
  // Only Content-Type and Accept-Language: the headers the service allows.
  const headers = { "Accept-Language": language() === "zh" ? "zh-CN" : "en" };
  const init = { method, headers, credentials };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let reply;
  try {
    reply = await fetch(url, init);
  } catch (e) {
    return { ok: false, status: 0, error: t("noAnswer", e.message || String(e)) };
  }
  const text = await reply.text().catch(() => "");
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (reply.ok) return { ok: true, status: reply.status, data };
  const own = data && typeof data.error === "string" && data.error;
  const error = own || t("httpStatus", reply.status);
  return { ok: false, status: reply.status, error, data };
}

// The service: `path` below the app's origin, e.g. "/api/v1/devices".
export function service(method, path, body) {
  return call(appOrigin() + path, method, body, "include");
}

// The gateway's and the simulator's demo helpers on the page's own origin.
export function local(method, path, body) {
  return call(path, method, body, "same-origin");
}

// A path segment, escaped.
export function seg(s) {
  return encodeURIComponent(s);
}

// The user's devices: the device list with online state, the deployment
// state of each device's newest record (or whether the model is ready on
// it), the name the record gives it, and per device the requirements answer
// (resources and the other model services a deployment would stop). Loads
// and draws; the page's one thread calls it, a newer load simply replaces an
// older one.

import { service, seg } from "./api.js";
import { h, setServiceText } from "./dom.js";
import { size } from "./format.js";
import { statusName, t } from "./texts.js";

// {ok, devices: [{...device, req}]} or {ok: false, error}. `req` is the
// requirements answer for the device, or {resourceError} when asking failed.
export async function loadDevices(contextLength) {
  const list = await service("GET", "/api/v1/devices");
  if (!list.ok) return list;
  const devices = Array.isArray(list.data) ? list.data : [];
  const answers = await Promise.all(
    devices.map((d) =>
      service(
        "GET",
        `/api/v1/deployments/requirements?serialNumber=${seg(d.serialNumber)}` +
          `&contextLength=${seg(String(contextLength))}`,
      ),
    ),
  );
  return {
    ok: true,
    devices: devices.map((d, i) => ({
      ...d,
      req: answers[i].ok ? answers[i].data : { online: false, resourceError: answers[i].error },
    })),
  };
}

function badge(text, kind) {
  return h("span", { class: `badge ${kind}`, text });
}

// One line per part of the host's resources answer: memory and disk as
// what is free of what, the GPU by name with its memory in use, anything
// else the host reports as sent.
function resourceText(key, value) {
  if (!value || typeof value !== "object") return String(value);
  if ("availableBytes" in value && "totalBytes" in value) {
    return t("available", size(value.availableBytes), size(value.totalBytes));
  }
  if (key === "gpu" && "memoryTotalBytes" in value) {
    const free = value.memoryTotalBytes - (value.memoryUsedBytes || 0);
    return `${value.name || ""} · ${t("available", size(free), size(value.memoryTotalBytes))}`;
  }
  return Object.entries(value)
    .map(([k, v]) => (k.endsWith("Bytes") ? `${k} ${size(v)}` : `${k} ${v}`))
    .join(" · ");
}

function resourceLines(resources) {
  const known = ["memory", "disk", "gpu"];
  const keys = Object.keys(resources || {}).sort(
    (a, b) => (known.indexOf(a) + 1 || 99) - (known.indexOf(b) + 1 || 99),
  );
  return keys.map((key) =>
    h(
      "div",
      {},
      h("dt", { text: known.includes(key) ? t(key) : key }),
      h("dd", { text: resourceText(key, resources[key]) }),
    ),
  );
}

// The newest record of each device, by serial number (the service lists the
// newest attempt first).
export function newestRecords(records) {
  const newest = new Map();
  for (const r of records) if (!newest.has(r.serialNumber)) newest.set(r.serialNumber, r);
  return newest;
}

// The deployment state a device card shows: from the device's newest record
// when it has one, else whether the service calls the model ready there.
function deploymentBadge(d, r) {
  if (!r) {
    const ready = d.modelReady;
    return badge(ready ? t("modelReady") : t("modelNotReady"), ready ? "ok" : "plain");
  }
  let text = statusName(r.status);
  let kind = `status-${r.status}`;
  if (r.status === "deploying" || r.status === "starting") text += ` ${Number(r.progress) || 0}%`;
  if (r.status === "succeeded" && r.accessible === false) {
    text = t("unreachable");
    kind = "off";
  }
  const b = badge(text, kind);
  b.dataset.field = "deployment";
  return b;
}

function deviceCard(d, r) {
  const req = d.req || {};
  const stops = Array.isArray(req.protectedProcessIds) ? req.protectedProcessIds : [];
  // A record renamed by the user names the device so everywhere on the page.
  const name = (r && r.deviceName) || d.name || d.serialNumber;
  const platform = d.name && d.name !== name ? ` · ${t("platformName", d.name)}` : "";
  const reqError = req.resourceError ? h("p", { class: "note warn req-error" }) : null;
  if (reqError) setServiceText(reqError, req.resourceError);
  return h(
    "article",
    {
      class: "device",
      dataset: { serial: d.serialNumber },
      "aria-label": name,
    },
    h("h3", { text: name }),
    h("p", { class: "muted mono", text: `${d.serialNumber} · ${d.model || ""}${platform}` }),
    h(
      "p",
      { class: "badges" },
      badge(d.online ? t("online") : t("offline"), d.online ? "ok" : "off"),
      deploymentBadge(d, r),
    ),
    req.resources ? h("dl", { class: "resources" }, resourceLines(req.resources)) : null,
    reqError,
    stops.length
      ? h(
          "div",
          { class: "stops" },
          h("p", { class: "note warn", text: t("servicesToStop") }),
          h("ul", {}, stops.map((id) => h("li", { class: "mono", text: id }))),
        )
      : req.online
        ? h("p", { class: "muted", text: t("noServicesToStop") })
        : null,
  );
}

// Draws `devices` beside the user's `records`; `devices` null means that
// none could be loaded.
export function renderDevices(container, devices, records) {
  if (!devices || !devices.length) {
    const key = devices ? "noDevices" : "devicesUnavailable";
    container.replaceChildren(h("p", { class: "muted", dataset: { field: key }, text: t(key) }));
    return;
  }
  const newest = newestRecords(records || []);
  container.replaceChildren(...devices.map((d) => deviceCard(d, newest.get(d.serialNumber))));
}

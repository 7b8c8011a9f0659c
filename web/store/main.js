// The store page's start and its loop: reads the descriptor, the devices
// with their requirements and the records, polls the records about once a
// second, and ties the language switch, the user switcher, the deploy dialog
// and the fault panel together. The device cards follow the records; while a
// deployment runs the records come first on the page. Everything runs on the
// page's one thread; an answer that arrives after the user was switched is
// dropped, and a switch clears the other user's devices and records at once.

import { service } from "./api.js";
import { ACTIVE, RecordCards } from "./cards.js";
import { openDeployDialog, parameter } from "./deploy.js";
import { loadDevices, newestRecords, renderDevices } from "./devices.js";
import { h } from "./dom.js";
import { FaultPanel } from "./faults.js";
import { size } from "./format.js";
import { stallThreshold } from "./motion.js";
import { applyTexts, language, setLanguage, storedLanguage, t } from "./texts.js";
import { setUpUsers } from "./users.js";

const POLL_MS = 1000;
const FINAL = ["succeeded", "failed", "canceled", "stopped"];

const state = {
  descriptor: null,
  devices: null, // null until the first list of this user arrives
  devicesFailed: false, // the last device list of this user failed
  records: [],
  recordsState: "loading", // "loading", "loaded" or "failed", for this user
  devicesKey: "",
  user: "",
  epoch: 0, // grows with every user switch
  statuses: new Map(), // record id -> status at the last poll
};

const $ = (id) => document.getElementById(id);

function showError(el, text) {
  el.textContent = text || "";
  el.hidden = !text;
}

const cards = new RecordCards($("records"), {
  refresh: () => pollNow(),
  deleted: () => {
    pollNow();
    refreshDevices();
  },
  stallSeconds: stallThreshold(),
});
const faults = new FaultPanel($("fault-panel"), () => state.user, () => refreshDevices());

function contextLength() {
  return parameter(state.descriptor, "contextLength").default ?? "";
}

// What the device cards show of the records.
function devicesKey() {
  const shown = [...newestRecords(state.records).values()].map((r) => [
    r.serialNumber,
    r.status,
    r.progress,
    r.accessible,
    r.deviceName,
  ]);
  return `${language()}|${JSON.stringify(shown)}`;
}

function drawDevices() {
  state.devicesKey = devicesKey();
  if (state.devices) renderDevices($("devices"), state.devices, state.records);
  else if (state.devicesFailed) renderDevices($("devices"), null);
  else $("devices").replaceChildren(h("p", { class: "muted", text: t("loading") }));
}

function drawNoRecords() {
  const el = $("no-records");
  const loaded = state.recordsState === "loaded";
  el.hidden = loaded ? state.records.length > 0 : state.recordsState !== "failed";
  el.textContent = loaded ? t("noDeployments") : t("recordsUnavailable");
}

async function refreshDevices() {
  const epoch = state.epoch;
  const reply = await loadDevices(contextLength());
  if (epoch !== state.epoch) return;
  showError($("devices-error"), reply.ok ? "" : reply.error);
  if (!reply.ok) {
    // Cards of this user's devices stay as they were; after a switch there
    // are none, and the list says that nothing could be loaded.
    if (!state.devices) {
      state.devicesFailed = true;
      drawDevices();
      faults.setDevices([]);
    }
    return;
  }
  state.devices = reply.devices;
  state.devicesFailed = false;
  drawDevices();
  cards.relabel(state.devices);
  faults.setDevices(state.devices);
  $("open-deploy").disabled = !state.descriptor || !state.devices.length;
}

let pollTimer = 0;
let polling = false;
let again = false;

async function poll() {
  if (polling) {
    again = true;
    return;
  }
  polling = true;
  clearTimeout(pollTimer);
  const epoch = state.epoch;
  const reply = await service("GET", "/api/v1/deployments");
  if (epoch === state.epoch) {
    showError($("records-error"), reply.ok ? "" : reply.error);
    if (reply.ok) {
      const records = Array.isArray(reply.data) ? reply.data : [];
      state.records = records;
      state.recordsState = "loaded";
      cards.render(records, state.devices || []);
      document.body.classList.toggle("running", records.some((r) => ACTIVE.includes(r.status)));
      // A record that reached an end may have changed what a device holds.
      let ended = false;
      for (const r of records) {
        const before = state.statuses.get(r.id);
        if (before !== undefined && before !== r.status && FINAL.includes(r.status)) ended = true;
        state.statuses.set(r.id, r.status);
      }
      if (ended) refreshDevices();
      else if (devicesKey() !== state.devicesKey) drawDevices();
    } else if (state.recordsState === "loading") {
      state.recordsState = "failed";
    }
    drawNoRecords();
    faults.refresh();
  }
  polling = false;
  if (again) {
    again = false;
    poll();
  } else {
    pollTimer = setTimeout(poll, POLL_MS);
  }
}

function pollNow() {
  poll();
}

// The model's size as the descriptor gives it, in the header.
function subtitle() {
  const sources = state.descriptor && state.descriptor.modelSources;
  const total = sources && sources.totalSize;
  $("subtitle").textContent = total ? t("subtitle", size(total)) : "";
}

function relabel() {
  applyTexts(document);
  subtitle();
  cards.relabel();
  drawDevices();
  drawNoRecords();
  faults.relabel();
}

async function start() {
  setLanguage(storedLanguage());
  applyTexts(document);
  $("language").addEventListener("click", () => {
    setLanguage(language() === "zh" ? "en" : "zh");
    relabel();
  });
  $("refresh-devices").addEventListener("click", () => refreshDevices());
  $("open-deploy").addEventListener("click", () =>
    openDeployDialog(state.descriptor, state.devices || [], state.records, () => {
      pollNow();
      refreshDevices();
    }),
  );

  state.user = await setUpUsers((user) => {
    state.user = user;
    state.epoch++;
    state.statuses.clear();
    state.devices = null;
    state.devicesFailed = false;
    state.records = [];
    state.recordsState = "loading";
    cards.clear();
    document.body.classList.remove("running");
    showError($("devices-error"), "");
    showError($("records-error"), "");
    drawDevices();
    drawNoRecords();
    faults.setDevices([]);
    $("open-deploy").disabled = true;
    refreshDevices();
    pollNow();
  });

  const descriptor = await service("GET", "/api/v1/descriptor");
  showError($("page-error"), descriptor.ok ? "" : descriptor.error);
  if (descriptor.ok) state.descriptor = descriptor.data;
  subtitle();
  await faults.detect();
  poll();
  await refreshDevices();
}

start();

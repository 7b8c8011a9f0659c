// The store page's start and its loop: reads the descriptor, the devices
// with their requirements and the records, polls the records about once a
// second, and ties the language switch, the user switcher, the deploy dialog
// and the fault panel together. While a deployment runs the records come
// first on the page. Everything runs on the page's one thread; an answer
// that arrives after the user was switched is dropped.

import { service } from "./api.js";
import { ACTIVE, RecordCards } from "./cards.js";
import { openDeployDialog, parameter } from "./deploy.js";
import { loadDevices, renderDevices } from "./devices.js";
import { FaultPanel } from "./faults.js";
import { size } from "./format.js";
import { stallThreshold } from "./motion.js";
import { applyTexts, language, setLanguage, storedLanguage, t } from "./texts.js";
import { setUpUsers } from "./users.js";

const POLL_MS = 1000;
const FINAL = ["succeeded", "failed", "canceled", "stopped"];

const state = {
  descriptor: null,
  devices: null, // null until the first list arrives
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

async function refreshDevices() {
  const epoch = state.epoch;
  const reply = await loadDevices(contextLength());
  if (epoch !== state.epoch) return;
  showError($("devices-error"), reply.ok ? "" : reply.error);
  if (!reply.ok) return;
  state.devices = reply.devices;
  renderDevices($("devices"), state.devices);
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
      cards.render(records, state.devices || []);
      $("no-records").hidden = records.length > 0;
      document.body.classList.toggle("running", records.some((r) => ACTIVE.includes(r.status)));
      // A record that reached an end may have changed what a device holds.
      let ended = false;
      for (const r of records) {
        const before = state.statuses.get(r.id);
        if (before !== undefined && before !== r.status && FINAL.includes(r.status)) ended = true;
        state.statuses.set(r.id, r.status);
      }
      if (ended) refreshDevices();
    }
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
  if (state.devices) renderDevices($("devices"), state.devices);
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
    openDeployDialog(state.descriptor, state.devices || [], () => {
      pollNow();
      refreshDevices();
    }),
  );

  state.user = await setUpUsers((user) => {
    state.user = user;
    state.epoch++;
    state.statuses.clear();
    cards.clear();
    document.body.classList.remove("running");
    state.devices = null;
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

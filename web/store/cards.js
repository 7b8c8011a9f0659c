// A live card per deployment record: progress, stage, message, the byte
// figures for what they are, speed and the step's time left while the run
// moves, a note when it stands still or waits its turn, the current file and
// file counts, the failure box, the log, the actions the record's status
// allows and, once ready, the coding-agent configuration. Cards are built
// once per record and changed in place on every poll, so an open log, a
// selection or a rename in progress survive. The page's one thread owns
// them.

import { AgentConfigs, AgentSection } from "./agent.js";
import { service, seg } from "./api.js";
import { askFirst, withConfirmation } from "./confirm.js";
import { h, setServiceText, setText, show } from "./dom.js";
import { FailureBox } from "./failure.js";
import { byteFigures, duration, size } from "./format.js";
import { LogView } from "./logview.js";
import { Motion } from "./motion.js";
import { language, stageName, statusName, t } from "./texts.js";

export const ACTIVE = ["queued", "deploying", "starting"];
const RUNNING = ["deploying", "starting"];

// Which actions a status allows, as the service's rules have them: cancel
// while a run waits or goes, retry after a failure or a cancel, stop a ready
// model, start a stopped one; rename and delete always.
export function allowedActions(status) {
  const actions = [];
  if (ACTIVE.includes(status)) actions.push("cancel");
  if (status === "failed" || status === "canceled") actions.push("retry");
  if (status === "succeeded") actions.push("stop");
  if (status === "stopped") actions.push("start");
  actions.push("rename", "delete");
  return actions;
}

const ACTION_TEXT = {
  cancel: "actionCancel",
  retry: "actionRetry",
  stop: "actionStop",
  start: "actionStart",
  rename: "actionRename",
  delete: "actionDelete",
};

// The name a record's device goes by.
export function deviceName(r) {
  return r.deviceName || r.serialNumber;
}

// One labelled figure; names and addresses take a whole line.
function figure(key) {
  const dd = h("dd", { dataset: { field: key } });
  const dt = h("dt", { dataset: { t: key } });
  const wide = key === "currentFile" || key === "apiUrl";
  return { row: h("div", { class: wide ? "wide" : undefined }, dt, dd), dt, dd };
}

class RecordCard {
  // `owner` is the RecordCards that keeps the card.
  constructor(record, owner) {
    this.id = record.id;
    this.owner = owner;
    this.record = record;
    this.agentKey = "";
    this.agent = null;
    this.busy = false;
    this.motion = new Motion(owner.stallSeconds);

    this.title = h("h3", {});
    this.serial = h("p", { class: "muted mono" });
    this.status = h("span", { class: "badge", dataset: { field: "status" } });
    this.bar = h("div", { class: "bar-fill" });
    this.progress = h(
      "div",
      { class: "bar", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": "100" },
      this.bar,
    );
    this.percent = h("span", { class: "percent", dataset: { field: "progress" } });
    this.stage = h("span", { class: "stage", dataset: { field: "stage" } });
    this.message = h("p", { class: "message", dataset: { field: "message" } });
    this.note = h("p", { class: "note warn", dataset: { field: "note" }, hidden: true });
    this.figures = {};
    const dl = h("dl", { class: "figures" });
    for (const key of ["bytes", "speed", "timeLeft", "currentFile", "files", "apiUrl"]) {
      this.figures[key] = figure(key);
      dl.append(this.figures[key].row);
    }
    this.failure = new FailureBox();

    this.buttons = {};
    const actions = h("div", { class: "actions", role: "group" });
    for (const action of Object.keys(ACTION_TEXT)) {
      const b = h("button", {
        type: "button",
        class: action === "delete" || action === "cancel" ? "quiet danger-text" : "quiet",
        dataset: { action, t: ACTION_TEXT[action] },
        onclick: () => this.act(action),
      });
      this.buttons[action] = b;
      actions.append(b);
    }

    this.nameInput = h("input", { type: "text" });
    this.renameForm = h(
      "form",
      { class: "rename", hidden: true, noValidate: true, onsubmit: (ev) => this.rename(ev) },
      h("label", {}, h("span", { dataset: { t: "renameLabel" } }), this.nameInput),
      h("button", { type: "submit", class: "primary", dataset: { t: "save" } }),
      h("button", {
        type: "button",
        class: "quiet",
        dataset: { t: "cancel" },
        onclick: () => this.endRename(),
      }),
    );

    this.log = new LogView();
    this.agentSlot = h("div", {});

    this.root = h(
      "article",
      { class: "card", dataset: { id: record.id, serial: record.serialNumber } },
      h("header", {}, h("div", {}, this.title, this.serial), this.status),
      h("div", { class: "progress-row" }, this.progress, this.percent),
      h(
        "p",
        { class: "stage-row" },
        h("span", { class: "muted", dataset: { t: "stage" } }),
        " ",
        this.stage,
      ),
      this.message,
      this.note,
      dl,
      this.failure.root,
      actions,
      this.renameForm,
      this.agentSlot,
      this.log.root,
    );
    this.update(record);
  }

  update(r) {
    this.record = r;
    const view = this.owner.view;
    for (const el of this.root.querySelectorAll("[data-t]")) setText(el, t(el.dataset.t));
    const name = deviceName(r);
    setText(this.title, name);
    this.root.setAttribute("aria-label", name);
    setText(this.serial, `${t("serial")} ${r.serialNumber}`);
    setText(this.status, statusName(r.status));
    this.status.className = `badge status-${r.status}`;
    this.root.className = `card status-${r.status}`;
    const p = Math.max(0, Math.min(100, Number(r.progress) || 0));
    this.bar.style.width = `${p}%`;
    this.progress.setAttribute("aria-valuenow", String(p));
    this.progress.setAttribute("aria-label", `${name} ${p}%`);
    setText(this.percent, `${p}%`);
    setText(this.stage, stageName(r.stage));
    setServiceText(this.message, r.message || "");

    // Speed and time left say that the run moves: only while it runs, is
    // not standing still and the host has a figure.
    const running = RUNNING.includes(r.status);
    const stalled = this.motion.stalledFor(r, running);
    let note = "";
    if (stalled) note = t("stalled", stalled);
    else if (r.status === "queued") {
      const ahead = view.records.find((x) => RUNNING.includes(x.status));
      note = ahead ? t("queuedAfter", deviceName(ahead)) : t("queuedNext");
    }
    setText(this.note, note);
    show(this.note, Boolean(note));
    const moving = running && !stalled;
    // Where a run ended early, its byte and file figures say where.
    const counts = ACTIVE.includes(r.status) || r.status === "failed" || r.status === "canceled";
    const figures = {
      bytes: counts && r.totalBytes ? byteFigures(r) : "",
      speed: moving && r.speedBytesPerSecond > 0 ? t("perSecond", size(r.speedBytesPerSecond)) : "",
      timeLeft: moving && r.etaSeconds > 0 ? duration(r.etaSeconds) : "",
      currentFile: counts ? r.currentFile || "" : "",
      files: counts && r.totalFiles ? t("filesDone", r.completedFiles || 0, r.totalFiles) : "",
      apiUrl: r.status === "succeeded" || r.status === "stopped" ? r.apiUrl || "" : "",
    };
    for (const [key, value] of Object.entries(figures)) {
      setText(this.figures[key].dd, value);
      show(this.figures[key].row, Boolean(value));
    }

    const device = view.devices.find((d) => d.serialNumber === r.serialNumber);
    this.failure.update(r, name, device ? device.online : undefined);

    const allowed = allowedActions(r.status);
    for (const [action, b] of Object.entries(this.buttons)) {
      show(b, allowed.includes(action));
      b.disabled = this.busy;
    }

    this.log.update(Array.isArray(r.logs) ? r.logs : []);

    const ready = r.status === "succeeded" || r.status === "stopped";
    const agentKey = ready ? `${language()}|${r.startedAt}` : "";
    if (agentKey !== this.agentKey) {
      this.agentKey = agentKey;
      this.agent = ready ? new AgentSection(r, this.owner.agents) : null;
      this.agentSlot.replaceChildren(...(this.agent ? [this.agent.root] : []));
    }
    if (this.agent) this.agent.update(view.records);
  }

  setBusy(busy) {
    this.busy = busy;
    for (const b of Object.values(this.buttons)) b.disabled = busy;
  }

  // An action's refusal goes into the failure box, in place of what it held.
  showError(action, text) {
    if (text) this.failure.actionFailed(ACTION_TEXT[action], text);
    else this.failure.clearAction();
    this.update(this.record);
  }

  async act(action) {
    if (action === "rename") {
      this.nameInput.value = this.record.deviceName || "";
      this.renameForm.hidden = false;
      this.nameInput.focus();
      return;
    }
    const path = `/api/v1/deployments/${seg(this.id)}`;
    const name = deviceName(this.record);
    if (action === "delete") {
      const deleted = await askFirst(
        { title: t("deleteTitle"), question: t("deleteQuestion", name), yes: t("deleteConfirm") },
        async () => {
          const reply = await service("DELETE", path);
          return reply.ok ? "" : reply.error;
        },
      );
      if (deleted) this.owner.deleted();
      return;
    }
    if (action === "stop") {
      const sure = await askFirst({
        title: t("stopTitle"),
        question: t("stopQuestion", name),
        yes: t("stopConfirm"),
      });
      if (!sure) return;
    }
    this.setBusy(true);
    let reply;
    if (action === "retry" || action === "start") {
      reply = await withConfirmation((extra) => service("POST", `${path}/${action}`, extra));
    } else {
      reply = await service("POST", `${path}/${action}`);
    }
    this.setBusy(false);
    if (!reply.declined) this.showError(action, reply.ok ? "" : reply.error);
    if (reply.ok && reply.data && reply.data.id) this.update(reply.data);
    this.owner.refresh();
  }

  async rename(ev) {
    ev.preventDefault();
    const reply = await service("PATCH", `/api/v1/deployments/${seg(this.id)}`, {
      deviceName: this.nameInput.value,
    });
    if (!reply.ok) {
      this.showError("rename", reply.error);
      return;
    }
    this.endRename();
    this.failure.clearAction();
    this.update(reply.data);
    this.owner.refresh();
  }

  endRename() {
    this.renameForm.hidden = true;
  }
}

// Keeps one card per record in `container`, in the order of `records` (the
// service lists the newest attempt first). `refresh()` asks for a poll now,
// `deleted()` is called after a record was deleted; `stallSeconds` is how
// long a running record's figures may stand still before its card says so.
export class RecordCards {
  constructor(container, { refresh, deleted, stallSeconds }) {
    this.container = container;
    this.refresh = refresh;
    this.deleted = deleted;
    this.stallSeconds = stallSeconds;
    this.cards = new Map();
    this.view = { records: [], devices: [] };
    this.agents = new AgentConfigs(() => this.relabel());
  }

  // Draws `records`; `devices` is the device list as last read.
  render(records, devices) {
    this.view = { records, devices: devices || [] };
    const seen = new Set();
    for (const r of records) {
      seen.add(r.id);
      const card = this.cards.get(r.id);
      if (card) card.update(r);
      else this.cards.set(r.id, new RecordCard(r, this));
    }
    for (const [id, card] of this.cards) {
      if (!seen.has(id)) {
        card.root.remove();
        this.cards.delete(id);
      }
    }
    const order = records.map((r) => this.cards.get(r.id).root);
    const inPlace =
      order.length === this.container.children.length &&
      order.every((el, i) => this.container.children[i] === el);
    if (!inPlace) this.container.replaceChildren(...order);
  }

  // Draws every card again (the language, the device list or an agent
  // configuration changed).
  relabel(devices) {
    if (devices) this.view = { ...this.view, devices };
    for (const card of this.cards.values()) card.update(card.record);
  }

  clear() {
    this.cards.clear();
    this.agents.clear();
    this.view = { records: [], devices: [] };
    this.container.replaceChildren();
  }
}

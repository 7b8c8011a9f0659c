// A live card per deployment record: progress, stage, message, the byte
// figures for what they are, speed, time left, the current file and file
// counts, the error, the collapsible log, the actions the record's status
// allows and, once ready, the coding-agent configuration. Cards are built
// once per record and changed in place on every poll, so an open log, a
// selection or a rename in progress survive. The page's one thread owns
// them.

import { service, seg } from "./api.js";
import { agentSection } from "./agent.js";
import { askToDelete, withConfirmation } from "./confirm.js";
import { h, setServiceText, setText, show } from "./dom.js";
import { byteFigures, duration, size } from "./format.js";
import { language, stageName, statusName, t } from "./texts.js";

const ACTIVE = ["queued", "deploying", "starting"];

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

// One labelled figure; names and addresses take a whole line.
function figure(key) {
  const dd = h("dd", { dataset: { field: key } });
  const dt = h("dt", { dataset: { t: key } });
  const wide = key === "currentFile" || key === "apiUrl";
  return { row: h("div", { class: wide ? "wide" : undefined }, dt, dd), dt, dd };
}

class RecordCard {
  constructor(record, refresh) {
    this.id = record.id;
    this.refresh = refresh;
    this.record = record;
    this.agentKey = "";
    this.busy = false;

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
    this.figures = {};
    const dl = h("dl", { class: "figures" });
    for (const key of ["bytes", "speed", "timeLeft", "currentFile", "files", "apiUrl"]) {
      this.figures[key] = figure(key);
      dl.append(this.figures[key].row);
    }
    this.error = h("p", { class: "alert", role: "alert", dataset: { field: "error" } });
    this.actionError = h("p", { class: "alert action-error", role: "alert", hidden: true });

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

    this.logSummary = h("summary", {});
    this.logList = h("ol", { class: "log" });
    this.logKey = "";
    this.log = h("details", { class: "log-box" }, this.logSummary, this.logList);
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
      dl,
      this.error,
      actions,
      this.renameForm,
      this.actionError,
      this.agentSlot,
      this.log,
    );
    this.update(record);
  }

  update(r) {
    this.record = r;
    for (const el of this.root.querySelectorAll("[data-t]")) setText(el, t(el.dataset.t));
    const name = r.deviceName || r.serialNumber;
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

    // Each figure shows only while the record has it.
    const figures = {
      bytes: r.totalBytes ? byteFigures(r) : "",
      speed: r.speedBytesPerSecond ? t("perSecond", size(r.speedBytesPerSecond)) : "",
      timeLeft: r.etaSeconds ? duration(r.etaSeconds) : "",
      currentFile: r.currentFile || "",
      files: r.totalFiles ? t("filesDone", r.completedFiles || 0, r.totalFiles) : "",
      apiUrl: r.status === "succeeded" || r.status === "stopped" ? r.apiUrl || "" : "",
    };
    for (const [key, value] of Object.entries(figures)) {
      setText(this.figures[key].dd, value);
      show(this.figures[key].row, Boolean(value));
    }

    setServiceText(this.error, r.error || "");
    show(this.error, Boolean(r.error));

    const allowed = allowedActions(r.status);
    for (const [action, b] of Object.entries(this.buttons)) {
      show(b, allowed.includes(action));
      b.disabled = this.busy;
    }

    const logs = Array.isArray(r.logs) ? r.logs : [];
    setText(this.logSummary, t("log", logs.length));
    const last = logs.length ? logs[logs.length - 1].timestamp : "";
    const key = `${language()}|${logs.length}|${last}`;
    const locale = language() === "zh" ? "zh-CN" : "en";
    if (key !== this.logKey) {
      this.logKey = key;
      this.logList.replaceChildren(
        ...logs.map((e) =>
          h(
            "li",
            {},
            h("time", {
              dateTime: e.timestamp,
              text: new Date(e.timestamp).toLocaleTimeString(locale),
            }),
            " ",
            (() => {
              const text = h("span", {});
              setServiceText(text, e.message);
              return text;
            })(),
          ),
        ),
      );
    }

    const ready = r.status === "succeeded" || r.status === "stopped";
    const agentKey = ready ? `${language()}|${r.startedAt}` : "";
    if (agentKey !== this.agentKey) {
      this.agentKey = agentKey;
      this.agentSlot.replaceChildren(...(ready ? [agentSection(r)] : []));
    }
  }

  setBusy(busy) {
    this.busy = busy;
    for (const b of Object.values(this.buttons)) b.disabled = busy;
  }

  showError(text) {
    setServiceText(this.actionError, text || "");
    this.actionError.hidden = !text;
  }

  async act(action) {
    this.showError("");
    if (action === "rename") {
      this.nameInput.value = this.record.deviceName || "";
      this.renameForm.hidden = false;
      this.nameInput.focus();
      return;
    }
    const path = `/api/v1/deployments/${seg(this.id)}`;
    if (action === "delete") {
      const name = this.record.deviceName || this.record.serialNumber;
      const deleted = await askToDelete(t("deleteQuestion", name), async () => {
        const reply = await service("DELETE", path);
        return reply.ok ? "" : reply.error;
      });
      if (deleted) this.refresh();
      return;
    }
    this.setBusy(true);
    let reply;
    if (action === "retry" || action === "start") {
      reply = await withConfirmation((extra) => service("POST", `${path}/${action}`, extra));
    } else {
      reply = await service("POST", `${path}/${action}`);
    }
    this.setBusy(false);
    if (!reply.ok && !reply.declined) this.showError(reply.error);
    if (reply.ok && reply.data && reply.data.id) this.update(reply.data);
    this.refresh();
  }

  async rename(ev) {
    ev.preventDefault();
    this.showError("");
    const reply = await service("PATCH", `/api/v1/deployments/${seg(this.id)}`, {
      deviceName: this.nameInput.value,
    });
    if (!reply.ok) {
      this.showError(reply.error);
      return;
    }
    this.endRename();
    this.update(reply.data);
  }

  endRename() {
    this.renameForm.hidden = true;
  }
}

// Keeps one card per record in `container`, in the order of `records` (the
// service lists the newest attempt first). `refresh` asks for a poll now.
export class RecordCards {
  constructor(container, refresh) {
    this.container = container;
    this.refresh = refresh;
    this.cards = new Map();
  }

  render(records) {
    const seen = new Set();
    for (const r of records) {
      seen.add(r.id);
      const card = this.cards.get(r.id);
      if (card) card.update(r);
      else this.cards.set(r.id, new RecordCard(r, this.refresh));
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

  // Draws every card again in the current language.
  relabel() {
    for (const card of this.cards.values()) card.update(card.record);
  }

  clear() {
    this.cards.clear();
    this.container.replaceChildren();
  }
}

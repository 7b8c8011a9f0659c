// A card's log: the record's entries, oldest first, with the per-file and
// per-poll lines of a step folded under that step's line, and a button that
// copies the whole log as text. Drawn again only when the log or the
// language changed, keeping open folds open. The page's one thread owns it.

import { copyText } from "./clipboard.js";
import { h, setServiceText, setText } from "./dom.js";
import { knownServiceText, language, serviceText, t } from "./texts.js";

function locale() {
  return language() === "zh" ? "zh-CN" : "en";
}

function line(e) {
  const text = h("span", {});
  setServiceText(text, e.message);
  return [
    h("time", { dateTime: e.timestamp, text: new Date(e.timestamp).toLocaleTimeString(locale()) }),
    " ",
    text,
  ];
}

// Entries grouped: each line that a step repeats per file or poll joins the
// line before it.
export function foldLog(logs) {
  const items = [];
  for (const e of logs) {
    const known = knownServiceText(e.message);
    if (known && known.fold && items.length) items[items.length - 1].folded.push(e);
    else items.push({ entry: e, folded: [] });
  }
  return items;
}

export class LogView {
  constructor() {
    this.summary = h("summary", {});
    this.list = h("ol", { class: "log" });
    this.status = h("span", { class: "muted copy-status", role: "status" });
    this.copy = h("button", {
      type: "button",
      class: "quiet copy-log",
      onclick: () => this.copyAll(),
    });
    this.key = "";
    this.logs = [];
    this.root = h(
      "details",
      { class: "log-box" },
      this.summary,
      h("p", { class: "log-tools" }, this.copy, " ", this.status),
      this.list,
    );
  }

  update(logs) {
    this.logs = logs;
    setText(this.summary, t("log", logs.length));
    setText(this.copy, t("copyLog"));
    const last = logs.length ? logs[logs.length - 1].timestamp : "";
    const key = `${language()}|${logs.length}|${last}`;
    if (key === this.key) return;
    this.key = key;
    const open = new Set(
      [...this.list.querySelectorAll(":scope > li")]
        .map((li, i) => (li.querySelector("details.fold[open]") ? i : -1))
        .filter((i) => i >= 0),
    );
    this.list.replaceChildren(
      ...foldLog(logs).map((item, i) =>
        h(
          "li",
          {},
          ...line(item.entry),
          item.folded.length
            ? h(
                "details",
                { class: "fold", open: open.has(i) },
                h("summary", { text: t("foldedLines", item.folded.length) }),
                h("ol", {}, item.folded.map((e) => h("li", {}, ...line(e)))),
              )
            : null,
        ),
      ),
    );
  }

  // The whole log, one line per entry, as the page shows it.
  async copyAll() {
    const text = this.logs
      .map((e) => `${e.timestamp} ${serviceText(e.message).text}`)
      .join("\n");
    this.status.textContent = (await copyText(text + "\n")) ? t("copied") : t("copyFailed");
  }
}

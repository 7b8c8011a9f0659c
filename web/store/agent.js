// The coding-agent configuration of ready records: where pi keeps it, the
// provider entry of one record with a copy button, and beside it one
// configuration for all of the user's ready devices, each under a provider id
// of its own. Each record's entry is fetched once per attempt and kept for
// both. Runs on the page's one thread.

import { service, seg } from "./api.js";
import { copyText } from "./clipboard.js";
import { h, setText, show } from "./dom.js";
import { combinedConfig } from "./providers.js";
import { t } from "./texts.js";

// The answers of pi-agent-config, one per record attempt. `changed()` is
// called when one arrives.
export class AgentConfigs {
  constructor(changed) {
    this.changed = changed;
    this.answers = new Map(); // "id|startedAt" -> reply, or null while asked
  }

  // The reply for the record's attempt, or undefined while it is on its way.
  get(record) {
    const key = `${record.id}|${record.startedAt}`;
    if (!this.answers.has(key)) {
      this.answers.set(key, null);
      service("GET", `/api/v1/deployments/${seg(record.id)}/pi-agent-config`).then((reply) => {
        this.answers.set(key, reply);
        this.changed();
      });
    }
    return this.answers.get(key) || undefined;
  }

  // The configuration for all `records` that are ready, once each entry is
  // here: {text, count}, or null while some are missing or fewer than two.
  combined(records) {
    const ready = records.filter((r) => r.status === "succeeded");
    if (ready.length < 2) return null;
    const entries = [];
    for (const r of ready) {
      const reply = this.get(r);
      if (!reply || !reply.ok) return null;
      entries.push({ serialNumber: r.serialNumber, config: reply.data.config });
    }
    return { text: JSON.stringify(combinedConfig(entries), null, 2), count: ready.length };
  }

  clear() {
    this.answers.clear();
  }
}

// A configuration text with its copy button.
function copyable(text, className) {
  const status = h("span", { class: "muted copy-status", role: "status" });
  const pre = h("pre", { class: className, tabIndex: 0, text });
  const button = h("button", {
    type: "button",
    class: "copy",
    text: t("copy"),
    onclick: async () => {
      status.textContent = (await copyText(pre.textContent)) ? t("copied") : t("copyFailed");
    },
  });
  return { pre, block: [pre, h("p", {}, button, " ", status)] };
}

// A card's section: the record's own entry, and the combined one while two
// or more devices are ready.
export class AgentSection {
  constructor(record, configs) {
    this.record = record;
    this.configs = configs;
    this.own = h("div", {});
    this.allTitle = h("h4", {});
    this.allHint = h("p", { class: "muted" });
    this.allBlock = copyable("", "combined");
    this.all = h("div", { class: "agent-all", hidden: true },
      this.allTitle, this.allHint, ...this.allBlock.block);
    this.shown = false;
    this.root = h(
      "section",
      { class: "agent", "aria-label": t("agentConfig") },
      h("h4", { text: t("agentConfig") }),
      this.own,
      this.all,
    );
  }

  // Fills in what has arrived; `records` are all of the user's records.
  update(records) {
    const reply = this.configs.get(this.record);
    if (reply && !this.shown) {
      this.shown = true;
      if (!reply.ok) {
        this.own.replaceChildren(h("p", { class: "alert", role: "alert", text: reply.error }));
      } else {
        const text = JSON.stringify(reply.data.config, null, 2);
        this.own.replaceChildren(
          h("p", { class: "muted", text: t("agentConfigPath", reply.data.path) }),
          ...copyable(text, "config").block,
        );
      }
    }
    const all = this.configs.combined(records);
    show(this.all, Boolean(all));
    if (!all) return;
    setText(this.allTitle, t("agentAll", all.count));
    setText(this.allHint, t("agentAllHint"));
    setText(this.allBlock.pre, all.text);
  }
}

// A card's failure box: one sentence that names the step and the device, what
// to do next, and the service's raw text behind a "details" toggle. It shows
// the latest failure answer of the card, whether the record's failed attempt
// or a refused action, so that a later answer replaces an earlier one. The
// page's one thread owns it.

import { h, setText, show } from "./dom.js";
import { knownServiceText, serviceText, stepFailed, t } from "./texts.js";

// The offline reason of the device selection; a host that answers for a
// device it cannot reach says 503.
const OFFLINE_REASON = "所选算力舱离线或网络地址无效";
const HOST_UNREACHABLE = /\bHost 503\b/;

// The step a failed attempt was in: the step of its newest progress message
// that the page knows, in this attempt's part of the log.
export function failedStep(record) {
  const logs = Array.isArray(record.logs) ? record.logs : [];
  const began = Date.parse(record.startedAt);
  for (let i = logs.length - 1; i >= 0; i--) {
    if (Number.isFinite(began) && Date.parse(logs[i].timestamp) < began) break;
    const known = knownServiceText(logs[i].message);
    if (known && known.step) return known.step;
  }
  return "";
}

// Whether the failure points at a device that is off or out of reach.
function deviceGone(text, online) {
  return online === false || text === OFFLINE_REASON || HOST_UNREACHABLE.test(text || "");
}

export class FailureBox {
  constructor() {
    this.sentence = h("p", { class: "failure-sentence", dataset: { field: "failure" } });
    this.next = h("p", { class: "failure-next", dataset: { field: "nextStep" } });
    this.raw = h("p", { class: "mono small raw", dataset: { field: "error" } });
    this.summary = h("summary", {});
    this.details = h("details", { class: "failure-details" }, this.summary, this.raw);
    this.root = h("div", { class: "alert failure", role: "alert", hidden: true },
      this.sentence, this.next, this.details);
    this.action = null; // {key, text}: a refused action, newer than the record's failure
    this.seen = ""; // finishedAt of the record's failure last shown
  }

  // A refused action (the text key of its button's name) with the service's
  // answer text.
  actionFailed(key, text) {
    this.action = { key, text };
  }

  clearAction() {
    this.action = null;
  }

  // Draws the box for record `r` on a device named `name`; `online` is the
  // device list's word on the device (undefined when it does not list it).
  update(r, name, online) {
    if (r.status === "failed" && r.finishedAt !== this.seen) {
      // A failure that ended after the action's answer replaces it.
      this.seen = r.finishedAt;
      this.action = null;
    }
    setText(this.summary, t("details"));
    let raw;
    let next;
    if (this.action) {
      raw = this.action.text;
      const reason = serviceText(raw).text;
      setText(this.sentence, t("actionFailed", t(this.action.key), name, reason));
      // Only an unreachable device has a next step the page can name; the
      // other refusals say themselves what is wrong.
      next = deviceGone(raw, online) ? t("nextCheckDevice", name) : "";
    } else if (r.status === "failed") {
      raw = r.error || r.message || "";
      setText(this.sentence, stepFailed(failedStep(r), name));
      next = deviceGone(raw, online) ? t("nextCheckDevice", name) : t("nextRetry");
    } else {
      show(this.root, false);
      return;
    }
    setText(this.next, next);
    show(this.next, Boolean(next));
    // The service's own words, exactly as it wrote them.
    setText(this.raw, raw);
    show(this.details, Boolean(raw));
    show(this.root, true);
  }
}

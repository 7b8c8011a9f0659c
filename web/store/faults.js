// The demo's fault panel: when the simulator's control API answers on the
// page's own origin (/_sim/, passed through by the demo gateway), a small
// panel makes the next upload fail, holds image loads until released, and
// takes a device offline or online. Every answer of the simulator is shown
// as it came. The page's one thread drives it.

import { local, seg } from "./api.js";
import { h } from "./dom.js";
import { t } from "./texts.js";

export class FaultPanel {
  // `user()` names the signed-in user, `changed()` is called after a change
  // that the device list shows.
  constructor(section, user, changed) {
    this.section = section;
    this.user = user;
    this.changed = changed;
    this.available = false;
  }

  // Shows the panel when the control API answers.
  async detect() {
    const reply = await local("GET", "/_sim/");
    this.available = reply.ok;
    if (!this.available) {
      this.section.hidden = true;
      return;
    }
    this.build();
    this.section.hidden = false;
    await this.refresh();
  }

  build() {
    const button = (key, onclick) =>
      h("button", { type: "button", class: "quiet", dataset: { t: key, fault: key }, onclick });
    this.deviceSelect = h("select", { id: "fault-device" });
    this.result = h("p", { class: "muted", role: "status" });
    this.faultList = h("ul", { class: "mono small" });
    this.holdList = h("ul", { class: "mono small" });
    this.details = h(
      "details",
      { class: "faults", ontoggle: () => this.refresh() },
      h("summary", { dataset: { t: "faults" } }),
      h(
        "div",
        { class: "fault-actions" },
        button("failUpload", () => this.failUpload()),
        button("holdImageLoad", () => this.holdImageLoads()),
        button("releaseHolds", () => this.releaseHolds()),
      ),
      (this.deviceRow = h(
        "div",
        { class: "fault-actions" },
        h("label", {}, h("span", { dataset: { t: "device" } }), " ", this.deviceSelect),
        button("takeOffline", () => this.setOnline(false)),
        button("takeOnline", () => this.setOnline(true)),
      )),
      this.result,
      h("h4", { dataset: { t: "faultsInPlace" } }),
      this.faultList,
      h("h4", { dataset: { t: "holdsInPlace" } }),
      this.holdList,
    );
    this.section.replaceChildren(this.details);
    this.relabel();
  }

  relabel() {
    for (const el of this.section.querySelectorAll("[data-t]")) el.textContent = t(el.dataset.t);
  }

  // The devices to choose from, as the device list has them.
  setDevices(devices) {
    if (!this.available) return;
    // The simulator keeps devices per user: without a known user (no
    // gateway) there is no device to name.
    this.deviceRow.hidden = !this.user();
    const chosen = this.deviceSelect.value;
    this.deviceSelect.replaceChildren(
      ...devices.map((d) =>
        h("option", {
          value: d.serialNumber,
          text: d.name || d.serialNumber,
          selected: d.serialNumber === chosen,
        }),
      ),
    );
  }

  report(reply) {
    this.result.textContent = reply.ok ? JSON.stringify(reply.data) : reply.error;
  }

  async failUpload() {
    const fault = {
      endpoint: "artifacts/upload",
      kind: "status",
      status: 500,
      body: { error: "disk full" },
      count: 1,
    };
    if (this.user()) fault.user = this.user();
    this.report(await local("POST", "/_sim/faults", fault));
    await this.refresh();
  }

  async holdImageLoads() {
    const hold = { at: "request", endpoint: "images/load" };
    if (this.user()) hold.user = this.user();
    this.report(await local("POST", "/_sim/holds", hold));
    await this.refresh();
  }

  async releaseHolds() {
    this.report(await local("DELETE", "/_sim/holds"));
    await this.refresh();
  }

  async setOnline(online) {
    const serial = this.deviceSelect.value;
    if (!serial) return;
    this.report(
      await local("POST", `/_sim/devices/${seg(serial)}/online`, { user: this.user(), online }),
    );
    this.changed();
  }

  // The faults and holds in place, while the panel is open.
  async refresh() {
    if (!this.available || !this.details.open) return;
    const [faults, holds] = await Promise.all([
      local("GET", "/_sim/faults"),
      local("GET", "/_sim/holds"),
    ]);
    const items = (list, line) =>
      list.length ? list.map((x) => h("li", { text: line(x) })) : [h("li", { text: t("nothing") })];
    if (faults.ok) {
      this.faultList.replaceChildren(
        ...items(faults.data.faults || [], (f) => `${f.endpoint} ${f.kind} ×${f.count}`),
      );
    }
    if (holds.ok) {
      this.holdList.replaceChildren(
        ...items(
          holds.data.holds || [],
          (x) =>
            `#${x.id} ${x.at} ${x.endpoint || x.phase || x.stage || ""} · ` +
            (x.held ? t("held") : t("waiting")),
        ),
      );
    }
  }
}

// The coding-agent configuration of a ready record: where pi keeps it and
// the provider entry, with a copy button. Fetched once per attempt of a
// record; runs on the page's one thread.

import { service, seg } from "./api.js";
import { h } from "./dom.js";
import { t } from "./texts.js";

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Without the clipboard API (or its permission): copy a selection.
    const area = h("textarea", { value: text, readOnly: true, class: "offscreen" });
    document.body.append(area);
    area.select();
    const ok = document.execCommand("copy");
    area.remove();
    return ok;
  }
}

// A section that fills itself with the record's configuration.
export function agentSection(record) {
  const section = h("section", { class: "agent", "aria-label": t("agentConfig") });
  section.append(h("h4", { text: t("agentConfig") }));
  const body = h("div", {});
  section.append(body);
  service("GET", `/api/v1/deployments/${seg(record.id)}/pi-agent-config`).then((reply) => {
    if (!reply.ok) {
      body.replaceChildren(h("p", { class: "alert", role: "alert", text: reply.error }));
      return;
    }
    const text = JSON.stringify(reply.data.config, null, 2);
    const status = h("span", { class: "muted copy-status", role: "status" });
    body.replaceChildren(
      h("p", { class: "muted", text: t("agentConfigPath", reply.data.path) }),
      h("pre", { class: "config", tabIndex: 0, text }),
      h(
        "p",
        {},
        h("button", {
          type: "button",
          class: "copy",
          text: t("copy"),
          onclick: async () => {
            status.textContent = (await copyText(text)) ? t("copied") : t("copyFailed");
          },
        }),
        " ",
        status,
      ),
    );
  });
  return section;
}

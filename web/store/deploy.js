// The deploy dialog: one to eight devices, the context length and the
// download source as the descriptor offers them, a warning when a ticked
// device's model is ready (deploying it again stops that model), then the
// deployment request with the confirmation exchange when other model
// services must stop. One dialog at a time; the page's one thread drives it.

import { service } from "./api.js";
import { withConfirmation } from "./confirm.js";
import { newestRecords } from "./devices.js";
import { h, setServiceText } from "./dom.js";
import { serviceText, t } from "./texts.js";

// The service takes one to eight devices per request.
export const MAX_DEVICES = 8;

// The descriptor's parameter with this id, or an empty object.
export function parameter(descriptor, id) {
  const list = descriptor && Array.isArray(descriptor.parameters) ? descriptor.parameters : [];
  return list.find((p) => p.id === id) || {};
}

function chosenSerials(choices) {
  return [...choices.querySelectorAll("input[type=checkbox]:checked")].map((c) => c.value);
}

// Opens the dialog over `devices` (with their requirements answers) and the
// user's `records`. Calls onDeployed(records) after a 202.
export function openDeployDialog(descriptor, devices, records, onDeployed) {
  const dialog = document.getElementById("deploy-dialog");
  const form = document.getElementById("deploy-form");
  const choices = document.getElementById("device-choices");
  const count = document.getElementById("chosen-count");
  const submit = document.getElementById("deploy-submit");
  const error = document.getElementById("deploy-error");
  const ctx = document.getElementById("context-length");
  const provider = document.getElementById("model-provider");

  const ctxParam = parameter(descriptor, "contextLength");
  ctx.min = ctxParam.min ?? "";
  ctx.max = ctxParam.max ?? "";
  ctx.step = ctxParam.step ?? 1;
  ctx.value = ctxParam.default ?? "";
  document.getElementById("context-hint").textContent = t(
    "contextRange",
    ctxParam.min,
    ctxParam.max,
    ctxParam.default,
  );
  const source = parameter(descriptor, "modelProvider");
  provider.replaceChildren(
    ...(source.options || []).map((o) =>
      h("option", { value: o.value, text: o.label, selected: o.value === source.default }),
    ),
  );
  document.getElementById("provider-hint").textContent = source.description || "";
  document.getElementById("device-legend").textContent = t("chooseDevices", MAX_DEVICES);

  const newest = newestRecords(records);
  const nameOf = (d) => {
    const r = newest.get(d.serialNumber);
    return (r && r.deviceName) || d.name || d.serialNumber;
  };
  const warning = document.getElementById("redeploy-warning");
  const update = () => {
    const chosen = chosenSerials(choices);
    count.textContent = t("chosen", chosen.length);
    submit.disabled = chosen.length < 1 || chosen.length > MAX_DEVICES;
    const serving = devices.filter((d) => chosen.includes(d.serialNumber) && d.modelReady);
    warning.textContent = serving.map((d) => t("redeployWarning", nameOf(d))).join("\n");
    warning.hidden = serving.length === 0;
  };
  choices.replaceChildren(
    ...devices.map((d) => {
      const req = d.req || {};
      const usable = Boolean(req.online);
      const stops = Array.isArray(req.protectedProcessIds) ? req.protectedProcessIds : [];
      const note = !usable
        ? serviceText(req.resourceError).text || t("offline")
        : stops.length
          ? `${t("servicesToStop")}: ${stops.join(", ")}`
          : d.modelReady
            ? t("modelReady")
            : "";
      return h(
        "label",
        { class: usable ? "choice" : "choice disabled" },
        h("input", {
          type: "checkbox",
          value: d.serialNumber,
          disabled: !usable,
          onchange: update,
        }),
        h(
          "span",
          {},
          h("strong", { text: nameOf(d) }),
          h("span", { class: "muted mono", text: ` ${d.serialNumber}` }),
          note ? h("small", { class: usable ? "muted" : "warn", text: note }) : null,
        ),
      );
    }),
  );
  error.hidden = true;
  update();

  form.onsubmit = async (ev) => {
    ev.preventDefault();
    error.hidden = true;
    submit.disabled = true;
    const base = { serialNumbers: chosenSerials(choices), modelProvider: provider.value };
    // Left empty, the service takes its default; any number goes as typed,
    // so that the service's own range check answers it.
    if (ctx.value.trim() !== "") base.contextLength = Number(ctx.value);
    const reply = await withConfirmation((extra) =>
      service("POST", "/api/v1/deployments", { ...base, ...extra }),
    );
    update();
    if (reply.ok) {
      dialog.close();
      onDeployed(reply.data && reply.data.records);
      return;
    }
    if (reply.declined) return;
    setServiceText(error, reply.error);
    error.hidden = false;
  };
  document.getElementById("deploy-cancel").onclick = () => dialog.close();
  dialog.showModal();
}

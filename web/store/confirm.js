// The confirmation exchange: when the service answers that other model
// services must stop first, the page shows them, and on the user's yes sends
// the same request again with both flags and the ids as the service listed
// them. Also the plain yes/no before a delete or a stop. One dialog of each kind is open
// at a time (they are modal); the page's one thread drives them.

import { h, setServiceText } from "./dom.js";

// Shows the dialog and settles with true when `yes` is clicked, false when
// `no` is or the dialog is closed otherwise (Escape).
function ask(dialog, yes, no) {
  return new Promise((resolve) => {
    let answer = false;
    const onYes = () => {
      answer = true;
      dialog.close();
    };
    const onNo = () => dialog.close();
    const onClose = () => {
      yes.removeEventListener("click", onYes);
      no.removeEventListener("click", onNo);
      resolve(answer);
    };
    yes.addEventListener("click", onYes);
    no.addEventListener("click", onNo);
    dialog.addEventListener("close", onClose, { once: true });
    dialog.showModal();
  });
}

// The blocked answer's reasons and ids in the dialog; true when confirmed.
export function askToStop(answer) {
  const dialog = document.getElementById("confirm-dialog");
  const reasons = Array.isArray(answer.blockReasons) ? answer.blockReasons : [];
  const lines = [answer.error, ...reasons].filter(Boolean);
  document
    .getElementById("confirm-reasons")
    .replaceChildren(
      ...lines.map((r) => {
        const li = h("li", {});
        setServiceText(li, r);
        return li;
      }),
    );
  document
    .getElementById("confirm-services")
    .replaceChildren(
      ...answer.protectedProcessIds.map((id) => h("li", { class: "mono", text: id })),
    );
  const yes = document.getElementById("confirm-stop");
  return ask(dialog, yes, document.getElementById("confirm-back"));
}

// Sends `send(extra)` and, as long as the service asks for the confirmation
// and the user gives it, sends again with the confirmation members. Answers
// the last reply; a declined confirmation answers {ok: false, declined}.
export async function withConfirmation(send) {
  let reply = await send(undefined);
  while (!reply.ok && reply.status === 409 && reply.data && reply.data.requiresConfirmation) {
    const ids = Array.isArray(reply.data.protectedProcessIds) ? reply.data.protectedProcessIds : [];
    if (!(await askToStop(reply.data))) return { ok: false, declined: true };
    reply = await send({ stopExisting: true, stopProtected: true, protectedProcessIds: ids });
  }
  return reply;
}

// A yes/no question in the ask dialog, with its title and the text of its
// yes button; settles with true when the user says yes. With `run`, the yes
// runs it while the dialog stays open: its answer is an error text to show
// there, or '' for done.
export function askFirst({ title, question, yes: yesText }, run = async () => "") {
  const dialog = document.getElementById("ask-dialog");
  const error = document.getElementById("ask-error");
  const yes = document.getElementById("ask-yes");
  const no = document.getElementById("ask-back");
  document.getElementById("ask-title").textContent = title;
  document.getElementById("ask-question").textContent = question;
  yes.textContent = yesText;
  error.hidden = true;
  return new Promise((resolve) => {
    let done = false;
    const onYes = async () => {
      yes.disabled = true;
      const text = await run();
      yes.disabled = false;
      if (text) {
        error.textContent = text;
        error.hidden = false;
        return;
      }
      done = true;
      dialog.close();
    };
    const onNo = () => dialog.close();
    yes.addEventListener("click", onYes);
    no.addEventListener("click", onNo);
    dialog.addEventListener(
      "close",
      () => {
        yes.removeEventListener("click", onYes);
        no.removeEventListener("click", onNo);
        resolve(done);
      },
      { once: true },
    );
    dialog.showModal();
  });
}

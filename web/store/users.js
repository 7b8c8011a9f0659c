// The demo's user switcher: when the gateway in front of the page answers
// /_gateway/users, a select in the header signs in as another user (the
// gateway then sends that user's id to the service). Absent otherwise. The
// page's one thread drives it.

import { local } from "./api.js";
import { h } from "./dom.js";

// Shows the switcher when the gateway offers users; calls onSwitched(id)
// after a switch. Answers the current user's id, or '' without a gateway.
export async function setUpUsers(onSwitched) {
  const reply = await local("GET", "/_gateway/users");
  if (!reply.ok || !reply.data || !Array.isArray(reply.data.users)) return "";
  const select = document.getElementById("user-select");
  select.replaceChildren(
    ...reply.data.users.map((u) =>
      h("option", { value: u.id, text: u.name || u.id, selected: u.id === reply.data.current }),
    ),
  );
  select.onchange = async () => {
    const answer = await local("POST", "/_gateway/signin", { user: select.value });
    if (!answer.ok) return;
    onSwitched(answer.data && answer.data.current ? answer.data.current : select.value);
  };
  document.getElementById("user-switch").hidden = false;
  return reply.data.current || "";
}

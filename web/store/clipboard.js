// Copying a text to the clipboard, for the copy buttons of the agent
// configuration and the log. Runs on the page's one thread.

import { h } from "./dom.js";

// True when the text reached the clipboard.
export async function copyText(text) {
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

// A few helpers to build and change the page's elements. Runs on the page's
// one thread.

import { serviceText } from "./texts.js";

// Creates an element: `attrs` sets properties (class, text, on... handlers,
// dataset, aria-* and other attributes); children are nodes or texts.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === "class") el.className = v;
    else if (k === "text") el.textContent = v;
    else if (k === "dataset") Object.assign(el.dataset, v);
    else if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k in el && !k.includes("-")) el[k] = v;
    else el.setAttribute(k, v === true ? "" : v);
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : String(c));
  }
  return el;
}

// Sets a text only when it changed, so that a selection in it survives polls.
export function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// Shows or hides an element.
export function show(el, visible) {
  el.hidden = !visible;
}

// Shows a text of the service in the current language; a translated one
// keeps the service's own words in the tooltip.
export function setServiceText(el, text) {
  const shown = serviceText(text);
  setText(el, shown.text);
  if (shown.original) el.title = shown.original;
  else el.removeAttribute("title");
}

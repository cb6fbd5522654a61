// Small writers that touch the page only when something changes. Every text
// is written as text: nothing from outside is ever parsed as markup.

import { makeIcon } from './icons.js';
import { fillTemplate } from './texts.js';

// Gives whether the text changed.
export function setText(el, value) {
  if (el.textContent === value) return false;
  el.textContent = value;
  return true;
}

// Writes a text given in runs, one text node per run, setting only the runs
// that changed. The engine keeps memory for every string it lays out, so a
// text that changes on a timer is cut into runs that each take few values
// (the seconds of a clock: sixty), never written whole as a new string.
export function setTextRuns(el, runs) {
  const nodes = el.childNodes;
  const kept = nodes.length === runs.length && [...nodes].every((n) => n.nodeType === Node.TEXT_NODE);
  if (!kept) {
    el.replaceChildren(...runs.map((r) => document.createTextNode(r)));
    return;
  }
  runs.forEach((r, i) => {
    if (nodes[i].data !== r) nodes[i].data = r;
  });
}

// Writes a template's text with its {id} in a span of class "id-text", which
// keeps the ID's groups on one line wherever the rest of the text wraps.
export function setTextWithId(el, template, values) {
  const full = fillTemplate(template, values);
  const id = String(values.id);
  const shown = el.querySelector(':scope > .id-text');
  if (el.textContent === full && shown?.textContent === id) return;
  const at = template.indexOf('{id}');
  if (at < 0) {
    el.textContent = full;
    return;
  }
  const idSpan = document.createElement('span');
  idSpan.className = 'id-text';
  idSpan.textContent = id;
  el.replaceChildren(
    fillTemplate(template.slice(0, at), values),
    idSpan,
    fillTemplate(template.slice(at + '{id}'.length), values),
  );
}

export function setHidden(el, hidden) {
  if (el.hidden !== hidden) el.hidden = hidden;
}

export function setAttr(el, name, value) {
  if (el.getAttribute(name) !== value) el.setAttribute(name, value);
}

export function setDisabled(el, disabled) {
  if (el.disabled !== disabled) el.disabled = disabled;
}

// The icons each container has shown, by name and size, and the key of the
// one it shows now. An icon shown again (the copy button's, after each
// "Copiado!") is the node drawn the first time, put back: each new drawing
// is memory the engine keeps for a while.
const containerIcons = new WeakMap(); // container -> { key, made: Map(key -> node) }

function iconsOf(container) {
  let icons = containerIcons.get(container);
  if (!icons) {
    icons = { key: null, made: new Map() };
    containerIcons.set(container, icons);
  }
  return icons;
}

export function hasIconShown(container) {
  const icons = containerIcons.get(container);
  return icons?.key != null && icons.made.get(icons.key).parentNode === container;
}

export function setIcon(container, name, size) {
  const icons = iconsOf(container);
  const key = `${name}/${size}`;
  if (icons.key === key && hasIconShown(container)) return;
  let node = icons.made.get(key);
  if (!node) {
    node = makeIcon(name, size);
    icons.made.set(key, node);
  }
  container.replaceChildren(node);
  icons.key = key;
}

export function clearIcon(container) {
  if (hasIconShown(container)) container.replaceChildren();
  const icons = containerIcons.get(container);
  if (icons) icons.key = null;
}

// The listeners given through `listen`, by element, so that a new copy of the
// element gets them too.
const elementListeners = new WeakMap(); // element -> [[type, handler]]

export function listen(el, type, handler) {
  el.addEventListener(type, handler);
  const list = elementListeners.get(el) ?? [];
  list.push([type, handler]);
  elementListeners.set(el, list);
}

// Makes a new copy of the element: the same attributes, the same children
// (moved, not copied), the same icons, the listeners given through `listen`
// and, for a field, the same text. The copy takes the element's place or,
// with `keepOld`, stands just before it, the old element staying where it is.
// Gives the copy.
export function renewElement(old, { keepOld = false } = {}) {
  const fresh = old.cloneNode(false);
  fresh.append(...old.childNodes);
  if (old instanceof HTMLInputElement) fresh.value = old.value;
  const icons = containerIcons.get(old);
  if (icons) containerIcons.set(fresh, icons);
  const listeners = elementListeners.get(old);
  if (listeners) {
    for (const [type, handler] of listeners) fresh.addEventListener(type, handler);
    elementListeners.set(fresh, [...listeners]);
  }
  if (keepOld) old.before(fresh);
  else old.replaceWith(fresh);
  return fresh;
}

// Makes the group hold one box per text, in order.
export function fillDigitBoxes(group, texts) {
  while (group.children.length > texts.length) group.lastElementChild.remove();
  while (group.children.length < texts.length) {
    const box = document.createElement('span');
    box.className = 'digit-box';
    box.setAttribute('aria-hidden', 'true');
    group.appendChild(box);
  }
  texts.forEach((t, i) => setText(group.children[i], t));
}

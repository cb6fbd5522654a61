// Small writers that touch the page only when something changes. Every text
// is written as text: nothing from outside is ever parsed as markup.

import { makeIcon } from './icons.js';
import { fillTemplate } from './texts.js';

export function setText(el, value) {
  if (el.textContent !== value) el.textContent = value;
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

// The icon each container shows, so that an icon is replaced only when the
// one to show changes.
const shownIcons = new WeakMap();

export function hasIconShown(container) {
  const shown = shownIcons.get(container);
  return shown !== undefined && shown.node.parentNode === container;
}

export function setIcon(container, name, size) {
  const key = `${name}/${size}`;
  const shown = shownIcons.get(container);
  if (shown && shown.key === key && shown.node.parentNode === container) return;
  const node = makeIcon(name, size);
  container.replaceChildren(node);
  shownIcons.set(container, { key, node });
}

export function clearIcon(container) {
  if (hasIconShown(container)) container.replaceChildren();
  shownIcons.delete(container);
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

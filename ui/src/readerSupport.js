// What the program does for the desktop's screen reader, Orca 43.1, reading
// it in the desktop's web engine, WebKitGTK 2.50: every such workaround is
// listed here, and the page's own are made here. Orca reads this engine with
// a script of its own that does less than its reading of other engines:
//
// - The engine tells it nothing when a control's name changes, and it keeps
//   the name it read first. An element it has never read is read afresh.
// - It keeps a reading place: the object its navigation keys (p, b, e, h, g…)
//   last reached, or where the caret last moved by a key other than Tab
//   (typing in a field). A control that takes focus while it is that place is
//   not spoken, and Orca does not take it as focused: it reads on from where
//   it was, and takes the letters and digits typed into a field for its own
//   commands. Tab does not move the reading place.
// - The reading place goes with the element that holds it: hidden, removed or
//   moved, and navigation finds nothing more ("No more buttons.").
// - It lists a document's paragraphs, buttons and fields the first time it is
//   asked for them and keeps the lists.
// - A field whose text is all selected, as Tab leaves it, is read with its
//   placeholder in place of its text.
// - It reads no live region, speaks nothing for a focused group, reads nothing
//   for a paragraph that holds a control, and finds no text in what the style
//   sheet makes unselectable.
//
// Made here:
// - A renamed control is swapped for a new copy of itself, once focus has
//   left it.
// - A control is swapped for a new copy just before it takes focus. Since the
//   page cannot tell where the reading place is (a button has no caret), the
//   old one stays just after it, off the screen and passed over by
//   navigation, for as long as it may still hold the reading place:
//   navigation then goes on from there.
// - A field shows its placeholder only while it is empty.
// - Showing a panel or a view puts the reading place at its start: at the end
//   of an unseen line before its first paragraph (at the line's start, Orca
//   would speak its first letter after an arrow key). A field of the new view
//   takes focus only once the engine has told Orca of that place.
// In the markup (index.html): each panel's content is a document of its own,
// made anew here when the panel shows another view, and starts with that
// unseen line, the tab's name; the ID and the password are focusable images;
// the error lines are live regions; the name line's text is a paragraph of its
// own beside its button; the consent dialog is described part by part.
// Elsewhere: text is kept unselectable by events, not by the style sheet
// (selectionGuard.js); and the window shell speaks each new text of the live
// regions through a notification (shell/gtk/live_regions.js).
//
// In other engines none of this changes what is read, but for the start line,
// which says the panel's name once more: a copy has the same name and place,
// and the old copies are hidden from everyone.

import { renewElement } from './dom.js';
import { canTakeFocus } from './focusKeeper.js';

// The old copies kept for the reading place, oldest first: enough for every
// control of the page to have been reached since the reading place was last
// known to move.
const MAX_KEPT_COPIES = 24;
const KEPT_CLASS = 'reader-kept';
const UNSEEN_CLASS = 'is-unseen';
// How long the engine takes, at most, to tell the screen reader where the
// caret went.
const READING_SETTLE_MS = 60;
const TAB_READING_DELAY_MS = 100;
// Swapped before taking focus: controls the reading place can be on. Tabs are
// never on it, and keep their element for the tab list's sake.
const SWAPPED = 'button:not([role="tab"]), input, [role="img"][tabindex]';

const isField = (el) => el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement;
// Where a field keeps its placeholder while it has text.
const PLACEHOLDER_KEPT = 'data-placeholder';

// Sets the field's placeholder as its text stands: gone while there is text.
function fitPlaceholder(field) {
  if (!field.hasAttribute(PLACEHOLDER_KEPT)) {
    if (!field.placeholder) return;
    field.setAttribute(PLACEHOLDER_KEPT, field.placeholder);
  }
  if (field.value) field.removeAttribute('placeholder');
  else field.placeholder = field.getAttribute(PLACEHOLDER_KEPT);
}

// This engine is the one whose pages reach their window through
// window.webkit.messageHandlers.
export const inThisEngine = () => typeof window.webkit?.messageHandlers === 'object';

// els: the page's elements by key, kept pointing at each element's newest
// copy; exposeKept: whether old copies stay in the accessible tree.
export function createReaderSupport({ els, doc = document, exposeKept = inThisEngine() }) {
  const waiting = new Set(); // keys of elements renamed while they held focus
  const kept = []; // old copies that may still hold the reading place
  let settling = null; // timer while the engine has yet to tell of a new reading place
  let waitingFocus = null; // { find(), select }: the focus asked for meanwhile
  let tabTimer = null; // the reading start of a tab just shown

  function forgetKept(which = () => true) {
    for (let i = kept.length - 1; i >= 0; i--) {
      if (!which(kept[i])) continue;
      kept[i].remove();
      kept.splice(i, 1);
    }
  }

  // Makes an old copy one that navigation passes over: no control (a
  // disabled one, or an image no more), no focus stop, out of the layout and
  // off the screen. In this engine it stays in the accessible tree, so that
  // it keeps its place there (an object left out of the tree has none, and
  // navigation from it starts again at the top); in others it is hidden.
  function keep(old) {
    old.removeAttribute('id');
    old.removeAttribute('tabindex');
    if ('disabled' in old) old.disabled = true;
    if (old.getAttribute('role') === 'img') old.setAttribute('role', 'group');
    old.classList.add(KEPT_CLASS);
    if (!exposeKept) old.classList.add(UNSEEN_CLASS);
  }

  // Puts a new copy in the element's place; the old one stays unseen just
  // after it, where navigation goes on from it to what follows. Gives the copy.
  function swap(old) {
    const fresh = renewElement(old, { keepOld: true });
    for (const key of Object.keys(els)) if (els[key] === old) els[key] = fresh;
    keep(old);
    // An old copy whose part of the page was hidden or taken away has lost its
    // accessible object with it, and holds nothing any more.
    forgetKept((el) => !el.isConnected || el.closest('[hidden]'));
    kept.push(old);
    if (kept.length > MAX_KEPT_COPIES) kept.shift().remove();
    return fresh;
  }

  const holdsFocus = (key) => els[key].contains(doc.activeElement);

  function swapWaiting() {
    for (const key of waiting) {
      if (holdsFocus(key)) continue;
      waiting.delete(key);
      swap(els[key]);
    }
  }

  // The element of `key` has a new name.
  function renamed(key) {
    waiting.add(key);
    swapWaiting();
  }

  // Gives focus to `el`, as a new copy when it is a control; `select` selects
  // a field's text, as Tab does. Just after a reading place was set, focus
  // waits until the engine has told the screen reader of it: the engine tells
  // only where the caret is by then, and a field that takes focus takes the
  // caret.
  function focus(el, { select = false } = {}) {
    if (settling !== null) {
      // The element may be renewed meanwhile: the page's own are found again by key.
      const key = Object.keys(els).find((k) => els[k] === el);
      waitingFocus = { find: () => (key ? els[key] : el), select };
      return;
    }
    const swapped = el !== doc.activeElement && el.matches(SWAPPED) && canTakeFocus(el);
    const target = swapped ? swap(el) : el;
    if (isField(target)) fitPlaceholder(target);
    target.focus();
    if (select && isField(target)) target.select();
  }

  function settled() {
    settling = null;
    const waited = waitingFocus;
    waitingFocus = null;
    if (waited && waited.find().isConnected) focus(waited.find(), { select: waited.select });
  }

  // A tab was shown: the reading place goes to its panel's start once the
  // screen reader has heard of the tab (a reading place set earlier makes it
  // take the tab's selection for news and say the tab again).
  function tabShown(panel) {
    clearTimeout(tabTimer);
    tabTimer = setTimeout(() => startReading(panel), TAB_READING_DELAY_MS);
  }

  // Puts the reading place at the start of the panel shown. Focus stays where
  // it is; a field that has focus keeps its caret, unless its view is gone
  // (a caret put elsewhere while a field has focus reaches no screen reader).
  function startReading(panel) {
    clearTimeout(tabTimer);
    const active = doc.activeElement;
    if (active && (isField(active) || active.isContentEditable)) {
      if (!active.closest('[hidden]')) return;
      active.blur();
    }
    const start = panel.querySelector('.panel-start')?.firstChild;
    if (!start || !panel.isConnected || panel.hidden) return;
    doc.getSelection()?.collapse(start, start.length);
    clearTimeout(settling);
    settling = setTimeout(settled, READING_SETTLE_MS);
  }

  // The panel shows another view: its content becomes a new document.
  function renewDocument(panel) {
    const content = panel.querySelector(':scope > .panel-content');
    forgetKept((el) => content.contains(el));
    renewElement(content);
    startReading(panel);
  }

  doc.addEventListener('focusin', swapWaiting);
  // Typing moves the reading place into the field.
  doc.addEventListener('input', (event) => {
    if (!isField(event.target)) return;
    fitPlaceholder(event.target);
    forgetKept();
  });

  return { renamed, focus, tabShown, renewDocument };
}

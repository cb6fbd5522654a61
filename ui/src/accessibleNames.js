// Keeps what a screen reader reads of a control the same as what it says
// now. The desktop's web engine tells screen readers nothing when an
// element's name changes (its text or its aria-label), and the screen reader
// keeps reading the name it read first; an element it has never read is read
// afresh. So an element whose name changed is swapped for a new copy of
// itself, with the same attributes, children and listeners. A focused element
// is swapped only once focus has gone elsewhere: a swap never moves focus.

import { renewElement } from './dom.js';

// els: the page's elements by key, kept pointing at each element's newest
// copy; listeners: for each key, the listeners every copy gets ({ click: fn }).
export function createNameRenewer({ els, listeners, doc = document }) {
  const waiting = new Set(); // keys of elements renamed while they held focus

  function attach(key) {
    for (const [type, handler] of Object.entries(listeners[key] ?? {})) els[key].addEventListener(type, handler);
  }

  const holdsFocus = (key) => els[key].contains(doc.activeElement);

  function swapWaiting() {
    for (const key of waiting) {
      if (holdsFocus(key)) continue;
      waiting.delete(key);
      els[key] = renewElement(els[key]);
      attach(key);
    }
  }

  // The element of `key` has a new name.
  function renamed(key) {
    waiting.add(key);
    swapWaiting();
  }

  for (const key of Object.keys(listeners)) attach(key);
  doc.addEventListener('focusin', swapWaiting);
  return { renamed };
}

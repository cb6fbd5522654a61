// Tab and Shift+Tab go round the controls of the page: from the last control
// to the first and back, never out of the page to the window around it. While
// the consent dialog is open the rest of the page is inert, so they go round
// the dialog's buttons.

import { canTakeFocus } from './focusKeeper.js';

// This engine (WebKitGTK) names Shift+Tab (the X key ISO_Left_Tab)
// "Unidentified"; its physical key is still Tab.
export const isTabKey = (event) => event.key === 'Tab' || event.code === 'Tab';

const FOCUSABLE = 'button, input, select, textarea, a[href], [tabindex]';

// The page's tab stops in document order: what can take focus, is laid out,
// is seen and has a tab index of 0 or more.
export function tabStops(root = document) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(
    (el) =>
      el.tabIndex >= 0 &&
      canTakeFocus(el) &&
      el.getClientRects().length > 0 &&
      getComputedStyle(el).visibility === 'visible',
  );
}

// The stop that Tab (or, `backwards`, Shift+Tab) reaches from `from`: the
// next one after it in document order, round to the first after the last.
// Null when the page has none.
export function nextTabStop(from, backwards, root = document) {
  const stops = tabStops(root);
  if (stops.length === 0) return null;
  const at = stops.indexOf(from);
  if (at >= 0) return stops[(at + (backwards ? stops.length - 1 : 1)) % stops.length];
  // From an element that is no stop (the page, a panel, the dialog box): the
  // first stop after it, or the last before it.
  const after = (el) => from instanceof Node && from.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING;
  if (backwards) return stops.findLast((el) => !after(el)) ?? stops[stops.length - 1];
  return stops.find(after) ?? stops[0];
}

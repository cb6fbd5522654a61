// Keeps focus in the page when a redraw hides, disables or removes the
// focused control: focus goes to the control that took its place, or to the
// panel shown, never to the document's body.

// Whether the element can hold focus as the page stands.
export function canTakeFocus(el) {
  return el.isConnected && !el.closest('[hidden]') && !el.closest('[inert]') && !el.disabled;
}

// within: the region whose controls are watched; placesFor(lost) lists, best
// first, where focus may go instead of the lost control; focus(el) gives an
// element focus.
export function createFocusKeeper({ within, placesFor, focus = (el) => el.focus() }) {
  // Gives focus to the element, or to the first of its places that can take it.
  function focusNearest(el) {
    for (const place of [el, ...placesFor(el)]) {
      if (canTakeFocus(place)) {
        focus(place);
        return;
      }
    }
  }

  // Runs redraw(); when it took focus from a watched control and gave it to
  // nothing else, moves focus to the nearest place.
  function around(redraw) {
    const before = document.activeElement;
    const watched = before instanceof HTMLElement && before !== within && within.contains(before) ? before : null;
    redraw();
    if (!watched || canTakeFocus(watched)) return;
    const after = document.activeElement;
    if (after !== watched && after !== document.body && after !== null) return;
    focusNearest(watched);
  }

  return { around, focusNearest };
}

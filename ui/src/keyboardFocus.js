// Marks the element that the keyboard moved focus to, so that its focus ring
// shows in every engine. Some engines give no :focus-visible to focus that a
// script moves on a key press after a mouse interaction (the dialog's Tab
// trap, the tab list's arrow keys); the class covers those, and the style
// sheet draws the ring for either.

const KEYBOARD_FOCUS_CLASS = 'is-keyboard-focus';

// Keys that only modify others, and shortcuts, do not make the user a
// keyboard user.
const MODIFIER_KEYS = new Set(['Shift', 'Control', 'Alt', 'AltGraph', 'Meta', 'CapsLock', 'OS']);

export function trackKeyboardFocus(win = window) {
  const doc = win.document;
  let fromKeyboard = false;

  // Capture on the window: runs before any of the page's own key handlers,
  // which may move focus.
  win.addEventListener(
    'keydown',
    (event) => {
      if (MODIFIER_KEYS.has(event.key) || event.ctrlKey || event.altKey || event.metaKey) return;
      fromKeyboard = true;
    },
    true,
  );
  win.addEventListener('pointerdown', () => (fromKeyboard = false), true);
  win.addEventListener('mousedown', () => (fromKeyboard = false), true);

  doc.addEventListener('focusin', (event) => {
    if (fromKeyboard && event.target instanceof win.HTMLElement) event.target.classList.add(KEYBOARD_FOCUS_CLASS);
  });
  doc.addEventListener('focusout', (event) => {
    if (event.target instanceof win.HTMLElement) event.target.classList.remove(KEYBOARD_FOCUS_CLASS);
  });
}

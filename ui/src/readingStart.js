// Where a screen reader of the desktop's web engine starts reading the panel
// shown. That reader lists a document's paragraphs, buttons and fields the
// first time it is asked for them and keeps the lists; and it reads on from
// the last place it read, which a hidden panel takes away with it. So each
// panel's content is a document of its own, made anew when the panel shows
// another view, and showing a panel or a view puts the reading place at its
// start: an unseen line before the first paragraph (the reader goes on from
// the line after the place, and finds text only in a block of its own).

// Puts the caret, which nobody sees outside a field, at the panel's reading
// start. Focus stays where it is; a field that has focus keeps its caret.
export function startReadingAt(panel, doc = document) {
  const active = doc.activeElement;
  if (active && (active.matches('input, textarea') || active.isContentEditable)) return;
  const start = panel.querySelector('.panel-start')?.firstChild;
  if (start && panel.isConnected && !panel.hidden) doc.getSelection()?.collapse(start, 0);
}

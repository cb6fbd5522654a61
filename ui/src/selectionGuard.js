// Text can be selected, and the system menu opened, only in the digit boxes
// and the inputs. The selection is kept by events, not by the style sheet:
// text marked unselectable in the style sheet is empty to screen readers in
// the desktop's web engine, which then cannot read it.

// Where a selection may start and stay: a field, or a digit box whose text is
// shown (a box of dots or bullets is unselectable in the style sheet too).
const SELECTABLE = 'input, .digit-box';

const elementOf = (node) => (node instanceof Element ? node : node?.parentElement ?? null);

export function guardSelection(doc = document) {
  // The system menu only where text can be selected.
  doc.addEventListener('contextmenu', (event) => {
    if (!elementOf(event.target)?.closest(SELECTABLE)) event.preventDefault();
  });
  // A drag, a double click or "select all" outside those starts nothing.
  doc.addEventListener('selectstart', (event) => {
    if (!elementOf(event.target)?.closest(SELECTABLE)) event.preventDefault();
  });
  // A selection begun in the ID's or the password's boxes and dragged past them ends at the
  // last box it reached.
  doc.addEventListener('selectionchange', () => {
    const selection = doc.getSelection();
    if (!selection || selection.isCollapsed || selection.rangeCount === 0) return;
    if (elementOf(doc.activeElement)?.closest('input')) return; // a field's own selection
    const { anchorNode, anchorOffset, focusNode } = selection;
    const group = elementOf(anchorNode)?.closest('.digit-box')?.parentElement;
    if (!group) {
      selection.removeAllRanges();
    } else if (!group.contains(focusNode)) {
      const forward = anchorNode.compareDocumentPosition(focusNode) & Node.DOCUMENT_POSITION_FOLLOWING;
      selection.setBaseAndExtent(anchorNode, anchorOffset, group, forward ? group.childNodes.length : 0);
    }
  });
}

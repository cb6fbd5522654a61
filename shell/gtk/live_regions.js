// Injected at document start beside the bridge. This engine (WebKitGTK 2.50) tells screen readers
// nothing when the text of a live region changes, and the screen reader of this desktop (Orca 43)
// reads its pages without live-region support; so this script watches the page's live regions and
// hands each new text to the window shell, which has the screen reader speak it. It reads the
// page and never changes it. Drop it once the engine and the screen reader read live regions.
(() => {
  if (!window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.ondrel_live)
    return;
  const channel = window.webkit.messageHandlers.ondrel_live;
  // Written in by the backend, as for the bridge: messages without it are dropped.
  const token = '@ONDREL_BRIDGE_TOKEN@';
  const MAX_TEXT = 500;
  const REGIONS = '[aria-live]:not([aria-live="off"]),[role="status"],[role="alert"],[role="log"]';
  const SKIPPED = new Set(['BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'SCRIPT', 'STYLE', 'TEMPLATE']);
  const BLOCKS = new Set(['P', 'DIV', 'LI', 'UL', 'OL', 'SECTION', 'H1', 'H2', 'H3', 'H4', 'H5', 'H6']);
  // The text each region last spoke, kept until the region itself is hidden or emptied.
  const told = new WeakMap();

  const shown = (el) => !el.hidden && el.getAttribute('aria-hidden') !== 'true';

  // A region's text as a screen reader would read it whole: hidden parts and controls left out,
  // and a full stop after a block that ends without a mark, for the pause a reader makes between
  // paragraphs.
  function textOf(region) {
    const blocks = [];
    let current = '';
    const endBlock = () => {
      const t = current.replace(/\s+/g, ' ').trim();
      if (t) blocks.push(t);
      current = '';
    };
    let size = 0; // what has been read: past the bound the rest is not read at all
    const walk = (node) => {
      for (let child = node.firstChild; child && size <= MAX_TEXT; child = child.nextSibling) {
        if (child.nodeType === Node.TEXT_NODE) {
          size += child.data.length;
          current += child.data.slice(0, MAX_TEXT + 1);
        } else if (child.nodeType === Node.ELEMENT_NODE && shown(child) && !SKIPPED.has(child.tagName)) {
          const block = BLOCKS.has(child.tagName);
          if (block) endBlock();
          walk(child);
          if (block) endBlock();
        }
      }
    };
    walk(region);
    endBlock();
    const paused = blocks.map((t, i) => (i < blocks.length - 1 && !/[.!?…:;,]$/u.test(t) ? `${t}.` : t));
    return paused.join(' ').slice(0, MAX_TEXT);
  }

  // Whether the part of the page around the region is shown. (A region behind the consent
  // dialog, which makes the rest of the page inert, still speaks.)
  function inView(region) {
    for (let el = region.parentElement; el; el = el.parentElement) if (!shown(el)) return false;
    return true;
  }

  // A region speaks a new text once, when it can be seen. A region hidden or emptied has said
  // nothing, so the same text shown again in it is news; a region only put out of view with the
  // part of the page around it (the other tab) keeps what it said, and says on its return what
  // changed meanwhile.
  function check() {
    for (const region of document.querySelectorAll(REGIONS)) {
      const text = shown(region) ? textOf(region) : '';
      if (!text) {
        told.delete(region);
      } else if (text !== told.get(region) && inView(region)) {
        told.set(region, text);
        channel.postMessage(JSON.stringify({ token, text }));
      }
    }
  }

  const inRegion = (node) => {
    const el = node.nodeType === Node.ELEMENT_NODE ? node : node.parentElement;
    return Boolean(el && el.closest(REGIONS));
  };

  const observer = new MutationObserver((records) => {
    // The page's timers rewrite texts outside the regions every second: only changes that can
    // touch a region lead to a look at the regions.
    if (records.some((r) => r.type === 'attributes' || inRegion(r.target))) check();
  });
  observer.observe(document, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: ['hidden', 'aria-hidden', 'aria-live', 'role'],
  });
})();

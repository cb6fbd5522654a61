// The recent-computers list on the access panel: filled when a request
// rings, drawn as one open button and one remove button per computer.

import { listen } from './dom.js';
import { formatId } from './ids.js';
import { makeIcon } from './icons.js';
import { loadRecents, rememberRecent, removeRecent } from './recents.js';
import { fill, text } from './texts.js';

const OPEN_ICON_SIZE = 20;
const REMOVE_ICON_SIZE = 18;

function span(className, content) {
  const el = document.createElement('span');
  el.className = className;
  if (typeof content === 'string') el.textContent = content;
  else if (content) el.appendChild(content);
  return el;
}

// els: the page's elements; onOpen(digits) asks to connect; onRemoved() after
// an entry was removed.
export function createRecentsView({ els, onOpen, onRemoved, now = () => Date.now() }) {
  let recents = loadRecents();
  let lastRecordedSessionId = null;
  let recentsKey = '';

  function recordRinging(snapshot) {
    const out = snapshot.outgoing;
    if (!out || out.stage !== 'ringing') return;
    if (typeof out.session_id !== 'string' || out.session_id === '') return;
    if (out.session_id === lastRecordedSessionId) return;
    lastRecordedSessionId = out.session_id;
    recents = rememberRecent(recents, out.target, out.device_name, now());
  }

  function entryItem(entry, disabled) {
    const shownName = entry.name ? entry.name : text('access.unnamedComputer');
    const grouped = formatId(entry.id);

    const open = document.createElement('button');
    open.type = 'button';
    open.className = 'recent-open';
    open.disabled = disabled;
    open.setAttribute('aria-label', fill('access.recentConnect', { nome: shownName, id: grouped }));
    const label = span('recent-text');
    label.append(span('recent-name', shownName), span('recent-id', grouped));
    open.append(span('recent-icon', makeIcon('monitor', OPEN_ICON_SIZE)), label);
    listen(open, 'click', () => {
      els.idInput.value = grouped;
      onOpen(String(entry.id));
    });

    const remove = document.createElement('button');
    remove.type = 'button';
    remove.className = 'recent-remove';
    const removeLabel = fill('access.recentRemove', { nome: shownName });
    remove.setAttribute('aria-label', removeLabel);
    remove.title = removeLabel;
    remove.appendChild(makeIcon('x', REMOVE_ICON_SIZE));
    listen(remove, 'click', () => {
      recents = removeRecent(recents, entry.id);
      onRemoved();
    });

    const li = document.createElement('li');
    li.className = 'recent';
    li.append(open, remove);
    return li;
  }

  // Rebuilt only when the entries or the disabled state change, so that focus
  // inside the list survives other redraws.
  function renderRecents(disabled) {
    const key = JSON.stringify([recents, disabled]);
    if (key === recentsKey) return;
    recentsKey = key;
    els.recentList.replaceChildren(...recents.map((e) => entryItem(e, disabled)));
    els.recentList.hidden = recents.length === 0;
    els.recentEmpty.hidden = recents.length !== 0;
  }

  return { recordRinging, renderRecents };
}

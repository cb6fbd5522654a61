// The page's controller: follows the backend's state snapshots, draws every
// region from the latest one, and turns the user's actions into commands.
// The page decides nothing about requests and sessions; a command's success
// shows only through the next snapshot.

import { api, commandErrorCode, onStateEvent } from './api.js';
import { clearIcon, fillDigitBoxes, listen, setAttr, setDisabled, setHidden, setIcon, setText, setTextWithId } from './dom.js';
import { lookUpElements } from './elements.js';
import { hasIcon, makeIcon, DEFAULT_ICON_SIZE } from './icons.js';
import { checkTarget, extractPastedId, formatId, formatTypedId, groupDigits } from './ids.js';
import { createFocusKeeper } from './focusKeeper.js';
import { trackKeyboardFocus } from './keyboardFocus.js';
import { createReaderSupport } from './readerSupport.js';
import { createRecentsView } from './recentsView.js';
import { createRequestUi } from './request.js';
import { guardSelection } from './selectionGuard.js';
import { isTabKey, nextTabStop } from './tabOrder.js';
import { fill, lookupText, text } from './texts.js';
import { noticeFor, statusFor } from './wording.js';

const TICK_MS = 1000;
const COPIED_MS = 2400;
const ANNOUNCE_DELAY_MS = 50;
// How long an announcement stays in the live region once said: a screen
// reader reading the page later would find it there as if it were news.
const ANNOUNCE_KEPT_MS = 5000;
const UNKNOWN_DIGITS = '\u00B7\u00B7\u00B7';
const HIDDEN_DIGIT = '\u2022';
const TOGGLE_ICON_SIZE = 22;
const COPY_ICON_SIZE = 20;
const CALL_ICON_SIZE = 24;
const NOTICE_ICON_SIZE = 22;

const els = lookUpElements();

// View fields: what the page remembers besides the snapshot.
let currentState = null;
let currentTab = 'receive';
let passwordVisible = true;
let editingName = false;
let nameErrorText = null;
let idErrorText = null;
let accessErrorText = null;
let dismissedOutgoingEndAt = null;
let copiedShown = false;
let copiedTimer = null;
let copyErrorText = null;

// Controls are renewed as the desktop's screen reader needs (readerSupport.js):
// every focus move to a control and every rename goes through it.
const reader = createReaderSupport({ els });
const focus = (el, options) => reader.focus(el, options);

// Gives the element of `key` the accessible name `label`.
function setName(key, label) {
  if (els[key].getAttribute('aria-label') === label) return;
  els[key].setAttribute('aria-label', label);
  reader.renamed(key);
}

const recentsView = createRecentsView({
  els,
  onOpen: (digits) => submitConnect(digits),
  onRemoved: () => {
    renderAll();
    focus(els.idInput);
  },
});

const shownPanel = () => (currentTab === 'receive' ? els.panelReceive : els.panelAccess);

// A control of the access view gives way to the call card's cancel button
// and back to the ID field; anything else to the panel shown.
const focusKeeper = createFocusKeeper({
  within: els.app,
  focus,
  placesFor: (lost) => (els.accessMain.contains(lost) ? [els.callCancel, els.idInput, shownPanel()] : [shownPanel()]),
});

const requestUi = createRequestUi({
  els,
  getState: () => currentState,
  renderAll: () => renderAll(),
  announce: (t) => announce(t),
  focusNearest: (el) => focusKeeper.focusNearest(el),
});

let announcementClearTimer = null;

export function announce(t) {
  els.live.textContent = '';
  setTimeout(() => {
    els.live.textContent = t;
    clearTimeout(announcementClearTimer);
    announcementClearTimer = setTimeout(() => {
      els.live.textContent = '';
    }, ANNOUNCE_KEPT_MS);
  }, ANNOUNCE_DELAY_MS);
}

export function applyState(snapshot) {
  if (currentState && snapshot.version < currentState.version) return;
  const outgoingEnded = Boolean(currentState?.outgoing) && !snapshot.outgoing;
  currentState = snapshot;
  recentsView.recordRinging(snapshot);
  requestUi.announceEnd(snapshot);
  renderAll();
  const focused = document.activeElement;
  const nothingFocused = focused === document.body || focused === null || focused === shownPanel();
  if (outgoingEnded && currentTab === 'access' && nothingFocused) focus(els.idInput);
}

export function renderAll() {
  if (!currentState) return;
  focusKeeper.around(() => {
    renderStatus();
    renderReceive();
    renderAccess();
    requestUi.renderSessionBar();
    requestUi.renderRequest();
  });
}

function renderStatus() {
  const s = statusFor(currentState);
  setAttr(els.statusDot, 'data-tone', s.tone);
  els.statusDot.classList.toggle('is-pulsing', s.pulsing);
  setText(els.statusText, s.text);
  setHidden(els.statusRetry, !s.retry);
}

function renderReceive() {
  const st = currentState;
  const id = st.device_id;
  if (id !== null && id !== undefined) {
    const grouped = formatId(id);
    fillDigitBoxes(els.idDigits, grouped.split(' '));
    setName('idDigits', fill('receive.idAria', { id: grouped }));
  } else {
    fillDigitBoxes(els.idDigits, [UNKNOWN_DIGITS, UNKNOWN_DIGITS, UNKNOWN_DIGITS]);
    setName('idDigits', text('receive.idUnknownAria'));
  }
  const known = id !== null && id !== undefined;
  els.idDigits.classList.toggle('is-unknown', !known);
  els.idDigits.classList.toggle('is-stale', known && st.connection !== 'online');

  const groups = groupDigits(st.password).split(' ');
  if (passwordVisible) {
    fillDigitBoxes(els.pwDigits, groups);
    setName('pwDigits', fill('receive.passwordAria', { senha: groupDigits(st.password) }));
  } else {
    fillDigitBoxes(els.pwDigits, groups.map((g) => HIDDEN_DIGIT.repeat(g.length)));
    setName('pwDigits', text('receive.passwordHiddenAria'));
  }
  els.pwDigits.classList.toggle('is-hidden', !passwordVisible);

  const toggleLabel = text(passwordVisible ? 'receive.hidePassword' : 'receive.showPassword');
  if (els.pwToggle.getAttribute('aria-label') !== toggleLabel) {
    els.pwToggle.title = toggleLabel;
    setIcon(els.pwToggle, passwordVisible ? 'eyeOff' : 'eye', TOGGLE_ICON_SIZE);
    setName('pwToggle', toggleLabel);
  }

  setDisabled(els.copy, !known);
  const copyText = text(copiedShown ? 'receive.copied' : 'receive.copy');
  if (setText(els.copyText, copyText)) reader.renamed('copy');
  setIcon(els.copyIcon, copiedShown ? 'check' : 'copy', COPY_ICON_SIZE);
  setText(els.copyError, copyErrorText ?? '');
  setHidden(els.copyError, copyErrorText === null);

  setText(els.thisComputer, fill('receive.thisComputer', { nome: st.device_name }));
}

function renderAccess() {
  const st = currentState;
  const out = st.outgoing;
  const hasName = st.viewer_name !== null && st.viewer_name !== undefined;

  const nameFormShown = !hasName || editingName;
  const viewChanges = els.nameForm.hidden === nameFormShown;
  setHidden(els.nameForm, !nameFormShown);
  setHidden(els.accessMain, nameFormShown);
  if (viewChanges && !els.panelAccess.hidden) reader.renewDocument(els.panelAccess);
  setHidden(els.nameCancel, !hasName);
  setText(els.nameError, nameErrorText ?? '');
  setHidden(els.nameError, nameErrorText === null);
  setAttr(els.nameInput, 'aria-invalid', nameErrorText === null ? 'false' : 'true');

  setDisabled(els.idInput, Boolean(out));
  setDisabled(els.connectBtn, Boolean(out));
  setText(els.idError, idErrorText ?? '');
  setHidden(els.idError, idErrorText === null);
  setAttr(els.idInput, 'aria-invalid', idErrorText === null ? 'false' : 'true');

  renderCall(out);
  renderNotice(out ? null : currentNotice());
  recentsView.renderRecents(Boolean(out));
  if (hasName) renderNameLine(st.viewer_name);
}

function renderCall(out) {
  setHidden(els.call, !out);
  // The calling halo pulses only while the card shows the call still calling.
  els.callIndicator.classList.toggle('is-calling', Boolean(out) && out.stage !== 'ringing');
  if (!out) return;
  const grouped = formatId(out.target);
  if (out.stage === 'ringing') {
    setIcon(els.callIcon, 'circleCheck', CALL_ICON_SIZE);
    setText(els.callTitle, text('access.ringing'));
    const nome = out.device_name ? out.device_name : text('access.unnamedComputer');
    setTextWithId(els.callDetail, text('access.ringingDetail'), { nome, id: grouped });
    setText(els.callHint, text('access.ringingHint'));
    setHidden(els.callHint, false);
  } else {
    clearIcon(els.callIcon);
    setText(els.callTitle, text('access.calling'));
    setTextWithId(els.callDetail, text('access.callingDetail'), { id: grouped });
    setHidden(els.callHint, true);
  }
  // Unusable until the request has its session ID, but focusable: when the
  // ID field is disabled at the call's start, focus goes to this button.
  setAttr(els.callCancel, 'aria-disabled', String(out.session_id === null || out.session_id === undefined));
}

function currentNotice() {
  if (accessErrorText !== null) return { text: accessErrorText, tone: 'error' };
  const end = currentState.outgoing_end;
  if (end && end.at_ms !== dismissedOutgoingEndAt) return noticeFor(end);
  return null;
}

function renderNotice(notice) {
  setHidden(els.accessNotice, !notice);
  if (!notice) return;
  setText(els.accessNoticeText, notice.text);
  setAttr(els.accessNotice, 'data-tone', notice.tone);
  setIcon(els.accessNoticeIcon, notice.tone === 'error' ? 'circleAlert' : 'info', NOTICE_ICON_SIZE);
}

// "O cliente vê você como <strong>nome</strong>."
function renderNameLine(viewerName) {
  const template = text('access.youAppearAs');
  if (els.nameLineText.textContent === fill('access.youAppearAs', { nome: viewerName })) return;
  const at = template.indexOf('{nome}');
  const strong = document.createElement('strong');
  strong.textContent = viewerName;
  els.nameLineText.replaceChildren(template.slice(0, at), strong, template.slice(at + '{nome}'.length));
}

export function selectTab(tab, moveFocus) {
  currentTab = tab;
  const receive = tab === 'receive';
  setAttr(els.tabReceive, 'aria-selected', String(receive));
  setAttr(els.tabAccess, 'aria-selected', String(!receive));
  els.tabReceive.tabIndex = receive ? 0 : -1;
  els.tabAccess.tabIndex = receive ? -1 : 0;
  setHidden(els.panelReceive, !receive);
  setHidden(els.panelAccess, receive);
  if (moveFocus) focus(receive ? els.tabReceive : els.tabAccess);
  renderAll();
  reader.tabShown(shownPanel());
}

const TAB_KEYS = {
  ArrowLeft: () => (currentTab === 'receive' ? 'access' : 'receive'),
  ArrowRight: () => (currentTab === 'receive' ? 'access' : 'receive'),
  Home: () => 'receive',
  End: () => 'access',
};

export function submitConnect(typed) {
  accessErrorText = null;
  const checked = checkTarget(typed, currentState?.device_id ?? null);
  if (checked.error) {
    idErrorText = checked.error;
    renderAll();
    focus(els.idInput);
    return;
  }
  idErrorText = null;
  renderAll();
  api.connect(checked.target).catch((failure) => {
    const code = commandErrorCode(failure);
    if (code === 'invalid_id' || code === 'self_connect') idErrorText = text(`commandError.${code}`);
    else if (code === 'no_viewer_name') editingName = true;
    else if (code !== null) accessErrorText = text(`commandError.${code}`);
    else accessErrorText = text('common.unknownError');
    renderAll();
  });
}

// The toggle keeps focus and its new name waits until focus leaves it, so
// the new state is said at once: what the password's own name now says.
function togglePassword() {
  passwordVisible = !passwordVisible;
  renderAll();
  announce(els.pwDigits.getAttribute('aria-label'));
}

function copyCredentials() {
  api.copyCredentials().then(
    () => {
      copyErrorText = null;
      copiedShown = true;
      announce(text('receive.copied'));
      clearTimeout(copiedTimer);
      copiedTimer = setTimeout(() => {
        copiedTimer = null;
        copiedShown = false;
        renderAll();
      }, COPIED_MS);
      renderAll();
    },
    (failure) => {
      copiedShown = false;
      copyErrorText = text(commandErrorCode(failure) === 'no_device_id' ? 'receive.copyNeedsId' : 'receive.copyFailed');
      renderAll();
    },
  );
}

function onIdInput() {
  const field = els.idInput;
  const { text: formatted, caret } = formatTypedId(field.value, field.selectionStart);
  if (formatted !== field.value) {
    field.value = formatted;
    field.setSelectionRange(caret, caret);
  }
  idErrorText = null;
  accessErrorText = null;
  dismissedOutgoingEndAt = currentState?.outgoing_end?.at_ms ?? null;
  renderAll();
}

function onIdPaste(event) {
  const pasted = event.clipboardData?.getData('text/plain') ?? '';
  const digits = extractPastedId(pasted);
  if (digits === null) return; // the ordinary paste happens; the input handler formats it
  event.preventDefault();
  const field = els.idInput;
  field.value = groupDigits(digits);
  field.setSelectionRange(field.value.length, field.value.length);
  idErrorText = null;
  accessErrorText = null;
  renderAll();
}

function attachHandlers() {
  listen(els.tabReceive, 'click', () => selectTab('receive', false));
  listen(els.tabAccess, 'click', () => {
    selectTab('access', false);
    if (!els.nameForm.hidden) focus(els.nameInput);
  });
  els.tabs.addEventListener('keydown', (event) => {
    const next = TAB_KEYS[event.key];
    if (!next) return;
    event.preventDefault();
    selectTab(next(), true);
  });
  // Tab goes round the page's controls (tabOrder.js), each reached through the
  // screen reader's needs.
  document.addEventListener('keydown', (event) => {
    if (!isTabKey(event) || event.ctrlKey || event.altKey || event.metaKey) return;
    const next = nextTabStop(document.activeElement, event.shiftKey);
    if (!next) return;
    event.preventDefault();
    focus(next, { select: true });
  });

  listen(els.pwToggle, 'click', togglePassword);
  listen(els.pwNew, 'click', () => {
    api.newPassword().then(
      () => announce(text('receive.newPasswordDone')),
      () => announce(text('common.unknownError')),
    );
  });
  listen(els.copy, 'click', copyCredentials);

  els.nameForm.addEventListener('submit', (event) => {
    event.preventDefault();
    api.setViewerName(els.nameInput.value).then(
      () => {
        editingName = false;
        nameErrorText = null;
        renderAll();
        focus(els.idInput);
      },
      () => {
        nameErrorText = text('name.invalid');
        renderAll();
        focus(els.nameInput);
      },
    );
  });
  listen(els.nameInput, 'input', () => {
    if (nameErrorText === null) return;
    nameErrorText = null;
    renderAll();
  });
  listen(els.nameCancel, 'click', () => {
    editingName = false;
    nameErrorText = null;
    renderAll();
    focus(els.nameChange);
  });
  listen(els.nameChange, 'click', () => {
    editingName = true;
    nameErrorText = null;
    els.nameInput.value = currentState?.viewer_name ?? '';
    renderAll();
    focus(els.nameInput, { select: true });
  });

  els.connectForm.addEventListener('submit', (event) => {
    event.preventDefault();
    submitConnect(els.idInput.value);
  });
  listen(els.idInput, 'input', onIdInput);
  listen(els.idInput, 'paste', onIdPaste);

  listen(els.callCancel, 'click', () => {
    const sessionId = currentState?.outgoing?.session_id;
    if (typeof sessionId === 'string') api.hangup(sessionId).catch(() => {});
  });
  listen(els.statusRetry, 'click', () => {
    api.reconnect().catch(() => {});
  });

  guardSelection();

  requestUi.attach();
}

function fillStaticTexts() {
  for (const el of document.querySelectorAll('[data-text]')) {
    const t = lookupText(el.dataset.text);
    if (t !== undefined) el.textContent = t;
  }
  els.tabs.setAttribute('aria-label', text('tabs.label'));
  els.idInput.placeholder = text('access.idPlaceholder');
  els.nameInput.placeholder = text('name.placeholder');
  els.pwNew.setAttribute('aria-label', text('receive.newPassword'));
  els.pwNew.title = text('receive.newPassword');
  for (const span of document.querySelectorAll('span[data-icon]')) {
    const name = span.dataset.icon;
    if (!hasIcon(name)) continue;
    const size = span.dataset.size ? Number(span.dataset.size) : DEFAULT_ICON_SIZE;
    span.replaceWith(makeIcon(name, size));
  }
}

// Start-up. Failures pass unhandled: without a subscription or a first state
// there is nothing the page could show.
export async function boot() {
  trackKeyboardFocus();
  fillStaticTexts();
  attachHandlers();
  selectTab('receive', false);
  await onStateEvent(applyState);
  applyState(await api.getState());
  setInterval(() => requestUi.tick(), TICK_MS);
}


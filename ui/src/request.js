// The called computer's side: the consent dialog for a pending request and
// the session bar for an active session and, for a while, for its end.

import { api } from './api.js';
import { clearIcon, hasIconShown, listen, setDisabled, setHidden, setIcon, setText, setTextRuns, setTextWithId } from './dom.js';
import { formatId } from './ids.js';
import { fill, nameOrSomeone, text } from './texts.js';
import { countdownRuns, countdownSeconds, elapsedRuns, endBannerFor, initialOf } from './wording.js';

export const END_BANNER_MS = 5000;
// After the dialog closes, clicks are kept from the page behind it for this
// long: the session bar that may appear moves the page under the pointer, and
// a double click that answered must not press what now lies there.
export const DIALOG_CLOSE_SETTLE_MS = 400;
const ENDED_ICON_SIZE = 26;

// getState() gives the snapshot shown (or null); renderAll() redraws the page;
// announce(text) speaks a text; focusNearest(el) focuses el or, when it can no
// longer take focus, the nearest place instead.
export function createRequestUi({ els, getState, renderAll, announce, focusNearest = (el) => el.focus(), now = () => Date.now() }) {
  let responding = false;
  let focusBeforeDialog = null;
  let lastAnnouncedEndAt = null;
  let closedAt = null; // performance.now() at the last close: a monotonic clock
  // Whether the mouse's current run of clicks (a double or triple click)
  // began on the dialog.
  let clicksBeganOnDialog = false;

  const pendingRequest = () => {
    const inc = getState()?.incoming;
    return inc && inc.stage === 'pending' ? inc : null;
  };
  const activeSession = () => {
    const inc = getState()?.incoming;
    return inc && inc.stage === 'active' ? inc : null;
  };
  const dialogOpen = () => !els.request.hidden;

  function openRequest() {
    const focused = document.activeElement;
    focusBeforeDialog = focused instanceof HTMLElement && focused !== document.body ? focused : null;
    els.request.hidden = false;
    els.app.inert = true;
    els.requestDialog.focus();
  }

  function closeRequest() {
    els.request.hidden = true;
    els.app.inert = false;
    if (focusBeforeDialog) focusNearest(focusBeforeDialog);
    focusBeforeDialog = null;
    closedAt = performance.now();
  }

  // The later clicks of a run that began on the dialog, and every click soon
  // after it closed, reach nothing behind it. Only the mouse's clicks count:
  // a click from the keyboard (Enter, Space) has no click count.
  function guardClicks(event) {
    if (dialogOpen()) {
      if (event.type === 'mousedown') clicksBeganOnDialog = els.request.contains(event.target);
      return;
    }
    if (event.detail === 0) return;
    if (event.type === 'mousedown' && event.detail <= 1) clicksBeganOnDialog = false;
    const settling = closedAt !== null && performance.now() - closedAt < DIALOG_CLOSE_SETTLE_MS;
    if (!settling && !(clicksBeganOnDialog && event.detail > 1)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  }

  function renderCountdown() {
    const deadline = pendingRequest()?.deadline_ms ?? null;
    setHidden(els.requestCountdown, deadline === null);
    if (deadline !== null) {
      setTextRuns(els.requestCountdown, countdownRuns(countdownSeconds(deadline, now())));
    }
  }

  function renderRequest() {
    const pending = pendingRequest();
    if (!pending) {
      if (dialogOpen()) closeRequest();
      return;
    }
    const nome = nameOrSomeone(pending.viewer_name);
    setText(els.requestAvatar, initialOf(nome));
    setText(els.requestTitle, fill('request.title', { nome }));
    setTextWithId(els.requestFrom, text('request.from'), { id: formatId(pending.from) });
    renderCountdown();
    setDisabled(els.requestDecline, responding);
    setDisabled(els.requestAllow, responding);
    if (!dialogOpen()) openRequest();
  }

  function answerRequest(accept) {
    const id = pendingRequest()?.session_id ?? null;
    if (id === null || responding) return;
    responding = true;
    renderAll();
    const done = () => {
      responding = false;
      renderAll();
    };
    api.respond(id, accept).then(done, done);
  }

  function renderSessionBar() {
    const state = getState();
    const bar = els.sessionBar;
    const active = activeSession();
    if (active) {
      const nome = nameOrSomeone(active.viewer_name);
      setHidden(bar, false);
      // toggle with a force writes the class only when it changes; add and
      // remove always write it, and each write wakes the pulse's watch.
      bar.classList.toggle('is-ended', false);
      if (hasIconShown(els.sessionAvatar)) clearIcon(els.sessionAvatar);
      setText(els.sessionAvatar, initialOf(nome));
      setText(els.sessionTitle, fill('session.title', { nome }));
      setTextRuns(els.sessionDetail, elapsedRuns((now() - active.since_ms) / 1000));
      setHidden(els.sessionDetail, false);
      setText(els.sessionNote, text('session.videoSoon'));
      setHidden(els.sessionNote, false);
      setHidden(els.sessionEnd, false);
      return;
    }
    const end = state.incoming_end;
    const banner = end && now() < end.at_ms + END_BANNER_MS ? endBannerFor(end) : null;
    if (banner) {
      setHidden(bar, false);
      bar.classList.toggle('is-ended', true);
      if (!hasIconShown(els.sessionAvatar)) setIcon(els.sessionAvatar, 'circleCheck', ENDED_ICON_SIZE);
      setText(els.sessionTitle, banner.title);
      setText(els.sessionDetail, banner.detail);
      setHidden(els.sessionDetail, banner.detail === '');
      setHidden(els.sessionNote, true);
      setHidden(els.sessionEnd, true);
      return;
    }
    setHidden(bar, true);
  }

  // Speaks each end once, and only while its banner may still be shown.
  function announceEnd(state) {
    const end = state.incoming_end;
    if (!end || end.at_ms === lastAnnouncedEndAt || now() >= end.at_ms + END_BANNER_MS) return;
    lastAnnouncedEndAt = end.at_ms;
    const banner = endBannerFor(end);
    if (banner) announce(`${banner.title} ${banner.detail}`.trim());
  }

  function tick() {
    if (!getState()) return;
    if (pendingRequest()) renderCountdown();
    renderSessionBar();
  }

  function onKeyDown(event) {
    if (!dialogOpen()) return;
    // Escape declines. (Tab goes round the dialog's buttons by itself: the page
    // behind it is inert.)
    if (event.key === 'Escape') {
      event.preventDefault();
      answerRequest(false);
    }
  }

  function attach() {
    listen(els.requestDecline, 'click', () => answerRequest(false));
    listen(els.requestAllow, 'click', () => answerRequest(true));
    document.addEventListener('keydown', onKeyDown);
    for (const type of ['mousedown', 'mouseup', 'click', 'dblclick', 'auxclick']) {
      window.addEventListener(type, guardClicks, true);
    }
    listen(els.sessionEnd, 'click', () => {
      const active = activeSession();
      if (active) api.hangup(active.session_id).catch(() => {});
    });
  }

  return { attach, renderRequest, renderSessionBar, announceEnd, tick };
}

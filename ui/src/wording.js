// Pure rules that turn parts of the state into the words and numbers shown.

import { fill, lookupText, nameOrSomeone, text } from './texts.js';

// The fields of an elapsed time: [m, ss], or [h, mm, ss] from one hour on;
// negative counts as zero.
function elapsedFields(seconds) {
  const t = Math.max(0, Math.floor(seconds));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  const two = (n) => String(n).padStart(2, '0');
  return h > 0 ? [String(h), two(m), two(s)] : [String(m), two(s)];
}

// A template's text cut at its one placeholder `name`, with `parts` in its
// place; no run is empty.
export function templateRuns(template, name, parts) {
  const mark = `{${name}}`;
  const at = template.indexOf(mark);
  const runs = at < 0 ? [template] : [template.slice(0, at), ...parts, template.slice(at + mark.length)];
  return runs.filter((p) => p !== '');
}

// "Há m:ss" in runs that each take few values: the prefix, each field and
// each colon. The page keeps one text node per run, so the seconds ticking
// by change one short run among sixty strings.
export function elapsedRuns(seconds) {
  const fields = elapsedFields(seconds).flatMap((f, i) => (i === 0 ? [f] : [':', f]));
  return templateRuns(text('session.elapsed'), 'tempo', fields);
}

// "Sem resposta, o pedido é recusado em {n} s." in runs, the count one of them.
export function countdownRuns(n) {
  return templateRuns(text('request.countdown'), 'n', [String(n)]);
}

// The first character of the name (a whole code point), upper-cased for
// Brazilian Portuguese; "?" for an empty name.
export function initialOf(name) {
  const trimmed = name.trim();
  if (trimmed === '') return '?';
  return String.fromCodePoint(trimmed.codePointAt(0)).toLocaleUpperCase('pt-BR');
}

// Whole seconds left before the deadline, never below zero.
export function countdownSeconds(deadlineMs, nowMs) {
  return Math.max(0, Math.ceil((deadlineMs - nowMs) / 1000));
}

const joinTrimmed = (a, b) => `${a} ${b}`.trim();

// The banner for how an incoming request or session ended, or null when the
// end needs none (this user declined, or a request was lost before it was
// allowed).
export function endBannerFor(end) {
  const nome = nameOrSomeone(end.viewer_name);
  const note = end.password_changed ? text('ended.newPassword') : '';
  const cause = end.cause ?? {};
  switch (cause.kind) {
    case 'expired':
      return { title: fill('ended.expired', { nome }), detail: '' };
    case 'ended_by_you':
      return { title: text('ended.title'), detail: note };
    case 'ended_by_peer':
      if (!end.was_active) return { title: fill('ended.cancelled', { nome }), detail: '' };
      return {
        title: text('ended.title'),
        detail: joinTrimmed(fill(cause.reason === 'peer_gone' ? 'ended.peerGone' : 'ended.byPeer', { nome }), note),
      };
    case 'disconnected':
      if (!end.was_active) return null;
      return { title: text('ended.title'), detail: joinTrimmed(text('ended.disconnected'), note) };
    default:
      return null;
  }
}

const INFO_HANGUPS = new Set(['ended', 'declined', 'timeout']);
const ERROR_HANGUPS = new Set(['auth_failed', 'peer_gone', 'error']);

// The access notice for how the user's last request ended: { text, tone } or
// null.
export function noticeFor(outgoingEnd) {
  const reason = outgoingEnd.reason ?? {};
  switch (reason.kind) {
    case 'disconnected':
      return { text: text('hangup.disconnected'), tone: 'error' };
    case 'error': {
      const t = typeof reason.code === 'string' ? lookupText(`serverError.${reason.code}`) : undefined;
      return t === undefined ? null : { text: t, tone: 'error' };
    }
    case 'hangup':
      if (INFO_HANGUPS.has(reason.reason)) return { text: text(`hangup.${reason.reason}`), tone: 'info' };
      if (ERROR_HANGUPS.has(reason.reason)) return { text: text(`hangup.${reason.reason}`), tone: 'error' };
      return null;
    default:
      return null;
  }
}

// The footer: which text, dot tone, pulse and retry button the state calls for.
export function statusFor(state) {
  const inc = state.incoming;
  if (inc && inc.stage === 'active') {
    return { text: fill('status.inSession', { nome: nameOrSomeone(inc.viewer_name) }), tone: 'ok', pulsing: false, retry: false };
  }
  if (state.connection !== 'online' && state.server_error === 'unsupported_protocol') {
    return { text: text('status.outdated'), tone: 'bad', pulsing: false, retry: true };
  }
  if (state.connection !== 'online' && state.server_error === 'unauthorized') {
    return { text: text('status.unauthorized'), tone: 'bad', pulsing: false, retry: true };
  }
  switch (state.connection) {
    case 'connecting':
      return { text: text('status.connecting'), tone: 'wait', pulsing: false, retry: false };
    case 'online':
      return { text: text('status.online'), tone: 'ok', pulsing: true, retry: false };
    case 'offline':
      return { text: text('status.offline'), tone: 'bad', pulsing: false, retry: true };
    default:
      return { text: text('status.failed'), tone: 'bad', pulsing: false, retry: true };
  }
}

import { describe, expect, test } from 'vitest';
import { commandErrorCode } from '../../src/api.js';
import { fillTemplate, lookupText, nameOrSomeone } from '../../src/texts.js';
import { countdownRuns, countdownSeconds, elapsedRuns, endBannerFor, initialOf, noticeFor, statusFor, templateRuns } from '../../src/wording.js';

describe('fillTemplate', () => {
  test.each([
    ['{nome} (ID {id})', { nome: 'SALA', id: '123 456 789' }, 'SALA (ID 123 456 789)'],
    ['{nome} e {nome}', { nome: 'A' }, 'A e A'],
    ['Há {tempo}', {}, 'Há {tempo}'],
    ['em {n} s.', { n: 0 }, 'em 0 s.'],
    ['{nome}', { nome: '$& $1 {id}' }, '$& $1 {id}'], // values are inserted literally, never re-filled
    ['{ nome } {}', { nome: 'x' }, '{ nome } {}'],
    ['{senha_2}', { senha_2: '1' }, '1'],
    ['{toString}', {}, '{toString}'],
  ])('%j with %j', (template, values, out) => expect(fillTemplate(template, values)).toBe(out));
});

test('lookupText gives texts only for real keys', () => {
  expect(lookupText('status.connecting')).toBe('Conectando ao servidor\u2026');
  expect(lookupText('access.ringingHint')).toContain('\u201cPermitir acesso\u201d');
  for (const key of ['status', 'status.nope', 'nope.x', 'status.toString', 'constructor.name', '']) {
    expect(lookupText(key)).toBeUndefined();
  }
});

test.each([
  ['  Olavim  ', 'Olavim'],
  ['   ', 'Alguém'],
  ['', 'Alguém'],
  [null, 'Alguém'],
])('nameOrSomeone(%j) = %j', (name, out) => expect(nameOrSomeone(name)).toBe(out));

// The text in the runs the page keeps a text node for: the prefix, each field, each colon.
test.each([
  [0, ['Há ', '0', ':', '00']],
  [59.9, ['Há ', '0', ':', '59']],
  [65, ['Há ', '1', ':', '05']],
  [600, ['Há ', '10', ':', '00']],
  [3599, ['Há ', '59', ':', '59']],
  [3600, ['Há ', '1', ':', '00', ':', '00']],
  [10 * 3600 + 2 * 60 + 5, ['Há ', '10', ':', '02', ':', '05']],
  [250 * 3600, ['Há ', '250', ':', '00', ':', '00']],
  [-3, ['Há ', '0', ':', '00']],
])('elapsedRuns(%j) = %j', (s, runs) => expect(elapsedRuns(s)).toEqual(runs));

test.each([
  [60, ['Sem resposta, o pedido é recusado em ', '60', ' s.']],
  [0, ['Sem resposta, o pedido é recusado em ', '0', ' s.']],
])('countdownRuns(%j) = %j', (n, runs) => expect(countdownRuns(n)).toEqual(runs));

test.each([
  ['{n} s.', 'n', ['7'], ['7', ' s.']],
  ['em {n}', 'n', ['7'], ['em ', '7']],
  ['{n}', 'n', ['1', ':', '02'], ['1', ':', '02']],
  ['sem nada', 'n', ['7'], ['sem nada']],
  ['{m} e {n}', 'n', ['7'], ['{m} e ', '7']],
])('templateRuns(%j, %j, %j) = %j', (template, name, parts, runs) => expect(templateRuns(template, name, parts)).toEqual(runs));

test.each([
  ['olavim', 'O'],
  ['  élida', 'É'],
  ['ñandu', 'Ñ'],
  ['ímã', 'Í'],
  ['   ', '?'],
  ['', '?'],
  ['\u{1F600} feliz', '\u{1F600}'],
  ['\u{10428}x', '\u{10400}'], // Deseret small letter: a whole astral code point, upper-cased
  ['9 vidas', '9'],
])('initialOf(%j) = %j', (name, out) => expect(initialOf(name)).toBe(out));

describe('countdownSeconds', () => {
  const DEADLINE = 1_000_000;
  test.each([
    [60000, 60],
    [59200, 60],
    [59000, 59],
    [400, 1],
    [1, 1],
    [0, 0],
    [-5000, 0],
  ])('%j ms before the deadline → %j', (left, n) => expect(countdownSeconds(DEADLINE, DEADLINE - left)).toBe(n));
});

describe('endBannerFor', () => {
  const end = (cause, was_active, password_changed, viewer_name = 'Olavim') => ({
    viewer_name,
    was_active,
    cause,
    password_changed,
    at_ms: 1,
  });
  const NEW_PW = 'Por segurança, a senha foi trocada.';
  test.each([
    ['declined', end({ kind: 'declined_by_you' }, false, false), null],
    ['declined while active', end({ kind: 'declined_by_you' }, true, true), null],
    ['expired', end({ kind: 'expired' }, false, false), { title: 'O pedido de Olavim ficou sem resposta e foi recusado.', detail: '' }],
    ['ended by you', end({ kind: 'ended_by_you' }, true, true), { title: 'Acesso encerrado', detail: NEW_PW }],
    ['ended by you, no new password', end({ kind: 'ended_by_you' }, true, false), { title: 'Acesso encerrado', detail: '' }],
    ['cancelled by the caller', end({ kind: 'ended_by_peer', reason: 'ended' }, false, false), { title: 'Olavim cancelou o pedido.', detail: '' }],
    ['peer gone', end({ kind: 'ended_by_peer', reason: 'peer_gone' }, true, true), { title: 'Acesso encerrado', detail: `Olavim desconectou. ${NEW_PW}` }],
    ['ended by peer', end({ kind: 'ended_by_peer', reason: 'ended' }, true, true), { title: 'Acesso encerrado', detail: `Olavim encerrou o acesso. ${NEW_PW}` }],
    ['ended by peer, no new password', end({ kind: 'ended_by_peer', reason: 'error' }, true, false), { title: 'Acesso encerrado', detail: 'Olavim encerrou o acesso.' }],
    ['disconnected while active', end({ kind: 'disconnected' }, true, true), { title: 'Acesso encerrado', detail: `A conexão com o servidor caiu. ${NEW_PW}` }],
    ['disconnected before acceptance', end({ kind: 'disconnected' }, false, false), null],
    ['blank name', end({ kind: 'ended_by_peer', reason: 'ended' }, false, false, '  '), { title: 'Alguém cancelou o pedido.', detail: '' }],
  ])('%s', (_, value, banner) => expect(endBannerFor(value)).toEqual(banner));
});

describe('noticeFor', () => {
  test.each([
    [{ kind: 'cancelled' }, null],
    [{ kind: 'disconnected' }, { text: 'A conexão com o servidor caiu. Tente de novo.', tone: 'error' }],
    [{ kind: 'error', code: 'target_offline' }, { text: 'Esse computador está desligado ou sem internet.', tone: 'error' }],
    [{ kind: 'error', code: 'rate_limited' }, { text: 'Muitas tentativas. Aguarde alguns minutos.', tone: 'error' }],
    [{ kind: 'hangup', reason: 'declined' }, { text: 'O cliente recusou o acesso.', tone: 'info' }],
    [{ kind: 'hangup', reason: 'ended' }, { text: 'O cliente encerrou o acesso.', tone: 'info' }],
    [{ kind: 'hangup', reason: 'timeout' }, { text: 'O cliente não respondeu a tempo. Tente de novo.', tone: 'info' }],
    [{ kind: 'hangup', reason: 'peer_gone' }, { text: 'O outro computador desconectou.', tone: 'error' }],
    [{ kind: 'hangup', reason: 'auth_failed' }, { text: 'Senha errada muitas vezes. Aguarde alguns minutos.', tone: 'error' }],
    [{ kind: 'hangup', reason: 'error' }, { text: 'O acesso foi encerrado por um erro. Tente de novo.', tone: 'error' }],
  ])('%j', (reason, notice) => expect(noticeFor({ target: 123456789, reason, at_ms: 1 })).toEqual(notice));
});

describe('statusFor', () => {
  const base = { connection: 'online', server_error: null, incoming: null };
  const active = { session_id: 's', from: 123456789, viewer_name: ' Ana ', stage: 'active', since_ms: 1, deadline_ms: null };
  test.each([
    ['connecting', { connection: 'connecting' }, 'Conectando ao servidor\u2026', 'wait', false, false],
    ['online', {}, 'Pronto. Só entra quem tiver seu ID e senha.', 'ok', true, false],
    ['offline', { connection: 'offline' }, 'Sem conexão com o servidor. Verifique sua internet.', 'bad', false, true],
    ['failed', { connection: 'failed' }, 'Não deu para iniciar o Ondrel neste computador.', 'bad', false, true],
    ['offline, unauthorized', { connection: 'offline', server_error: 'unauthorized' }, 'O servidor não reconheceu este computador. Tente de novo.', 'bad', false, true],
    ['connecting, outdated', { connection: 'connecting', server_error: 'unsupported_protocol' }, 'Este Ondrel está desatualizado. Instale a versão mais nova.', 'bad', false, true],
    ['offline, rate limited', { connection: 'offline', server_error: 'rate_limited' }, 'Sem conexão com o servidor. Verifique sua internet.', 'bad', false, true],
    ['online with an old error', { server_error: 'unauthorized' }, 'Pronto. Só entra quem tiver seu ID e senha.', 'ok', true, false],
    ['active session while offline', { connection: 'offline', server_error: 'unauthorized', incoming: active }, 'Ana está acessando este computador', 'ok', false, false],
  ])('%s', (_, over, text, tone, pulsing, retry) => {
    expect(statusFor({ ...base, ...over })).toEqual({ text, tone, pulsing, retry });
  });
});

test.each([
  ['busy', 'busy'],
  ['session_not_found', 'session_not_found'],
  ['Busy', null],
  ['busy ', null],
  [{ code: 'busy' }, null],
  [undefined, null],
  [new Error('busy'), null],
])('commandErrorCode(%j) = %j', (value, code) => expect(commandErrorCode(value)).toBe(code));

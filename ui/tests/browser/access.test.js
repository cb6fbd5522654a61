// The tabs, the name form, the ID field, connecting, the call card, the
// notices and the recent computers.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { DIST_DIR, T0, snapshot, useBrowser } from './harness.js';

const run = useBrowser();
const { withPage } = run;

// Opens the access tab, as a click does.
async function withAccess(options, fn) {
  await withPage(options, async (h) => {
    await h.page.click('#tab-access');
    await fn(h);
  });
}

const calling = (session_id = null) => ({ session_id, target: 704215386, stage: 'calling', device_name: null });
const ringing = (session_id = 'out-1', device_name = 'NOTEBOOK-JOAO', target = 704215386) => ({
  session_id,
  target,
  stage: 'ringing',
  device_name,
});
const outEnd = (reason, at_ms = T0 - 100) => ({ target: 704215386, reason, at_ms });
const storedRecents = (h) => h.page.evaluate(() => JSON.parse(localStorage.getItem('ondrel.recents.v1')));

describe('tabs', () => {
  test('clicks and keys open the tabs', async () => {
    await withPage({}, async (h) => {
      const tabState = async () => ({
        receive: [await h.attr('#tab-receive', 'aria-selected'), await h.attr('#tab-receive', 'tabindex'), await h.hidden('#panel-receive')],
        access: [await h.attr('#tab-access', 'aria-selected'), await h.attr('#tab-access', 'tabindex'), await h.hidden('#panel-access')],
      });
      const RECEIVE = { receive: ['true', '0', false], access: ['false', '-1', true] };
      const ACCESS = { receive: ['false', '-1', true], access: ['true', '0', false] };
      assert.deepEqual(await tabState(), RECEIVE);

      await h.page.click('#tab-access');
      assert.deepEqual(await tabState(), ACCESS);
      // [key, tab then open, focused]
      const keys = [
        ['ArrowLeft', RECEIVE, 'tab-receive'],
        ['ArrowLeft', ACCESS, 'tab-access'],
        ['ArrowRight', RECEIVE, 'tab-receive'],
        ['End', ACCESS, 'tab-access'],
        ['End', ACCESS, 'tab-access'],
        ['Home', RECEIVE, 'tab-receive'],
      ];
      for (const [key, want, focused] of keys) {
        await h.page.keyboard.press(key);
        assert.deepEqual(await tabState(), want, key);
        assert.equal(await h.focusedId(), focused, key);
      }
      const notConsumed = await h.page.locator('#tab-receive').evaluate((el) => {
        const e = new KeyboardEvent('keydown', { key: 'a', bubbles: true, cancelable: true });
        el.dispatchEvent(e);
        return !e.defaultPrevented;
      });
      assert.equal(notConsumed, true);
      await h.page.click('#tab-receive');
      assert.deepEqual(await tabState(), RECEIVE);
    });
  });

  // A tab's selection set while the page starts reaches the screen reader,
  // at a moment of the engine's choosing, as if the user had changed tabs.
  test('the page as written already has the tabs as the page opens them', async () => {
    await withPage({}, async (h) => {
      const html = readFileSync(join(DIST_DIR, 'index.html'), 'utf8');
      const written = await h.page.evaluate((source) => {
        const doc = new DOMParser().parseFromString(source, 'text/html');
        return ['tab-receive', 'tab-access'].map((id) => [id, doc.getElementById(id).getAttribute('aria-selected'), doc.getElementById(id).getAttribute('tabindex')]);
      }, html);
      const opened = [];
      for (const [id] of written) opened.push([id, await h.attr(`#${id}`, 'aria-selected'), await h.attr(`#${id}`, 'tabindex')]);
      assert.deepEqual(written, opened);
    });
  });

  test('opening the access tab goes to the name field while the name form is shown', async () => {
    await withPage({ state: snapshot({ viewer_name: null }) }, async (h) => {
      await h.page.click('#tab-access');
      assert.equal(await h.focusedId(), 'name-input');
    });
    await withPage({}, async (h) => {
      await h.page.click('#tab-access');
      assert.equal(await h.focusedId(), 'tab-access');
    });
  });
});

// The desktop's screen reader keeps each document's lists and reads on from
// the last place it read: each panel's content is a document of its own, and
// a tab or a view shown puts the reading place (the caret) at its start: at
// the end of the unseen line before the first paragraph.
const readingPlace = (h) =>
  h.page.evaluate(() => {
    const s = document.getSelection();
    const start = s.anchorNode?.parentElement?.closest('.panel-start');
    if (!start) return null;
    return `${start.closest('.panel').id} ${s.anchorOffset === start.textContent.length ? 'end' : s.anchorOffset}`;
  });

describe('reading place', () => {
  test('a tab shown puts the reading place at the start of its panel, a little later', async () => {
    await withPage({}, async (h) => {
      for (const sel of ['#panel-receive', '#panel-access']) {
        assert.equal(await h.attr(`${sel} > .panel-content`, 'role'), 'document', sel);
      }
      await h.page.focus('#tab-receive');
      await h.page.keyboard.press('ArrowRight');
      assert.equal(await readingPlace(h), null);
      await h.advance(100);
      assert.equal(await readingPlace(h), 'panel-access end');
      assert.equal(await h.focusedId(), 'tab-access');
      await h.page.keyboard.press('ArrowLeft');
      await h.advance(100);
      assert.equal(await readingPlace(h), 'panel-receive end');
      assert.equal(await h.focusedId(), 'tab-receive');
    });
  });

  test('a field that has focus keeps its caret', async () => {
    await withPage({ state: snapshot({ viewer_name: null }) }, async (h) => {
      await h.page.click('#tab-access');
      assert.equal(await h.focusedId(), 'name-input');
      await h.page.keyboard.type('Ana');
      await h.advance(100);
      await h.page.keyboard.type(' Souza');
      assert.equal(await h.page.inputValue('#name-input'), 'Ana Souza');
      assert.equal(await readingPlace(h), null);
    });
  });

  // Focus comes a moment after the view: the engine tells the screen reader
  // only where the caret stands by then, and a field that takes focus takes it.
  test('the name form and the access view each get a new document, read from its start, then focus', async () => {
    await withAccess({ state: snapshot({ viewer_name: null }), replies: { set_viewer_name: 'hold' } }, async (h) => {
      const mark = () =>
        h.page.evaluate(() => {
          window.__doc = document.querySelector('#panel-access > .panel-content');
          window.__input = document.getElementById('id-input');
        });
      const renewed = () =>
        h.page.evaluate(() => ({
          doc: document.querySelector('#panel-access > .panel-content') !== window.__doc,
          same: document.getElementById('id-input') === window.__input,
          docs: document.querySelectorAll('#panel-access > .panel-content').length,
        }));
      await mark();
      await h.page.fill('#name-input', 'Olavim');
      await h.page.press('#name-input', 'Enter');
      await h.push(snapshot({ version: 2, viewer_name: 'Olavim' }));
      await h.release('set_viewer_name', { ok: 'Olavim' });
      assert.deepEqual(await renewed(), { doc: true, same: true, docs: 1 });
      assert.equal(await readingPlace(h), 'panel-access end');
      assert.equal(await h.focusedId(), null);
      await h.advance(60);
      assert.equal(await h.focusedId(), 'id-input');

      await mark();
      await h.page.click('#name-change');
      assert.deepEqual(await renewed(), { doc: true, same: true, docs: 1 });
      assert.equal(await readingPlace(h), 'panel-access end');
      await h.advance(60);
      assert.equal(await h.focusedId(), 'name-input');

      // a redraw that shows the same view keeps the document
      await mark();
      await h.push(snapshot({ version: 3, viewer_name: 'Olavim' }));
      assert.deepEqual(await renewed(), { doc: false, same: true, docs: 1 });
    });
  });
});

describe('name form', () => {
  test('without a name the form is shown; saving sends the text as typed', async () => {
    await withAccess({ state: snapshot({ viewer_name: null }), replies: { set_viewer_name: 'hold' } }, async (h) => {
      assert.equal(await h.hidden('#name-form'), false);
      assert.equal(await h.hidden('#access-main'), true);
      assert.equal(await h.hidden('#name-cancel'), true);
      assert.equal(await h.attr('#name-input', 'aria-invalid'), 'false');

      await h.page.fill('#name-input', '  Olavim   da  Brannox ');
      await h.page.press('#name-input', 'Enter');
      assert.deepEqual((await h.calls()).at(-1), { name: 'set_viewer_name', args: { name: '  Olavim   da  Brannox ' } });

      await h.push(snapshot({ version: 2, viewer_name: 'Olavim da Brannox' }));
      await h.release('set_viewer_name', { ok: 'Olavim da Brannox' });
      assert.equal(await h.hidden('#name-form'), true);
      assert.equal(await h.hidden('#access-main'), false);
      await h.advance(60);
      assert.equal(await h.focusedId(), 'id-input');
      assert.equal(await h.text('#name-line-text'), 'O cliente vê você como Olavim da Brannox.');
      assert.equal(await h.text('#name-line-text strong'), 'Olavim da Brannox');
    });
  });

  test('a refused name shows the error until the field is edited', async () => {
    await withAccess({ state: snapshot({ viewer_name: null }), replies: { set_viewer_name: { err: 'invalid_name' } } }, async (h) => {
      await h.page.fill('#name-input', '   ');
      await h.page.click('#name-form button[type=submit]');
      assert.equal(await h.hidden('#name-error'), false);
      assert.equal(await h.text('#name-error'), 'Digite seu nome, com até 40 letras.');
      assert.equal(await h.attr('#name-input', 'aria-invalid'), 'true');
      assert.equal(await h.focusedId(), 'name-input');

      await h.page.keyboard.type('A');
      assert.equal(await h.hidden('#name-error'), true);
      assert.equal(await h.attr('#name-input', 'aria-invalid'), 'false');
    });
  });

  test('changing and cancelling keep the stored name', async () => {
    await withAccess({ replies: { set_viewer_name: { err: 'some shell error' } } }, async (h) => {
      assert.equal(await h.hidden('#name-form'), true);
      await h.page.click('#name-change');
      assert.equal(await h.hidden('#name-form'), false);
      assert.equal(await h.hidden('#name-cancel'), false);
      assert.equal(await h.page.inputValue('#name-input'), 'Olavim');
      await h.advance(60);
      assert.equal(await h.focusedId(), 'name-input');
      const selected = await h.page.locator('#name-input').evaluate((el) => [el.selectionStart, el.selectionEnd]);
      assert.deepEqual(selected, [0, 6]);

      await h.page.click('#name-form button[type=submit]');
      assert.equal(await h.text('#name-error'), 'Digite seu nome, com até 40 letras.');
      await h.page.click('#name-cancel');
      assert.equal(await h.hidden('#name-form'), true);
      await h.advance(60);
      assert.equal(await h.focusedId(), 'name-change');
      // opening again starts without the old error
      await h.page.click('#name-change');
      assert.equal(await h.hidden('#name-error'), true);
    });
  });
});

describe('ID field', () => {
  test('typing is formatted as it goes and kept to nine digits', async () => {
    await withAccess({}, async (h) => {
      const field = h.page.locator('#id-input');
      await field.pressSequentially('12a34');
      assert.equal(await field.inputValue(), '123 4');
      await field.pressSequentially('5678999');
      assert.equal(await field.inputValue(), '123 456 789');
    });
  });

  test('the caret stays after the same digits', async () => {
    await withAccess({}, async (h) => {
      const field = h.page.locator('#id-input');
      const caret = () => field.evaluate((el) => el.selectionStart);
      const place = (value, at) =>
        field.evaluate((el, [v, c]) => {
          el.value = v;
          el.focus();
          el.setSelectionRange(c, c);
        }, [value, at]);
      // [field, caret, key, field after, caret after]
      const cases = [
        ['123 456 789', 5, 'Backspace', '123 567 89', 3],
        ['123 456 789', 0, '5', '512 345 678', 1],
        ['123 45', 3, '9', '123 945', 5],
        ['123 4', 4, 'Backspace', '123 4', 3],
        ['123 456', 7, 'x', '123 456', 7],
      ];
      for (const [value, at, key, want, wantCaret] of cases) {
        await place(value, at);
        await h.page.keyboard.press(key);
        assert.equal(await field.inputValue(), want, `${value}/${at}/${key}`);
        assert.equal(await caret(), wantCaret, `${value}/${at}/${key}`);
      }
    });
  });

  test('pasting finds the ID in a message or falls back to the ordinary paste', async () => {
    await withAccess({}, async (h) => {
      const field = h.page.locator('#id-input');
      // [field before, pasted text, field after]
      const cases = [
        ['', 'Oi! Meu ID: 704 215 386, senha 049 213', '704 215 386'],
        ['999 99', 'Pedido 111 222 333, ID 704 215 386', '704 215 386'],
        ['', 'ID\uFF1A987.654.321', '987 654 321'],
        ['', '123  456  789', '123 456 789'],
        ['', 'Telefone (11) 98765-4321', '987 654 321'],
      ];
      for (const [startValue, pasted, want] of cases) {
        await field.fill(startValue);
        await h.page.evaluate((t) => navigator.clipboard.writeText(t), pasted);
        await field.focus();
        await h.page.keyboard.press('Control+V');
        assert.equal(await field.inputValue(), want, pasted);
        assert.equal(await field.evaluate((el) => el.selectionStart), want.length, pasted);
      }
    });
  });
});

describe('connecting', () => {
  test('the page checks the ID before calling connect', async () => {
    await withAccess({}, async (h) => {
      // [typed, error line or null for a connect call]
      const cases = [
        ['12345678', 'O ID tem 9 números. Confira com o cliente.'],
        ['012 345 678', 'O ID não começa com zero. Confira com o cliente.'],
        ['482 193 057', 'Esse é o ID deste computador. Digite o ID do outro computador.'],
        ['', 'O ID tem 9 números. Confira com o cliente.'],
      ];
      for (const [typed, line] of cases) {
        await h.page.locator('#id-input').evaluate((el, v) => (el.value = v), typed);
        await h.page.click('#connect-btn');
        assert.equal(await h.text('#id-error'), line, typed);
        assert.equal(await h.hidden('#id-error'), false, typed);
        assert.equal(await h.attr('#id-input', 'aria-invalid'), 'true', typed);
        assert.equal(await h.focusedId(), 'id-input', typed);
      }
      assert.deepEqual(await h.calls(), [{ name: 'get_state', args: {} }]);

      await h.page.locator('#id-input').evaluate((el) => (el.value = '704.215-386'));
      await h.page.press('#id-input', 'Enter');
      assert.deepEqual((await h.calls()).at(-1), { name: 'connect', args: { target: '704215386' } });
      assert.equal(await h.hidden('#id-error'), true);
      assert.equal(await h.attr('#id-input', 'aria-invalid'), 'false');
    });
  });

  test('a failed connect turns its error into the right line', async () => {
    await withAccess({}, async (h) => {
      // [failure, where, text]
      const cases = [
        ['invalid_id', '#id-error', 'O ID tem 9 números. Confira com o cliente.'],
        ['self_connect', '#id-error', 'Esse é o ID deste computador. Digite o ID do outro computador.'],
        ['not_connected', '#access-notice-text', 'Sem conexão com o servidor. Verifique sua internet e tente de novo.'],
        ['busy', '#access-notice-text', 'Termine o pedido atual antes de começar outro.'],
        ['session_not_found', '#access-notice-text', 'Esse pedido já foi encerrado.'],
        ['Busy', '#access-notice-text', 'Algo deu errado. Tente de novo.'],
        [{ code: 'busy' }, '#access-notice-text', 'Algo deu errado. Tente de novo.'],
      ];
      for (const [err, where, line] of cases) {
        await h.reply('connect', { err });
        await h.page.fill('#id-input', '704215386');
        await h.page.click('#connect-btn');
        const label = JSON.stringify(err);
        assert.equal(await h.text(where), line, label);
        assert.equal(await h.hidden(where === '#id-error' ? '#id-error' : '#access-notice'), false, label);
        assert.equal(await h.hidden(where === '#id-error' ? '#access-notice' : '#id-error'), true, label);
        if (where !== '#id-error') assert.equal(await h.attr('#access-notice', 'data-tone'), 'error', label);
      }
    });
  });

  test('a connect failure takes the place of the end notice until the field is edited', async () => {
    const state = snapshot({ outgoing_end: outEnd({ kind: 'hangup', reason: 'declined' }) });
    await withAccess({ state, replies: { connect: { err: 'not_connected' } } }, async (h) => {
      assert.equal(await h.text('#access-notice-text'), 'O cliente recusou o acesso.');
      await h.page.fill('#id-input', '704215386');
      await h.page.click('#connect-btn');
      assert.equal(await h.text('#access-notice-text'), 'Sem conexão com o servidor. Verifique sua internet e tente de novo.');
      await h.page.focus('#id-input');
      await h.page.keyboard.press('Backspace');
      assert.equal(await h.hidden('#access-notice'), true);
    });
  });

  test('connect without a viewer name opens the name form without an error', async () => {
    await withAccess({ replies: { connect: { err: 'no_viewer_name' } } }, async (h) => {
      await h.page.fill('#id-input', '704215386');
      await h.page.click('#connect-btn');
      assert.equal(await h.hidden('#name-form'), false);
      assert.equal(await h.hidden('#access-main'), true);
      assert.equal(await h.hidden('#name-error'), true);
    });
  });
});

describe('call card', () => {
  test('calling, then ringing, then cancelling', async () => {
    await withAccess({}, async (h) => {
      await h.push(snapshot({ version: 2, outgoing: calling() }));
      assert.equal(await h.hidden('#call'), false);
      assert.equal(await h.text('#call-title'), 'Chamando…');
      assert.equal(await h.text('#call-detail'), 'ID 704 215 386');
      assert.equal(await h.hidden('#call-hint'), true);
      assert.equal(await h.page.locator('#call-indicator').evaluate((el) => el.classList.contains('is-calling')), true);
      assert.equal(await h.page.locator('#call-indicator svg').count(), 0);
      assert.equal(await h.page.locator('#call-cancel').isDisabled(), true);
      assert.equal(await h.page.locator('#id-input').isDisabled(), true);
      assert.equal(await h.page.locator('#connect-btn').isDisabled(), true);

      await h.push(snapshot({ version: 3, outgoing: calling('out-1') }));
      assert.equal(await h.page.locator('#call-cancel').isDisabled(), false);

      await h.push(snapshot({ version: 4, outgoing: ringing('out-1') }));
      assert.equal(await h.text('#call-title'), 'O computador recebeu o pedido');
      assert.equal(await h.text('#call-detail'), 'NOTEBOOK-JOAO (ID 704 215 386)');
      assert.equal(await h.hidden('#call-hint'), false);
      assert.equal(
        await h.text('#call-hint'),
        'Peça para o cliente clicar em \u201cPermitir acesso\u201d. A imagem da tela chega na próxima versão do Ondrel.',
      );
      assert.equal(await h.page.locator('#call-indicator').evaluate((el) => el.classList.contains('is-calling')), false);
      assert.equal(await h.attr('#call-indicator svg', 'width'), '24');

      await h.push(snapshot({ version: 5, outgoing: ringing('out-1', '') }));
      assert.equal(await h.text('#call-detail'), 'Computador (ID 704 215 386)');

      await h.reply('hangup', { err: 'session_not_found' });
      await h.page.click('#call-cancel');
      assert.deepEqual((await h.calls()).at(-1), { name: 'hangup', args: { sessionId: 'out-1' } });
      assert.equal(await h.hidden('#call'), false); // only the next state changes the card
    });
  });

  test('a call that starts gives focus to its cancel button, usable once the request has its ID', async () => {
    await withAccess({}, async (h) => {
      await h.page.fill('#id-input', '704215386');
      await h.page.press('#id-input', 'Enter');
      await h.push(snapshot({ version: 2, outgoing: calling() }));
      assert.equal(await h.focusedId(), 'call-cancel');
      assert.equal(await h.attr('#call-cancel', 'aria-disabled'), 'true');
      await h.page.keyboard.press('Enter');
      assert.equal((await h.calls()).some((c) => c.name === 'hangup'), false);

      await h.push(snapshot({ version: 3, outgoing: calling('out-1') }));
      assert.equal(await h.attr('#call-cancel', 'aria-disabled'), 'false');
      assert.equal(await h.focusedId(), 'call-cancel');
      await h.page.keyboard.press('Enter');
      assert.deepEqual((await h.calls()).at(-1), { name: 'hangup', args: { sessionId: 'out-1' } });
    });
  });

  test('the notice is hidden while a request is under way, and focus comes back when it ends', async () => {
    await withAccess({ state: snapshot({ outgoing_end: outEnd({ kind: 'hangup', reason: 'peer_gone' }) }) }, async (h) => {
      assert.equal(await h.hidden('#access-notice'), false);
      await h.page.fill('#id-input', '704215386');
      await h.page.click('#connect-btn');
      await h.push(snapshot({ version: 2, outgoing: calling('out-2') }));
      assert.equal(await h.hidden('#access-notice'), true);
      assert.equal(await h.focusedId(), 'call-cancel'); // the call card took the disabled field's place

      await h.push(snapshot({ version: 3, outgoing_end: outEnd({ kind: 'error', code: 'target_offline' }, T0) }));
      assert.equal(await h.text('#access-notice-text'), 'Esse computador está desligado ou sem internet.');
      assert.equal(await h.focusedId(), 'id-input');

      // with another element focused, focus stays there
      await h.push(snapshot({ version: 4, outgoing: calling('out-3') }));
      await h.page.focus('#name-change');
      await h.push(snapshot({ version: 5, outgoing_end: outEnd({ kind: 'cancelled' }, T0 + 1) }));
      assert.equal(await h.focusedId(), 'name-change');
    });
  });
});

describe('end notices', () => {
  test('tone and icon follow the reason; cancelled shows none', async () => {
    await withAccess({}, async (h) => {
      // [reason, text or null, tone]
      const cases = [
        [{ kind: 'hangup', reason: 'declined' }, 'O cliente recusou o acesso.', 'info'],
        [{ kind: 'hangup', reason: 'peer_gone' }, 'O outro computador desconectou.', 'error'],
        [{ kind: 'disconnected' }, 'A conexão com o servidor caiu. Tente de novo.', 'error'],
        [{ kind: 'error', code: 'target_busy' }, 'Esse computador já está em outro atendimento. Tente daqui a pouco.', 'error'],
        [{ kind: 'hangup', reason: 'timeout' }, 'O cliente não respondeu a tempo. Tente de novo.', 'info'],
        [{ kind: 'cancelled' }, null, null],
      ];
      let version = 2;
      const icons = {};
      for (const [reason, text, tone] of cases) {
        await h.push(snapshot({ version, outgoing_end: outEnd(reason, T0 + version) }));
        version++;
        const label = JSON.stringify(reason);
        assert.equal(await h.hidden('#access-notice'), text === null, label);
        if (text === null) continue;
        assert.equal(await h.text('#access-notice-text'), text, label);
        assert.equal(await h.attr('#access-notice', 'data-tone'), tone, label);
        assert.equal(await h.attr('#access-notice-icon svg', 'width'), '22', label);
        icons[tone] ??= await h.page.locator('#access-notice-icon svg').innerHTML();
        assert.equal(await h.page.locator('#access-notice-icon svg').innerHTML(), icons[tone], label);
      }
      assert.notEqual(icons.info, icons.error);
    });
  });

  test('typing hides the notice of that end only; pasting an ID does not', async () => {
    await withAccess({ state: snapshot({ outgoing_end: outEnd({ kind: 'hangup', reason: 'ended' }, T0) }) }, async (h) => {
      await h.page.evaluate((t) => navigator.clipboard.writeText(t), 'ID 704 215 386');
      await h.page.focus('#id-input');
      await h.page.keyboard.press('Control+V');
      assert.equal(await h.page.inputValue('#id-input'), '704 215 386');
      assert.equal(await h.hidden('#access-notice'), false);

      await h.page.keyboard.press('Backspace');
      assert.equal(await h.hidden('#access-notice'), true);
      await h.push(snapshot({ version: 2, outgoing_end: outEnd({ kind: 'hangup', reason: 'ended' }, T0) }));
      assert.equal(await h.hidden('#access-notice'), true);
      await h.push(snapshot({ version: 3, outgoing_end: outEnd({ kind: 'hangup', reason: 'ended' }, T0 + 5) }));
      assert.equal(await h.hidden('#access-notice'), false);
    });
  });
});

describe('recent computers', () => {
  test('a ringing request is remembered once and survives a reload', async () => {
    await withAccess({}, async (h) => {
      assert.equal(await h.hidden('#recent-list'), true);
      assert.equal(await h.hidden('#recent-empty'), false);

      await h.push(snapshot({ version: 2, outgoing: calling('out-1') }));
      assert.equal(await storedRecents(h), null); // calling is not enough
      await h.push(snapshot({ version: 3, outgoing: ringing('out-1') }));
      await h.advance(1000);
      await h.push(snapshot({ version: 4, outgoing: ringing('out-1') }));
      assert.deepEqual(await storedRecents(h), [{ id: 704215386, name: 'NOTEBOOK-JOAO', at: T0 }]);

      await h.push(snapshot({ version: 5, outgoing_end: outEnd({ kind: 'hangup', reason: 'ended' }) }));
      await h.push(snapshot({ version: 6, outgoing: ringing('out-2', null, 111222333) }));
      await h.push(snapshot({ version: 7 }));
      assert.deepEqual(
        (await storedRecents(h)).map((e) => [e.id, e.name]),
        [
          [111222333, null],
          [704215386, 'NOTEBOOK-JOAO'],
        ],
      );

      await h.page.reload();
      await h.page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'get_state'));
      await h.page.click('#tab-access');
      assert.deepEqual(await h.page.locator('#recent-list .recent-name').allTextContents(), ['Computador', 'NOTEBOOK-JOAO']);
      assert.deepEqual(await h.page.locator('#recent-list .recent-id').allTextContents(), ['111 222 333', '704 215 386']);
      assert.equal(await h.attr('#recent-list li:nth-child(2) .recent-open', 'aria-label'), 'Conectar a NOTEBOOK-JOAO, ID 704 215 386');
      assert.equal(await h.attr('#recent-list li:nth-child(2) .recent-remove', 'aria-label'), 'Remover NOTEBOOK-JOAO dos recentes');
      assert.equal(await h.attr('#recent-list li:nth-child(2) .recent-remove', 'title'), 'Remover NOTEBOOK-JOAO dos recentes');
      assert.equal(await h.hidden('#recent-empty'), true);
    });
  });

  const two = JSON.stringify([
    { id: 111222333, name: 'SALA', at: 1 },
    { id: 704215386, name: 'NOTEBOOK-JOAO', at: 2 },
  ]);

  test('open connects to the entry; remove works even while a request is under way', async () => {
    await withAccess({ storage: two }, async (h) => {
      await h.page.click('#recent-list li:nth-child(2) .recent-open');
      assert.equal(await h.page.inputValue('#id-input'), '704 215 386');
      assert.deepEqual((await h.calls()).at(-1), { name: 'connect', args: { target: '704215386' } });

      await h.push(snapshot({ version: 2, outgoing: calling() }));
      assert.deepEqual(await h.page.locator('.recent-open').evaluateAll((els) => els.map((e) => e.disabled)), [true, true]);
      await h.page.click('#recent-list li:nth-child(1) .recent-remove');
      assert.deepEqual(await h.page.locator('#recent-list .recent-name').allTextContents(), ['NOTEBOOK-JOAO']);
      assert.deepEqual(await storedRecents(h), [{ id: 704215386, name: 'NOTEBOOK-JOAO', at: 2 }]);
      assert.equal(await h.focusedId(), 'panel-access'); // the field and the card's button are disabled while calling

      await h.push(snapshot({ version: 3 }));
      await h.page.click('#recent-list li:nth-child(1) .recent-remove');
      assert.equal(await h.hidden('#recent-list'), true);
      assert.equal(await h.hidden('#recent-empty'), false);
      assert.equal(await h.focusedId(), 'id-input');
    });
  });

  test('an open button keeps focus across redraws that do not change the list', async () => {
    await withAccess({ storage: two }, async (h) => {
      await h.page.focus('#recent-list li:nth-child(1) .recent-open');
      await h.push(snapshot({ version: 2, password: '111111' }));
      assert.equal(await h.page.evaluate(() => document.activeElement.classList.contains('recent-open')), true);
    });
  });

  test('damaged storage starts an empty list', async () => {
    await withAccess({ storage: '{"id":704215386}' }, async (h) => {
      assert.equal(await h.page.locator('#recent-list li').count(), 0);
      assert.equal(await h.hidden('#recent-empty'), false);
    });
  });
});

// The desktop's screen reader does not speak a control that takes focus while
// its reading place is on it (where a field was typed in, or where its
// navigation keys went): each control that takes focus is a new copy, and the
// old one stays unseen until the reading place has surely moved on.
describe('controls reached again', () => {
  const kept = (h) =>
    h.page.evaluate(() =>
      [...document.querySelectorAll('.reader-kept')].map((el) => {
        const style = getComputedStyle(el);
        return { id: el.id, disabled: el.disabled, visibility: style.visibility, position: style.position };
      }),
    );

  test('a field reached again by Tab is a new copy with its text selected; typing in it lets the old copies go', async () => {
    await withAccess({}, async (h) => {
      await h.page.focus('#id-input');
      await h.page.keyboard.type('704215386');
      const typedIn = await h.page.evaluateHandle(() => document.getElementById('id-input'));
      await h.page.keyboard.press('Tab');
      assert.equal(await h.focusedId(), 'connect-btn');
      await h.page.keyboard.press('Shift+Tab');
      assert.equal(await h.focusedId(), 'id-input');
      assert.equal(await typedIn.evaluate((el) => el === document.getElementById('id-input')), false);
      assert.equal(await typedIn.evaluate((el) => el.isConnected && el.classList.contains('reader-kept')), true);
      assert.equal(await h.page.inputValue('#id-input'), '704 215 386');
      const selected = await h.page.locator('#id-input').evaluate((el) => [el.selectionStart, el.selectionEnd]);
      assert.deepEqual(selected, [0, 11]);
      for (const copy of await kept(h)) assert.deepEqual(copy, { id: '', disabled: true, visibility: 'hidden', position: 'absolute' });

      await h.page.keyboard.type('111222333');
      assert.equal(await h.page.inputValue('#id-input'), '111 222 333');
      assert.deepEqual(await kept(h), []);
      await h.page.keyboard.press('Enter');
      assert.deepEqual((await h.calls()).at(-1), { name: 'connect', args: { target: '111222333' } });
    });
  });

  test('a field shows its placeholder only while it is empty', async () => {
    await withAccess({}, async (h) => {
      const placeholder = () => h.attr('#id-input', 'placeholder');
      assert.equal(await placeholder(), '000 000 000');
      await h.page.focus('#id-input');
      await h.page.keyboard.type('70');
      assert.equal(await placeholder(), null);
      // reached again by Tab: the new copy holds the text, and no placeholder
      await h.page.keyboard.press('Tab');
      await h.page.keyboard.press('Shift+Tab');
      assert.equal(await h.focusedId(), 'id-input');
      assert.equal(await placeholder(), null);
      await h.page.keyboard.press('Backspace'); // the text was all selected
      assert.equal(await h.page.inputValue('#id-input'), '');
      assert.equal(await placeholder(), '000 000 000');
    });
  });
});

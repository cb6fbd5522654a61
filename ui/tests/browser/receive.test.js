// Start-up, the version rule, the status footer and the receive panel.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { T0, openPage, snapshot, useBrowser } from './harness.js';

const run = useBrowser();
const { withPage } = run;

describe('start-up', () => {
  test('subscribes first, then asks for the state, and draws nothing before it', async () => {
    await withPage({ replies: { get_state: 'hold' } }, async (h) => {
      const calls = await h.page.evaluate(() => window.__fake.calls);
      assert.deepEqual(
        calls.map((c) => c.name),
        ['plugin:event|listen', 'get_state'],
      );
      assert.deepEqual(calls[0].args, { event: 'ondrel://state', target: { kind: 'Any' }, handler: calls[0].args.handler });
      assert.equal(typeof calls[0].args.handler, 'number');
      assert.deepEqual(calls[1].args, {});

      // static texts are in, nothing from the state yet
      assert.equal(await h.page.evaluate(() => document.documentElement.lang), 'pt-BR');
      assert.equal(await h.text('#tab-receive'), 'Receber ajuda');
      assert.equal(await h.text('#copy-text'), 'Copiar ID e senha');
      assert.equal(await h.text('#status-text'), '');
      assert.equal(await h.attr('#tabs', 'aria-label'), 'O que você quer fazer?');
      assert.equal(await h.attr('#id-input', 'placeholder'), '000 000 000');
      assert.equal(await h.attr('#name-input', 'placeholder'), 'Ex.: Olavim, da Brannox');
      assert.equal(await h.attr('#pw-new', 'aria-label'), 'Gerar nova senha');
      assert.equal(await h.attr('#pw-new', 'title'), 'Gerar nova senha');
      const emptyTexts = await h.page.evaluate(() =>
        [...document.querySelectorAll('[data-text]')].filter((el) => el.textContent === '').map((el) => el.dataset.text),
      );
      assert.deepEqual(emptyTexts, []);
      // every asked-for icon is drawn, at its size
      assert.equal(await h.page.locator('span[data-icon]').count(), 0);
      assert.equal(await h.attr('#pw-new svg', 'width'), '22');
      assert.equal(await h.attr('.perms li:first-child svg', 'width'), '20');
      assert.equal(await h.attr('.warning svg', 'width'), '22');

      for (const sel of ['#panel-access', '#name-form', '#session-bar', '#call', '#access-notice', '#copy-error', '#id-error', '#status-retry', '#request']) {
        assert.equal(await h.hidden(sel), true, sel);
      }
      assert.equal(await h.hidden('#panel-receive'), false);

      await h.release('get_state', { ok: snapshot() });
      assert.equal(await h.text('#status-text'), 'Pronto. Só entra quem tiver seu ID e senha.');
    });
  });

  test('a missing element stops the script before anything runs', async () => {
    // [element removed, id in the message]
    const cases = [
      ['<p id="live" class="sr-only" aria-live="polite"></p>', 'live'],
      ['id="request-countdown"', 'request-countdown'],
    ];
    for (const [markup, id] of cases) {
      const h = await openPage(run.browser, run.origin, { rewriteHtml: (html) => html.replace(markup, '') });
      try {
        await h.page.waitForFunction(() => document.readyState === 'complete');
        assert.deepEqual(h.errors, [`Error: Elemento #${id} não existe`]);
        assert.deepEqual(await h.page.evaluate(() => window.__fake.calls), []);
        assert.equal(await h.text('#tab-receive'), '');
      } finally {
        await h.close();
      }
    }
  });

  test('a failing get_state leaves the page waiting for the first event', async () => {
    await withPage({ replies: { get_state: { err: 'boom' } } }, async (h) => {
      assert.equal(await h.text('#status-text'), '');
      await h.push(snapshot({ connection: 'offline' }));
      assert.equal(await h.text('#status-text'), 'Sem conexão com o servidor. Verifique sua internet.');
      // the start-up failure passes unhandled, as the only error
      for (let i = 0; i < 250 && h.errors.length === 0; i++) await h.page.waitForTimeout(20);
      assert.equal(h.errors.length, 1);
      assert.match(h.errors[0], /boom/);
      h.errors.length = 0;
    });
  });
});

describe('version rule', () => {
  test('lower versions are dropped, equal ones drawn again', async () => {
    await withPage({ state: snapshot({ version: 5, device_name: 'A' }) }, async (h) => {
      const shown = () => h.text('#this-computer');
      assert.equal(await shown(), 'Este computador: A');
      await h.push(snapshot({ version: 4, device_name: 'B' }));
      assert.equal(await shown(), 'Este computador: A');
      await h.push(snapshot({ version: 5, device_name: 'C' }));
      assert.equal(await shown(), 'Este computador: C');
      await h.push(snapshot({ version: 9, device_name: 'D' }));
      assert.equal(await shown(), 'Este computador: D');
    });
  });

  test('an event newer than the late get_state result survives it', async () => {
    await withPage({ replies: { get_state: 'hold' } }, async (h) => {
      await h.push(snapshot({ version: 7, device_name: 'EVENTO' }));
      await h.release('get_state', { ok: snapshot({ version: 3, device_name: 'ANTIGO' }) });
      assert.equal(await h.text('#this-computer'), 'Este computador: EVENTO');
    });
  });
});

describe('status footer', () => {
  // [connection, server_error, incoming stage, text, tone, pulsing, retry shown]
  const rows = [
    ['connecting', null, null, 'Conectando ao servidor\u2026', 'wait', false, false],
    ['online', null, null, 'Pronto. Só entra quem tiver seu ID e senha.', 'ok', true, false],
    ['offline', null, null, 'Sem conexão com o servidor. Verifique sua internet.', 'bad', false, true],
    ['failed', null, null, 'Não deu para iniciar o Ondrel neste computador.', 'bad', false, true],
    ['offline', 'unauthorized', null, 'O servidor não reconheceu este computador. Tente de novo.', 'bad', false, true],
    ['connecting', 'unsupported_protocol', null, 'Este Ondrel está desatualizado. Instale a versão mais nova.', 'bad', false, true],
    ['offline', 'rate_limited', null, 'Sem conexão com o servidor. Verifique sua internet.', 'bad', false, true],
    ['offline', 'unauthorized', 'active', 'Ana está acessando este computador', 'ok', false, false],
  ];
  test('one row of the table per state', async () => {
    await withPage({}, async (h) => {
      let version = 2;
      for (const [connection, server_error, stage, text, tone, pulsing, retry] of rows) {
        const incoming = stage && { session_id: 's1', from: 704215386, viewer_name: 'Ana', stage, since_ms: T0, deadline_ms: null };
        await h.push(snapshot({ version: version++, connection, server_error, incoming }));
        const label = `${connection}/${server_error}/${stage}`;
        assert.equal(await h.text('#status-text'), text, label);
        assert.equal(await h.attr('#status-dot', 'data-tone'), tone, label);
        assert.equal(await h.page.locator('#status-dot').evaluate((el) => el.classList.contains('is-pulsing')), pulsing, label);
        assert.equal(await h.hidden('#status-retry'), !retry, label);
      }
    });
  });

  test('the retry button calls reconnect, and a failure of it is ignored', async () => {
    await withPage({ state: snapshot({ connection: 'offline' }), replies: { reconnect: { err: 'x' } } }, async (h) => {
      await h.page.click('#status-retry');
      assert.deepEqual(await h.calls(), [{ name: 'get_state', args: {} }, { name: 'reconnect', args: {} }]);
    });
  });
});

describe('receive panel', () => {
  const boxes = (h, sel) => h.page.locator(`${sel} .digit-box`).allTextContents();
  // The old copies of controls kept for the screen reader: none is a control
  // or a focus stop any more.
  const kept = (h) =>
    h.page.evaluate(() =>
      [...document.querySelectorAll('.reader-kept')].map((el) => ({
        id: el.id,
        passedOver: (el.matches(':disabled') || el.getAttribute('role') === 'group') && !el.hasAttribute('tabindex'),
        visibility: getComputedStyle(el).visibility,
      })),
    );
  const classes = (h, sel) => h.page.locator(sel).evaluate((el) => [...el.classList].sort());

  test('ID known, unknown and stale', async () => {
    await withPage({}, async (h) => {
      assert.deepEqual(await boxes(h, '#id-digits'), ['482', '193', '057']);
      assert.equal(await h.attr('#id-digits', 'aria-label'), 'Seu ID: 482 193 057');
      assert.deepEqual(await classes(h, '#id-digits'), ['digits']);
      assert.equal(await h.page.locator('#copy').isEnabled(), true);

      await h.push(snapshot({ version: 2, connection: 'offline' }));
      assert.deepEqual(await boxes(h, '#id-digits'), ['482', '193', '057']);
      assert.deepEqual(await classes(h, '#id-digits'), ['digits', 'is-stale']);

      await h.push(snapshot({ version: 3, connection: 'connecting', device_id: null }));
      assert.deepEqual(await boxes(h, '#id-digits'), ['···', '···', '···']);
      assert.equal(await h.attr('#id-digits', 'aria-label'), 'Seu ID ainda não chegou.');
      assert.deepEqual(await classes(h, '#id-digits'), ['digits', 'is-unknown']);
      assert.equal(await h.page.locator('#copy').isEnabled(), false);
      assert.equal(await h.page.locator('#id-digits .digit-box').count(), 3);
    });
  });

  test('password shown and hidden, with the toggle following', async () => {
    await withPage({}, async (h) => {
      assert.deepEqual(await boxes(h, '#pw-digits'), ['049', '213']);
      assert.equal(await h.attr('#pw-digits', 'aria-label'), 'Senha: 049 213');
      assert.equal(await h.attr('#pw-toggle', 'aria-label'), 'Ocultar senha');
      assert.equal(await h.attr('#pw-toggle', 'title'), 'Ocultar senha');
      const eyeOff = await h.page.locator('#pw-toggle svg').innerHTML();

      await h.page.click('#pw-toggle');
      assert.deepEqual(await boxes(h, '#pw-digits'), ['•••', '•••']);
      assert.equal(await h.attr('#pw-digits', 'aria-label'), 'Senha oculta');
      assert.deepEqual(await classes(h, '#pw-digits'), ['digits', 'is-hidden']);
      assert.equal(await h.attr('#pw-toggle', 'aria-label'), 'Mostrar senha');
      assert.notEqual(await h.page.locator('#pw-toggle svg').innerHTML(), eyeOff);
      assert.equal(await h.attr('#pw-toggle svg', 'width'), '22');

      // a new password stays hidden while hidden
      await h.push(snapshot({ version: 2, password: '700001' }));
      assert.deepEqual(await boxes(h, '#pw-digits'), ['•••', '•••']);
      await h.page.click('#pw-toggle');
      assert.deepEqual(await boxes(h, '#pw-digits'), ['700', '001']);
    });
  });

  test('the ID and the password are focus stops of their own, named by what they show', async () => {
    await withPage({}, async (h) => {
      await h.page.focus('#tab-receive');
      const stops = [];
      for (let i = 0; i < 5; i++) {
        await h.page.keyboard.press('Tab');
        stops.push(await h.focusedId());
      }
      assert.deepEqual(stops, ['id-digits', 'pw-digits', 'pw-toggle', 'pw-new', 'copy']);
      for (const sel of ['#id-digits', '#pw-digits']) assert.equal(await h.attr(sel, 'role'), 'img', sel);
    });
  });

  // The desktop's web engine tells the screen reader nothing of a changed name, and the screen
  // reader keeps the one it read first: a renamed control is a new element, made once focus has
  // left it, which keeps its children and still works.
  test('a control whose name changes is a new element once focus has left it', async () => {
    await withPage({}, async (h) => {
      const mark = () =>
        h.page.evaluate(() => {
          window.__before = Object.fromEntries(['id-digits', 'pw-digits', 'pw-toggle', 'copy'].map((id) => [id, document.getElementById(id)]));
          window.__boxes = document.querySelector('#pw-digits .digit-box');
        });
      const renewed = () =>
        h.page.evaluate(() => Object.entries(window.__before).filter(([id, el]) => document.getElementById(id) !== el).map(([id]) => id));

      await mark();
      await h.page.focus('#pw-toggle');
      await h.page.keyboard.press('Enter');
      assert.equal(await h.attr('#pw-toggle', 'aria-label'), 'Mostrar senha');
      assert.deepEqual(await renewed(), ['pw-digits'], 'the focused toggle waits');
      assert.equal(await h.page.evaluate(() => document.querySelector('#pw-digits .digit-box') === window.__boxes), true);
      assert.equal(await h.focusedId(), 'pw-toggle');

      await h.page.keyboard.press('Tab');
      assert.deepEqual(await renewed(), ['pw-digits', 'pw-toggle']);
      assert.equal(await h.focusedId(), 'pw-new');
      assert.equal(await h.attr('#pw-toggle', 'title'), 'Mostrar senha');
      assert.equal(await h.page.locator('#pw-toggle svg').count(), 1);
      await h.page.keyboard.press('Shift+Tab');
      await h.page.keyboard.press('Enter');
      assert.deepEqual(await boxes(h, '#pw-digits'), ['049', '213'], 'the new toggle works');

      // a new password, with focus elsewhere: only the password's element is new
      await h.page.focus('#pw-new');
      await mark();
      await h.push(snapshot({ version: 2, password: '700001' }));
      assert.deepEqual(await renewed(), ['pw-digits']);
      assert.equal(await h.attr('#pw-digits', 'aria-label'), 'Senha: 700 001');

      // the copy button, pressed and later back to its own words
      await mark();
      await h.page.focus('#copy');
      await h.page.keyboard.press('Enter');
      assert.equal(await h.text('#copy-text'), 'Copiado! Agora cole no WhatsApp.');
      assert.deepEqual(await renewed(), []);
      await h.page.keyboard.press('Shift+Tab');
      assert.deepEqual(await renewed(), ['copy']);
      await mark();
      await h.advance(2400);
      assert.deepEqual(await renewed(), ['copy']);
      assert.equal(await h.text('#copy-text'), 'Copiar ID e senha');
      await h.page.click('#copy');
      assert.deepEqual((await h.calls()).filter((c) => c.name === 'copy_credentials').length, 2);
      assert.equal(await h.page.evaluate(() => document.querySelectorAll('#copy, #pw-toggle, #id-digits, #pw-digits').length), 4);
    });
  });

  test('Tab goes round the page, each control it reaches a working new copy; the old ones are unseen and few', async () => {
    await withPage({}, async (h) => {
      const layout = () => h.page.evaluate(() => document.getElementById('copy').getBoundingClientRect().toJSON());
      const before = await layout();
      await h.page.focus('#tab-receive');
      const stops = [];
      for (let i = 0; i < 6; i++) {
        await h.page.keyboard.press('Tab');
        stops.push(await h.focusedId());
      }
      assert.deepEqual(stops, ['id-digits', 'pw-digits', 'pw-toggle', 'pw-new', 'copy', 'tab-receive']);
      await h.page.keyboard.press('Shift+Tab');
      assert.equal(await h.focusedId(), 'copy');
      assert.deepEqual(await layout(), before);
      const copies = await kept(h);
      assert.ok(copies.length >= 5, JSON.stringify(copies));
      for (const copy of copies) assert.deepEqual(copy, { id: '', passedOver: true, visibility: 'hidden' });

      // a copy still works
      await h.page.keyboard.press('Shift+Tab');
      await h.page.keyboard.press('Shift+Tab');
      assert.equal(await h.focusedId(), 'pw-toggle');
      await h.page.keyboard.press('Enter');
      assert.deepEqual(await boxes(h, '#pw-digits'), ['•••', '•••']);

      // however long one goes round, the old copies stay few
      for (let i = 0; i < 60; i++) await h.page.keyboard.press('Tab');
      assert.ok((await h.page.locator('.reader-kept').count()) <= 24);
    });
  });

  // Where the screen reader needs them (in the desktop's web engine), the old
  // copies stay in the accessible tree, just after their new copy, off the
  // screen and passed over by its navigation.
  test('in the desktop engine the old copies stay in place, off the screen, and no controls', async () => {
    await withPage({}, async (h) => {
      await h.page.addInitScript(() => (window.webkit = { messageHandlers: {} }));
      await h.page.reload();
      await h.page.waitForFunction(() => document.getElementById('id-digits').getAttribute('aria-label')?.startsWith('Seu ID: '));
      await h.page.focus('#tab-receive');
      for (let i = 0; i < 5; i++) await h.page.keyboard.press('Tab');
      assert.equal(await h.focusedId(), 'copy');
      const copies = await kept(h);
      assert.ok(copies.length >= 5, JSON.stringify(copies));
      for (const copy of copies) assert.deepEqual(copy, { id: '', passedOver: true, visibility: 'visible' });
      const placed = await h.page.evaluate(() =>
        ['id-digits', 'pw-digits', 'pw-toggle', 'pw-new', 'copy'].map((id) => {
          const after = document.getElementById(id).nextElementSibling;
          return [id, after.classList.contains('reader-kept'), after.getBoundingClientRect().right <= 0];
        }),
      );
      for (const [id, kept, offScreen] of placed) assert.deepEqual([kept, offScreen], [true, true], id);
      assert.equal(await h.page.locator('.reader-kept[role="img"]').count(), 0);
    });
  });

  test('the password toggle says the new state at once, and keeps focus', async () => {
    await withPage({}, async (h) => {
      await h.page.focus('#pw-toggle');
      await h.page.keyboard.press('Enter');
      assert.equal(await h.announced(), 'Senha oculta');
      assert.equal(await h.focusedId(), 'pw-toggle');
      await h.page.keyboard.press('Space');
      assert.equal(await h.announced(), 'Senha: 049 213');
      assert.equal(await h.focusedId(), 'pw-toggle');
    });
  });

  test('an announcement leaves the live region five seconds after it was made', async () => {
    await withPage({}, async (h) => {
      await h.page.click('#pw-new');
      assert.equal(await h.announced(), 'Senha nova gerada.');
      await h.advance(4900);
      assert.equal(await h.text('#live'), 'Senha nova gerada.');
      await h.page.click('#copy');
      await h.advance(60 + 4900);
      assert.equal(await h.text('#live'), 'Copiado! Agora cole no WhatsApp.', 'a newer one keeps its five seconds');
      await h.advance(200);
      assert.equal(await h.text('#live'), '');
    });
  });

  test('new password announces its outcome', async () => {
    await withPage({}, async (h) => {
      await h.page.click('#pw-new');
      assert.deepEqual((await h.calls()).at(-1), { name: 'new_password', args: {} });
      assert.equal(await h.announced(), 'Senha nova gerada.');
      await h.reply('new_password', { err: 'anything' });
      await h.page.click('#pw-new');
      assert.equal(await h.announced(), 'Algo deu errado. Tente de novo.');
    });
  });

  test('the live region is emptied at once and filled 50 ms later', async () => {
    await withPage({}, async (h) => {
      await h.page.click('#pw-new');
      await h.page.clock.runFor(60);
      assert.equal(await h.text('#live'), 'Senha nova gerada.');
      await h.page.click('#pw-new');
      assert.equal(await h.text('#live'), '');
      await h.page.clock.runFor(49);
      assert.equal(await h.text('#live'), '');
      await h.page.clock.runFor(2);
      assert.equal(await h.text('#live'), 'Senha nova gerada.');
    });
  });

  test('copy confirmation lasts 2400 ms after the latest copy', async () => {
    await withPage({}, async (h) => {
      const iconOf = () => h.page.locator('#copy-icon svg').innerHTML();
      const copyIcon = await iconOf();
      await h.page.click('#copy');
      assert.deepEqual((await h.calls()).at(-1), { name: 'copy_credentials', args: {} });
      assert.equal(await h.text('#copy-text'), 'Copiado! Agora cole no WhatsApp.');
      assert.notEqual(await iconOf(), copyIcon);
      assert.equal(await h.announced(), 'Copiado! Agora cole no WhatsApp.');

      await h.advance(2000 - 60);
      await h.page.click('#copy');
      await h.advance(2000);
      assert.equal(await h.text('#copy-text'), 'Copiado! Agora cole no WhatsApp.');
      await h.advance(401);
      assert.equal(await h.text('#copy-text'), 'Copiar ID e senha');
      assert.equal(await iconOf(), copyIcon);
    });
  });

  test('copy failures show their line until the next successful copy', async () => {
    await withPage({}, async (h) => {
      // [failure value, line]
      const cases = [
        ['no_device_id', 'Espere o Ondrel se conectar para copiar o ID.'],
        ['clipboard', 'Não deu para copiar. Tente de novo.'],
        [{ message: 'shell error' }, 'Não deu para copiar. Tente de novo.'],
      ];
      for (const [err, line] of cases) {
        await h.reply('copy_credentials', { err });
        await h.page.click('#copy');
        assert.equal(await h.hidden('#copy-error'), false);
        assert.equal(await h.text('#copy-error'), line);
        assert.equal(await h.text('#copy-text'), 'Copiar ID e senha');
      }
      await h.push(snapshot({ version: 2 }));
      assert.equal(await h.hidden('#copy-error'), false);
      await h.reply('copy_credentials', { ok: null });
      await h.page.click('#copy');
      assert.equal(await h.hidden('#copy-error'), true);
    });
  });

  test('names from outside are written as text', async () => {
    const name = '<img src=x onerror="window.__pwned=1"><b>PC</b>';
    await withPage({ state: snapshot({ device_name: name }) }, async (h) => {
      assert.equal(await h.text('#this-computer'), `Este computador: ${name}`);
      assert.equal(await h.page.locator('#this-computer *').count(), 0);
      assert.equal(await h.page.evaluate(() => window.__pwned), undefined);
    });
  });

  test('the context menu stays only on fields and digit boxes', async () => {
    await withPage({}, async (h) => {
      const prevented = (sel) =>
        h.page.locator(sel).first().evaluate((el) => {
          const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
          el.dispatchEvent(e);
          return e.defaultPrevented;
        });
      for (const sel of ['#id-digits .digit-box', '#pw-digits .digit-box', '#id-input', '#name-input']) {
        assert.equal(await prevented(sel), false, sel);
      }
      for (const sel of ['#copy', '.brand', '#status-text', '#tab-access', '#panel-receive .lead', '#id-digits']) {
        assert.equal(await prevented(sel), true, sel);
      }
    });
  });

  test('a drag selects only within the digit boxes, and leaves the text readable', async () => {
    await withPage({}, async (h) => {
      const edge = async (sel, side) => {
        const b = await h.page.locator(sel).first().boundingBox();
        return [side === 'start' ? b.x + 2 : b.x + b.width - 2, b.y + b.height / 2];
      };
      const drag = async (from, to) => {
        await h.page.mouse.move(...(await edge(...from)));
        await h.page.mouse.down();
        await h.page.mouse.move(...(await edge(...to)), { steps: 8 });
        await h.page.mouse.up();
        return h.page.evaluate(() => getSelection().toString());
      };
      for (const sel of ['#panel-receive .lead', '#this-computer', '#status-text', '#copy']) {
        assert.equal(await drag([sel, 'start'], [sel, 'end']), '', sel);
      }
      assert.equal(await drag(['#panel-receive .lead', 'start'], ['#id-digits', 'end']), '');
      assert.match(await drag(['#id-digits', 'start'], ['#id-digits', 'end']), /^\d{3}(\s+\d{3}){0,2}\s*$/);
      assert.match(await drag(['#id-digits', 'start'], ['#this-computer', 'end']), /^\d{3}(\s+\d{3}){0,2}\s*$/);
      // Select-all outside the fields selects nothing.
      await h.page.evaluate(() => getSelection().removeAllRanges());
      await h.page.locator('#copy').focus();
      await h.page.keyboard.press('Control+A');
      assert.equal(await h.page.evaluate(() => getSelection().toString()), '');
      // Text is kept unselectable by events, not by the style sheet, which would hide it from
      // screen readers in the desktop's engine.
      const unselectable = await h.page.evaluate(() =>
        [...document.querySelectorAll('p, span, h2, li, label')]
          .filter((el) => !el.closest('.digits') && getComputedStyle(el).userSelect === 'none')
          .map((el) => el.id || el.className),
      );
      assert.deepEqual(unselectable, []);
    });
  });
});

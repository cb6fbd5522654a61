// The consent dialog, the session bar and the end banners.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { T0, snapshot, useBrowser } from './harness.js';

const run = useBrowser();
const { withPage } = run;

const pending = (over = {}) => ({
  session_id: 'in-1',
  from: 704215386,
  viewer_name: 'Olavim',
  stage: 'pending',
  since_ms: T0,
  deadline_ms: T0 + 60000,
  ...over,
});
const active = (over = {}) => ({ ...pending(), stage: 'active', deadline_ms: null, ...over });
const ended = (kind, { was_active = true, password_changed = was_active, reason, at_ms = T0, viewer_name = 'Olavim' } = {}) => ({
  viewer_name,
  was_active,
  cause: reason ? { kind, reason } : { kind },
  password_changed,
  at_ms,
});
const inert = (h) => h.page.locator('#app').evaluate((el) => el.inert);

describe('request dialog', () => {
  test('opens over an inert page with focus on the dialog, and counts down', async () => {
    await withPage({}, async (h) => {
      await h.push(snapshot({ version: 2, incoming: pending() }));
      assert.equal(await h.hidden('#request'), false);
      assert.equal(await inert(h), true);
      assert.equal(await h.focusedId(), 'request-dialog');
      assert.equal(await h.text('#request-avatar'), 'O');
      assert.equal(await h.text('#request-title'), 'Olavim quer acessar este computador');
      assert.equal(await h.text('#request-from'), 'ID 704 215 386');

      // [ms since the request arrived, countdown]
      const steps = [
        [0, 'Sem resposta, o pedido é recusado em 60 s.'],
        [800, 'Sem resposta, o pedido é recusado em 60 s.'],
        [1000, 'Sem resposta, o pedido é recusado em 59 s.'],
        [59600, 'Sem resposta, o pedido é recusado em 1 s.'],
        [60000, 'Sem resposta, o pedido é recusado em 0 s.'],
        [75000, 'Sem resposta, o pedido é recusado em 0 s.'],
      ];
      let at = 0;
      for (const [ms, line] of steps) {
        await h.advance(ms - at);
        at = ms;
        // the ticker redraws once a second; a drawing shows the exact count
        await h.push(snapshot({ version: 2, incoming: pending() }));
        assert.equal(await h.text('#request-countdown'), line, String(ms));
      }
      assert.equal(await h.hidden('#request'), false); // the page never gives up by itself
      assert.deepEqual(await h.calls(), [{ name: 'get_state', args: {} }]);
    });
  });

  test('the ticker moves the countdown each second', async () => {
    await withPage({}, async (h) => {
      await h.push(snapshot({ version: 2, incoming: pending() }));
      await h.advance(3000);
      assert.equal(await h.text('#request-countdown'), 'Sem resposta, o pedido é recusado em 57 s.');
    });
  });

  test('Tab cycles between the two answers and never leaves the dialog', async () => {
    await withPage({}, async (h) => {
      await h.push(snapshot({ version: 2, incoming: pending() }));
      // [key, focused after]
      const keys = [
        ['Tab', 'request-decline'],
        ['Tab', 'request-allow'],
        ['Tab', 'request-decline'],
        ['Shift+Tab', 'request-allow'],
        ['Shift+Tab', 'request-decline'],
      ];
      for (const [key, focused] of keys) {
        await h.page.keyboard.press(key);
        assert.equal(await h.focusedId(), focused, key);
      }
      await h.page.focus('#request-dialog');
      await h.page.keyboard.press('Shift+Tab');
      assert.equal(await h.focusedId(), 'request-allow');
      // from outside the two buttons Tab goes to decline
      await h.page.evaluate(() => document.activeElement.blur());
      await h.page.keyboard.press('Tab');
      assert.equal(await h.focusedId(), 'request-decline');
      // the page behind cannot be focused
      await h.page.evaluate(() => document.getElementById('copy').focus());
      assert.equal(await h.focusedId(), 'request-decline');
    });
  });

  test('Shift+Tab as WebKitGTK names it (key "Unidentified", code Tab) stays in the dialog', async () => {
    await withPage({}, async (h) => {
      await h.push(snapshot({ version: 2, incoming: pending() }));
      await h.page.keyboard.press('Tab');
      const shiftTab = () =>
        h.page.evaluate(() =>
          document.activeElement.dispatchEvent(
            new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true }),
          ),
        );
      assert.equal(await shiftTab(), false); // default prevented
      assert.equal(await h.focusedId(), 'request-allow');
      await shiftTab();
      assert.equal(await h.focusedId(), 'request-decline');
    });
  });

  test('Escape refuses, one answer at a time; a failed answer enables the buttons again', async () => {
    await withPage({ replies: { respond: 'hold' } }, async (h) => {
      await h.push(snapshot({ version: 2, incoming: pending() }));
      await h.page.keyboard.press('Escape');
      await h.page.keyboard.press('Escape');
      await h.page.evaluate(() => document.getElementById('request-allow').click());
      assert.deepEqual((await h.calls()).slice(1), [{ name: 'respond', args: { sessionId: 'in-1', accept: false } }]);
      assert.equal(await h.page.locator('#request-decline').isDisabled(), true);
      assert.equal(await h.page.locator('#request-allow').isDisabled(), true);

      await h.release('respond', { err: 'session_not_found' });
      assert.equal(await h.page.locator('#request-decline').isDisabled(), false);
      assert.equal(await h.page.locator('#request-allow').isDisabled(), false);
      assert.equal(await h.hidden('#request'), false);
    });
  });

  test('allowing sends accept true; the dialog closes with the next state and gives focus back', async () => {
    await withPage({}, async (h) => {
      await h.page.click('#tab-access');
      await h.page.focus('#id-input');
      await h.push(snapshot({ version: 2, incoming: pending() }));
      await h.page.click('#request-allow');
      assert.deepEqual((await h.calls()).at(-1), { name: 'respond', args: { sessionId: 'in-1', accept: true } });
      assert.equal(await h.hidden('#request'), false); // only the state closes it

      await h.push(snapshot({ version: 3, incoming: active() }));
      assert.equal(await h.hidden('#request'), true);
      assert.equal(await inert(h), false);
      assert.equal(await h.focusedId(), 'id-input');
    });
  });

  test('with nothing focused before, nothing is focused after', async () => {
    await withPage({}, async (h) => {
      await h.push(snapshot({ version: 2, incoming: pending() }));
      await h.page.click('#request-decline');
      assert.deepEqual((await h.calls()).at(-1), { name: 'respond', args: { sessionId: 'in-1', accept: false } });
      await h.push(snapshot({ version: 3, incoming_end: ended('declined_by_you', { was_active: false }) }));
      assert.equal(await h.hidden('#request'), true);
      assert.equal(await h.focusedId(), null);
    });
  });

  test('names: blank, accented, astral', async () => {
    await withPage({}, async (h) => {
      // [viewer name, initial, title]
      const cases = [
        ['   ', 'A', 'Alguém quer acessar este computador'],
        ['élida', 'É', 'élida quer acessar este computador'],
        ['\u{1F9D1}\u200D\u{1F527} Téc', '\u{1F9D1}', '\u{1F9D1}\u200D\u{1F527} Téc quer acessar este computador'],
        ['<b>x</b>', '<', '<b>x</b> quer acessar este computador'],
      ];
      let version = 2;
      for (const [viewer_name, initial, title] of cases) {
        await h.push(snapshot({ version: version++, incoming: pending({ viewer_name }) }));
        assert.equal(await h.text('#request-avatar'), initial, viewer_name);
        assert.equal(await h.text('#request-title'), title, viewer_name);
        assert.equal(await h.page.locator('#request-title *').count(), 0);
      }
    });
  });

  test('a pending request without a deadline hides the countdown', async () => {
    await withPage({}, async (h) => {
      await h.push(snapshot({ version: 2, incoming: pending({ deadline_ms: null }) }));
      assert.equal(await h.hidden('#request-countdown'), true);
    });
  });
});

describe('clicks as the dialog closes', () => {
  const SETTLE_MS = 400; // the page's DIALOG_CLOSE_SETTLE_MS
  // Records the clicks that reach the page behind the dialog.
  const recordAppClicks = (h) =>
    h.page.evaluate(() => {
      window.__appClicks = [];
      document.getElementById('app').addEventListener('click', (e) => window.__appClicks.push(e.target.id || e.target.className), true);
    });
  const appClicks = (h) => h.page.evaluate(() => window.__appClicks.splice(0));
  const centre = async (h, selector) => {
    const box = await h.page.locator(selector).boundingBox();
    return [box.x + box.width / 2, box.y + box.height / 2];
  };
  const click = async (h, clickCount) => {
    await h.page.mouse.down({ clickCount });
    await h.page.mouse.up({ clickCount });
    await new Promise((ok) => setTimeout(ok, 20)); // the events' own dispatch
  };

  test('the later clicks of a double or triple click that allowed press nothing behind the dialog', async () => {
    await withPage({}, async (h) => {
      await recordAppClicks(h);
      await h.push(snapshot({ version: 2, incoming: pending() }));
      await h.page.mouse.move(...(await centre(h, '#request-allow')));
      await click(h, 1);
      assert.deepEqual((await h.calls()).at(-1), { name: 'respond', args: { sessionId: 'in-1', accept: true } });
      // the session bar pushes the page down under the pointer
      await h.push(snapshot({ version: 3, incoming: active() }));
      assert.equal(await h.hidden('#request'), true);
      await h.advance(SETTLE_MS); // a slow double click: its second click after the settle time
      await click(h, 2);
      await click(h, 3);
      assert.deepEqual(await appClicks(h), []);
      assert.deepEqual((await h.calls()).slice(-1), [{ name: 'respond', args: { sessionId: 'in-1', accept: true } }]);
      // a new click is the user's own
      await click(h, 1);
      assert.equal((await appClicks(h)).length, 1);
    });
  });

  test('however the dialog closes, a click within the settle time presses nothing', async () => {
    // [how, what closes it: a click or key and the next snapshot]
    const closers = [
      ['allowed', (h) => h.page.click('#request-allow'), { incoming: active() }],
      ['declined', (h) => h.page.click('#request-decline'), { incoming_end: ended('declined_by_you', { was_active: false }) }],
      ['Escape', (h) => h.page.keyboard.press('Escape'), { incoming_end: ended('declined_by_you', { was_active: false }) }],
      ['countdown end', async () => {}, { incoming_end: ended('expired', { was_active: false }) }],
    ];
    for (const [how, act, closed] of closers) {
      await withPage({}, async (h) => {
        await recordAppClicks(h);
        await h.push(snapshot({ version: 2, incoming: pending() }));
        const point = await centre(h, '#request-allow');
        await act(h);
        await h.push(snapshot({ version: 3, ...closed }));
        assert.equal(await h.hidden('#request'), true, how);
        await h.page.mouse.move(...point);
        await click(h, 1);
        await h.advance(SETTLE_MS - 1);
        await click(h, 1);
        assert.deepEqual(await appClicks(h), [], how);
        await h.advance(1);
        await click(h, 1);
        assert.equal((await appClicks(h)).length, 1, how);
      });
    }
  });
});

describe('session bar', () => {
  test('an active session shows who, for how long, and ends on request', async () => {
    await withPage({}, async (h) => {
      await h.push(snapshot({ version: 2, incoming: active({ viewer_name: ' ana ' }) }));
      assert.equal(await h.hidden('#session-bar'), false);
      assert.equal(await h.page.locator('#session-bar').evaluate((el) => el.classList.contains('is-ended')), false);
      assert.equal(await h.text('#session-avatar'), 'A');
      assert.equal(await h.text('#session-title'), 'ana está acessando este computador');
      assert.equal(await h.text('#session-detail'), 'Há 0:00');
      assert.equal(await h.text('#session-note'), 'O técnico ainda não vê a sua tela: a imagem chega na próxima versão do Ondrel.');
      assert.equal(await h.hidden('#session-end'), false);
      assert.equal(await h.text('#status-text'), 'ana está acessando este computador');

      await h.advance(65000);
      assert.equal(await h.text('#session-detail'), 'Há 1:05');
      await h.advance(3600000);
      assert.equal(await h.text('#session-detail'), 'Há 1:01:05');

      await h.reply('hangup', { err: 'session_not_found' });
      await h.page.click('#session-end');
      assert.deepEqual((await h.calls()).at(-1), { name: 'hangup', args: { sessionId: 'in-1' } });
    });
  });

  // The elapsed time's text nodes, marked so that a node made anew shows as unmarked.
  const detailNodes = (h, mark) =>
    h.page.locator('#session-detail').evaluate(
      (el, m) =>
        [...el.childNodes].map((n) => {
          const seen = n.__mark ?? null;
          if (m) n.__mark = m;
          return [n.nodeType === Node.TEXT_NODE ? n.data : n.nodeName, seen];
        }),
      mark,
    );

  test('the elapsed time is written in runs whose text nodes stay, only the runs that tick change', async () => {
    await withPage({}, async (h) => {
      await h.push(snapshot({ version: 2, incoming: active() }));
      await h.advance(58000);
      assert.deepEqual(await detailNodes(h, 'a'), [['Há ', null], ['0', null], [':', null], ['58', null]]);
      await h.advance(1000);
      assert.deepEqual(await detailNodes(h, 'b'), [['Há ', 'a'], ['0', 'a'], [':', 'a'], ['59', 'a']]);
      await h.advance(1000);
      assert.deepEqual(await detailNodes(h), [['Há ', 'b'], ['1', 'b'], [':', 'b'], ['00', 'b']]);
      // from the first hour on the fields are three: the runs are laid anew once, then kept
      await h.advance(3540000);
      assert.equal(await h.text('#session-detail'), 'Há 1:00:00');
      await detailNodes(h, 'c');
      await h.advance(1000);
      assert.deepEqual(await detailNodes(h), [['Há ', 'c'], ['1', 'c'], [':', 'c'], ['00', 'c'], [':', 'c'], ['01', 'c']]);
      // the end banner writes its own text in place of the runs
      await h.push(snapshot({ version: 3, incoming_end: ended('ended_by_peer', { reason: 'peer_gone', at_ms: T0 + 3601000 }) }));
      assert.equal(await h.hidden('#session-detail'), false);
      assert.equal((await detailNodes(h)).length, 1);
    });
  });

  // Every change to the session bar while the clock runs `ms`, as [type,
  // element id, what changed]; the pulse watches class and hidden, so a write
  // of either that changes nothing still wakes it.
  const changesOver = async (h, ms) => {
    await h.page.evaluate(() => {
      const changes = [];
      const describe = (r) => {
        const el = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
        return [r.type, el?.id ?? '', r.type === 'characterData' ? r.target.data : r.attributeName];
      };
      const watch = new MutationObserver((records) => changes.push(...records.map(describe)));
      watch.observe(document.getElementById('session-bar'), { subtree: true, attributes: true, childList: true, characterData: true });
      window.__changes = { changes, watch, describe };
    });
    await h.advance(ms);
    return h.page.evaluate(() => {
      const { changes, watch, describe } = window.__changes;
      changes.push(...watch.takeRecords().map(describe));
      watch.disconnect();
      return changes;
    });
  };

  test('a second of a session changes only the run of the elapsed time that ticks', async () => {
    await withPage({}, async (h) => {
      await h.push(snapshot({ version: 2, incoming: active() }));
      await h.advance(57000);
      assert.deepEqual(await changesOver(h, 3000), [
        ['characterData', 'session-detail', '58'],
        ['characterData', 'session-detail', '59'],
        ['characterData', 'session-detail', '1'],
        ['characterData', 'session-detail', '00'],
      ]);
      // the end banner's seconds, and the bar hidden after them, the same
      await h.push(snapshot({ version: 3, incoming_end: ended('ended_by_you', { at_ms: T0 + 60000 }) }));
      const changes = await changesOver(h, 6000);
      assert.deepEqual(changes, [['attributes', 'session-bar', 'hidden']]);
    });
  });

  test('ending the access from the keyboard leaves focus on the panel, not on the body', async () => {
    await withPage({}, async (h) => {
      await h.push(snapshot({ version: 2, incoming: active() }));
      await h.page.focus('#tab-receive');
      await h.page.keyboard.press('Shift+Tab');
      assert.equal(await h.focusedId(), 'session-end');
      await h.page.keyboard.press('Enter');
      assert.deepEqual((await h.calls()).at(-1), { name: 'hangup', args: { sessionId: 'in-1' } });
      await h.push(snapshot({ version: 3, incoming_end: ended('ended_by_you') }));
      assert.equal(await h.hidden('#session-end'), true);
      assert.equal(await h.focusedId(), 'panel-receive');
      await h.page.keyboard.press('Tab');
      assert.equal(await h.focusedId(), 'id-digits');
    });
  });

  test('each end shows its banner for 5000 ms from its time and is announced once', async () => {
    await withPage({}, async (h) => {
      const NEW_PW = 'Por segurança, a senha foi trocada.';
      // [end, title or null, detail]
      const cases = [
        [ended('ended_by_you'), 'Acesso encerrado', NEW_PW],
        [ended('ended_by_peer', { reason: 'peer_gone' }), 'Acesso encerrado', `Olavim desconectou. ${NEW_PW}`],
        [ended('ended_by_peer', { reason: 'ended' }), 'Acesso encerrado', `Olavim encerrou o acesso. ${NEW_PW}`],
        [ended('disconnected'), 'Acesso encerrado', `A conexão com o servidor caiu. ${NEW_PW}`],
        [ended('ended_by_peer', { was_active: false, reason: 'ended' }), 'Olavim cancelou o pedido.', ''],
        [ended('expired', { was_active: false }), 'O pedido de Olavim ficou sem resposta e foi recusado.', ''],
        [ended('declined_by_you', { was_active: false }), null, ''],
        [ended('disconnected', { was_active: false }), null, ''],
      ];
      let version = 2;
      for (const [end, title, detail] of cases) {
        const now = await h.page.evaluate(() => Date.now());
        // the session (or request) first, so that the avatar starts as a letter
        await h.push(snapshot({ version: version++, incoming: active() }));
        await h.page.evaluate(() => (document.getElementById('live').textContent = 'antes'));
        await h.push(snapshot({ version: version++, incoming_end: { ...end, at_ms: now } }));
        const label = end.cause.kind + (end.was_active ? ' active' : '');
        if (title === null) {
          assert.equal(await h.hidden('#session-bar'), true, label);
          assert.equal(await h.announced(), 'antes', label);
          continue;
        }
        assert.equal(await h.hidden('#session-bar'), false, label);
        assert.equal(await h.page.locator('#session-bar').evaluate((el) => el.classList.contains('is-ended')), true, label);
        assert.equal(await h.attr('#session-avatar svg', 'width'), '26', label);
        assert.equal(await h.text('#session-title'), title, label);
        assert.equal(await h.hidden('#session-detail'), detail === '', label);
        if (detail) assert.equal(await h.text('#session-detail'), detail, label);
        assert.equal(await h.hidden('#session-note'), true, label);
        assert.equal(await h.hidden('#session-end'), true, label);
        assert.equal(await h.announced(), `${title} ${detail}`.trim(), label);

        // drawn again: not spoken again
        await h.page.evaluate(() => (document.getElementById('live').textContent = 'depois'));
        await h.push(snapshot({ version: version++, incoming_end: { ...end, at_ms: now } }));
        assert.equal(await h.announced(), 'depois', label);

        await h.advance(5000 - 60 - 60 - 1);
        assert.equal(await h.hidden('#session-bar'), false, label);
        await h.advance(1000);
        assert.equal(await h.hidden('#session-bar'), true, label);
      }
    });
  });

  test('an end that arrives late shows what is left of its five seconds, or nothing', async () => {
    await withPage({}, async (h) => {
      await h.push(snapshot({ version: 2, incoming_end: ended('ended_by_you', { at_ms: T0 - 5000 }) }));
      assert.equal(await h.hidden('#session-bar'), true);
      assert.equal(await h.announced(), '');

      await h.push(snapshot({ version: 3, incoming_end: ended('ended_by_you', { at_ms: T0 - 4500 }) }));
      assert.equal(await h.hidden('#session-bar'), false);
      assert.equal(await h.announced(), 'Acesso encerrado Por segurança, a senha foi trocada.');
      await h.advance(1000);
      assert.equal(await h.hidden('#session-bar'), true);
    });
  });

  test('a new request removes a banner still showing', async () => {
    await withPage({}, async (h) => {
      await h.push(snapshot({ version: 2, incoming_end: ended('expired', { was_active: false }) }));
      assert.equal(await h.hidden('#session-bar'), false);
      await h.push(snapshot({ version: 3, incoming: pending({ session_id: 'in-2' }) }));
      assert.equal(await h.hidden('#session-bar'), true);
      assert.equal(await h.hidden('#request'), false);
    });
  });
});

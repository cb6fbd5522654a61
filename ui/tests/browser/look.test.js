// The page under its security policy, its palettes, layout and motion rules,
// an accessibility check of the characteristic states, and screenshots of
// them in light and dark (kept in artifacts/ui).

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';
import { CSP, T0, screenshotPath, snapshot, useBrowser } from './harness.js';

const require = createRequire(import.meta.url);
const AXE_SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const run = useBrowser();
const { withPage } = run;

const recents = JSON.stringify([
  { id: 704215386, name: 'NOTEBOOK-JOAO', at: 2 },
  { id: 111222333, name: null, at: 1 },
]);
const pending = { session_id: 'in-1', from: 704215386, viewer_name: 'Olavim da Brannox', stage: 'pending', since_ms: T0, deadline_ms: T0 + 60000 };
const activeIn = { ...pending, stage: 'active', deadline_ms: null };

// The characteristic states: a snapshot and the tab to show it on.
const STATES = [
  ['online', 'receive', snapshot()],
  ['connecting', 'receive', snapshot({ connection: 'connecting', device_id: null })],
  ['offline-unauthorized', 'receive', snapshot({ connection: 'offline', server_error: 'unauthorized' })],
  ['name-form', 'access', snapshot({ viewer_name: null })],
  ['access', 'access', snapshot({ outgoing_end: { target: 704215386, reason: { kind: 'hangup', reason: 'declined' }, at_ms: T0 } })],
  ['calling', 'access', snapshot({ outgoing: { session_id: null, target: 704215386, stage: 'calling', device_name: null } })],
  ['ringing', 'access', snapshot({ outgoing: { session_id: 's', target: 704215386, stage: 'ringing', device_name: 'NOTEBOOK-JOAO' } })],
  ['notice-error', 'access', snapshot({ outgoing_end: { target: 704215386, reason: { kind: 'error', code: 'target_offline' }, at_ms: T0 } })],
  ['request', 'receive', snapshot({ incoming: pending })],
  ['session', 'receive', snapshot({ incoming: activeIn })],
  [
    'session-ended',
    'receive',
    snapshot({
      incoming_end: { viewer_name: 'Olavim', was_active: true, cause: { kind: 'ended_by_peer', reason: 'peer_gone' }, password_changed: true, at_ms: T0 },
    }),
  ],
];

// Every rule, best practices included, but three that the page's fixed
// markup and texts do not meet: a level-one heading, the tab list inside a
// landmark, and each recent computer's button, whose accessible name
// ("Conectar a NOTEBOOK, ID 704 215 386") holds its visible name and ID but
// not as one run of text.
const AXE_OPTIONS = {
  resultTypes: ['violations'],
  rules: {
    'page-has-heading-one': { enabled: false },
    region: { enabled: false },
    'label-content-name-mismatch': { enabled: false },
  },
};

async function runAxe(page) {
  // axe waits on timers of its own; let the page's clock run meanwhile
  const done = page.evaluate(
    (options) =>
      window.axe
        .run(document, options)
        .then((r) => r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)),
    AXE_OPTIONS,
  );
  let result;
  done.then((r) => (result = r));
  for (let i = 0; i < 2000 && result === undefined; i++) await page.clock.runFor(1);
  return done;
}

describe('characteristic states', () => {
  for (const colorScheme of ['light', 'dark']) {
    test(`no accessibility violations, and screenshots (${colorScheme})`, async () => {
      // one page, driven from state to state as the backend would
      await withPage({ colorScheme, storage: recents }, async (h) => {
        await h.page.evaluate(AXE_SOURCE);
        let version = 2;
        for (const [name, tab, state] of STATES) {
          await h.push({ ...state, version: version++ });
          await h.page.evaluate((t) => document.getElementById(`tab-${t}`).click(), tab);
          await h.page.evaluate(() => document.activeElement?.blur());
          await h.page.screenshot({ path: screenshotPath(`${name}-${colorScheme}`), animations: 'disabled' });
          assert.deepEqual(await runAxe(h.page), [], name);
        }
      });
    });
  }
});

describe('security policy', () => {
  test('the page runs under the policy, which is really enforced', async () => {
    await withPage({}, async (h) => {
      const res = await h.page.request.get(`${run.origin}/index.html`);
      assert.equal(res.headers()['content-security-policy'], CSP);
      // nothing of the page was blocked (checked by withPage); an inline
      // style sheet added now is
      await h.page.evaluate(() => {
        const s = document.createElement('style');
        s.textContent = 'body { color: red; }';
        document.head.append(s);
      });
      assert.equal((await h.violations()).length, 1);
      assert.equal(h.errors.length, 1);
      await h.page.evaluate(() => (window.__fake.violations.length = 0));
      h.errors.length = 0;
    });
  });

  test('scripts, style sheet and fonts come from the page itself', async () => {
    await withPage({}, async (h) => {
      const resources = await h.page.evaluate(() => performance.getEntriesByType('resource').map((r) => r.name));
      const local = resources.every((u) => u.startsWith(location.origin + '/assets/'));
      assert.equal(local, true, resources.join('\n'));
      const fonts = await h.page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts].map((f) => `${f.family} ${f.weight} ${f.status}`).sort();
      });
      assert.deepEqual(fonts, ['Atkinson Hyperlegible 400 loaded', 'Atkinson Hyperlegible 700 loaded', 'Fredoka 600 loaded']);
    });
  });
});

describe('design', () => {
  const bodyBackground = (h) => h.page.evaluate(() => getComputedStyle(document.body).backgroundColor);

  test('the palette follows the system unless the root forces one', async () => {
    // [system scheme, data-theme, page background]
    const cases = [
      ['light', null, 'rgb(255, 255, 255)'],
      ['dark', null, 'rgb(20, 50, 46)'],
      ['dark', 'light', 'rgb(255, 255, 255)'],
      ['light', 'dark', 'rgb(20, 50, 46)'],
    ];
    for (const [colorScheme, theme, background] of cases) {
      await withPage({ colorScheme }, async (h) => {
        if (theme) await h.page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
        assert.equal(await bodyBackground(h), background, `${colorScheme}/${theme}`);
      });
    }
  });

  test('the window never scrolls as a whole; the dialog is 440 px wide and long names break', async () => {
    const long = 'Técnico'.repeat(12);
    const state = snapshot({ incoming: { ...pending, viewer_name: long } });
    await withPage({ state, storage: JSON.stringify([{ id: 704215386, name: 'COMPUTADOR-'.repeat(8), at: 1 }]) }, async (h) => {
      const box = await h.page.locator('#request-dialog').boundingBox();
      assert.equal(box.width, 440);
      const title = await h.page.locator('#request-title').evaluate((el) => [el.scrollWidth, el.clientWidth]);
      assert.ok(title[0] <= title[1], String(title));
      const page = await h.page.evaluate(() => [document.scrollingElement.scrollHeight, document.scrollingElement.scrollWidth]);
      assert.deepEqual(page, [640, 520]);

      await h.push(snapshot({ version: 2 }));
      await h.advance(1000); // clicks right after the dialog closed are kept from the page
      await h.page.click('#tab-access');
      const name = await h.page.locator('.recent-name').evaluate((el) => [el.scrollWidth > el.clientWidth, getComputedStyle(el).textOverflow]);
      assert.deepEqual(name, [true, 'ellipsis']);
      const list = await h.page.locator('#recent-list').evaluate((el) => el.scrollWidth <= el.clientWidth);
      assert.equal(list, true);
    });
  });

  // Each halo as the cascade gives it, the pose written into its own style, and whether the
  // engine runs any animation. No custom property may carry the pose: the engine keeps memory
  // for each change of one.
  const halos = (h) =>
    h.page.evaluate(() => {
      const halo = (id, dot) => {
        const owner = document.getElementById(id);
        const el = owner.querySelector(':scope > .halo');
        const s = getComputedStyle(el);
        const custom = [...owner.style, ...el.style].filter((name) => name.startsWith('--'));
        const box = s.display === 'none' ? null : [el.offsetLeft, el.offsetTop, el.offsetWidth, el.offsetHeight];
        return [s.display, s.animationName, s.backgroundColor === getComputedStyle(owner, dot).backgroundColor, el.style.opacity, el.style.transform, custom.length, box];
      };
      return {
        online: halo('status-dot', null),
        calling: halo('call-indicator', '::before'),
        callDot: getComputedStyle(document.getElementById('call-indicator'), '::before').display,
        animations: document.getAnimations().length,
      };
    });

  test('the halos are there in their dot\'s colour, with no CSS animation, and gone with reduced motion', async () => {
    const state = snapshot({ outgoing: { session_id: null, target: 704215386, stage: 'calling', device_name: null } });
    await withPage({ state }, async (h) => {
      await h.page.click('#tab-access');
      assert.deepEqual(await halos(h), {
        online: ['block', 'none', true, '0.55', 'scale(1)', 0, [0, 0, 10, 10]], // over the dot
        calling: ['block', 'none', true, '0.55', 'scale(1)', 0, [6, 6, 12, 12]], // over the lower dot
        callDot: 'block',
        animations: 0,
      });
    });
    await withPage({ state, reducedMotion: 'reduce' }, async (h) => {
      await h.page.click('#tab-access');
      await h.page.clock.runFor(1000);
      assert.deepEqual(await halos(h), {
        online: ['none', 'none', true, '', '', 0, null],
        calling: ['none', 'none', true, '', '', 0, null],
        callDot: 'block',
        animations: 0,
      });
    });
  });

  // A halo as drawn now: opacity, scale, and the page's clock.
  const haloPose = (h, id = 'status-dot') =>
    h.page.evaluate((i) => {
      const s = getComputedStyle(document.querySelector(`#${i} > .halo`));
      const scale = /^matrix\(([^,]+),/.exec(s.transform);
      return [Number(s.opacity), scale ? Number(scale[1]) : s.transform, performance.now()];
    }, id);
  const FRAME_MS = 1000 / 15;
  const frameOf = (ms) => Math.floor((ms * 15) / 1000);
  // The engine's own CSS motion, from opacity 0.55 at scale 1 to opacity 0 at scale 3.2 over
  // `period` ms, eased out, endless: its pose at each of `times` (ms).
  const enginePoses = (h, period, times) =>
    h.page.evaluate(
      ([p, ts]) => {
        const probe = document.createElement('div');
        document.body.append(probe);
        const keyframes = [
          { opacity: 0.55, transform: 'scale(1)' },
          { opacity: 0, transform: 'scale(3.2)' },
        ];
        const run = probe.animate(keyframes, { duration: p, easing: 'ease-out', iterations: Infinity });
        run.pause();
        const poses = ts.map((t) => {
          run.currentTime = t;
          const s = getComputedStyle(probe);
          return [Number(s.opacity), Number(/^matrix\(([^,]+),/.exec(s.transform)[1])];
        });
        run.cancel();
        probe.remove();
        return poses;
      },
      [period, times],
    );
  const assertPoses = (frames, expected) =>
    frames.forEach(([opacity, scale], k) => {
      const [o, sc] = expected[k];
      assert.ok(Math.abs(opacity - o) < 0.002 && Math.abs(scale - sc) < 0.002, `frame ${k}: ${opacity}, ${scale}; expected ${o}, ${sc}`);
    });
  // Steps the page's clock by `step` ms for `total` ms and gives every pose the halo showed.
  const watchHalo = async (h, total, { step = 10, id } = {}) => {
    const seen = [await haloPose(h, id)];
    for (let t = 0; t < total; t += step) {
      await h.page.clock.runFor(step);
      const now = await haloPose(h, id);
      if (now[0] !== seen.at(-1)[0] || now[1] !== seen.at(-1)[1]) seen.push(now);
    }
    return seen;
  };
  const frameTimes = (first, count) => Array.from({ length: count }, (_, k) => (first + k) * FRAME_MS);

  test('the online halo moves 15 times a second along ease-out, again every 2.4 s', async () => {
    await withPage({}, async (h) => {
      const frames = await watchHalo(h, 3000);
      // The pose at the halo's start, then one more every 1/15 s, none skipped.
      assert.equal(frames.length, 1 + 45, JSON.stringify(frames));
      assertPoses(frames, await enginePoses(h, 2400, frameTimes(0, 46)));
      assert.deepEqual(frames[36].slice(0, 2), [0.55, 1]); // 2.4 s: the pulse starts again
    });
  });

  test('the halo stands still while the page is hidden, and goes on where the clock is when shown', async () => {
    const setVisibility = (h, value) =>
      h.page.evaluate((v) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => v });
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => v === 'hidden' });
        document.dispatchEvent(new Event('visibilitychange'));
      }, value);
    await withPage({}, async (h) => {
      const start = frameOf((await haloPose(h))[2]); // the clock stood still since the halo came
      await h.page.clock.runFor(400);
      await setVisibility(h, 'hidden');
      const before = await haloPose(h);
      const still = await watchHalo(h, 1500, { step: 50 });
      assert.deepEqual(still.map((f) => f.slice(0, 2)), [before.slice(0, 2)]);
      await setVisibility(h, 'visible');
      const frames = await watchHalo(h, 1000);
      assert.equal(frames.length, 1 + 15);
      assertPoses(frames, await enginePoses(h, 2400, frameTimes(frameOf(frames[0][2]) - start, 16)));
    });
  });

  test('the calling halo moves 15 times a second along ease-out over 1.6 s', async () => {
    const state = snapshot({ outgoing: { session_id: null, target: 704215386, stage: 'calling', device_name: null } });
    await withPage({ state }, async (h) => {
      const start = frameOf((await haloPose(h))[2]);
      await h.page.click('#tab-access');
      await h.page.clock.runFor(500);
      const frames = await watchHalo(h, 2000, { id: 'call-indicator' });
      assert.equal(frames.length, 1 + 30);
      assertPoses(frames, await enginePoses(h, 1600, frameTimes(frameOf(frames[0][2]) - start, 31)));
    });
  });

  test('the halo goes with reduced motion asked for while the page runs, and comes back moving', async () => {
    await withPage({}, async (h) => {
      await h.page.clock.runFor(500);
      // The engine reports a changed preference at its next rendering step.
      const drawn = () => h.page.evaluate(() => document.querySelector('#status-dot > .halo').style.opacity !== '');
      const until = async (wanted) => {
        for (let i = 0; i < 1000 && (await drawn()) !== wanted; i++) await new Promise((ok) => setTimeout(ok, 20));
        assert.equal(await drawn(), wanted, 'the preference never reached the page');
      };
      await h.page.emulateMedia({ reducedMotion: 'reduce' });
      await until(false);
      await h.page.clock.runFor(100);
      assert.deepEqual((await halos(h)).online, ['none', 'none', true, '', '', 0, null]);
      await h.page.emulateMedia({ reducedMotion: 'no-preference' });
      await until(true);
      const frames = await watchHalo(h, 1000);
      assert.equal(frames.length, 1 + 15, JSON.stringify(frames));
      assertPoses(frames, await enginePoses(h, 2400, frameTimes(0, 16)));
    });
  });

  test('the halo leaves with the online state and comes back from its first pose', async () => {
    await withPage({}, async (h) => {
      await h.page.clock.runFor(500);
      await h.push(snapshot({ version: 2, connection: 'connecting', device_id: null }));
      const gone = await h.page.evaluate(() => {
        const el = document.querySelector('#status-dot > .halo');
        return [getComputedStyle(el).display, el.style.opacity, el.style.transform];
      });
      assert.deepEqual(gone, ['none', '', '']);
      await h.page.clock.runFor(1000);
      await h.push(snapshot({ version: 3 }));
      const frames = await watchHalo(h, 1000);
      assert.equal(frames.length, 1 + 15);
      assertPoses(frames, await enginePoses(h, 2400, frameTimes(0, 16)));
    });
  });

  // Writes to any halo's style while the page's clock runs `ms`: the pulse timer's frames.
  const haloWrites = async (h, ms) => {
    await h.page.evaluate(() => {
      const watch = { writes: 0 };
      watch.observer = new MutationObserver((records) => (watch.writes += records.length));
      for (const el of document.querySelectorAll('.halo')) watch.observer.observe(el, { attributes: true, attributeFilter: ['style'] });
      window.__haloWatch = watch;
    });
    await h.page.clock.runFor(ms);
    return h.page.evaluate(() => {
      const watch = window.__haloWatch;
      watch.writes += watch.observer.takeRecords().length;
      watch.observer.disconnect();
      return watch.writes;
    });
  };

  test('no pulse timer runs once a call has ended and the program is offline', async () => {
    const calling = { session_id: 's-1', target: 704215386, stage: 'calling', device_name: null };
    await withPage({ state: snapshot({ outgoing: calling }) }, async (h) => {
      await h.page.click('#tab-access');
      assert.ok((await haloWrites(h, 500)) > 0, 'the calling halo pulses');
      await h.push(snapshot({ version: 2, connection: 'offline', retry_in_secs: 5, outgoing: null }));
      assert.equal(await h.hidden('#call'), true);
      assert.equal(await haloWrites(h, 2000), 0);
      // the same once the call card is shown again by a new call, and gone again
      await h.push(snapshot({ version: 3, outgoing: calling }));
      assert.ok((await haloWrites(h, 500)) > 0);
      await h.push(snapshot({ version: 4, connection: 'offline', retry_in_secs: 5, outgoing: null }));
      assert.equal(await haloWrites(h, 2000), 0);
    });
  });

  test('focus from the keyboard shows the accent ring', async () => {
    await withPage({}, async (h) => {
      await h.page.keyboard.press('Tab');
      const ring = await h.page.evaluate(() => {
        const s = getComputedStyle(document.activeElement);
        return [document.activeElement.id, s.outlineStyle, s.outlineWidth, s.outlineOffset, s.outlineColor];
      });
      assert.deepEqual(ring, ['tab-receive', 'solid', '3px', '2px', 'rgb(232, 101, 15)']);
    });
  });

  test('the keyboard marks what it focused, a click does not, and the dialog box shows no ring', async () => {
    const RING = ['solid', '3px', '2px', 'rgb(232, 101, 15)'];
    const focused = (h) =>
      h.page.evaluate(() => {
        const el = document.activeElement;
        const s = getComputedStyle(el);
        return [el.id, el.classList.contains('is-keyboard-focus'), s.outlineStyle, s.outlineWidth, s.outlineOffset, s.outlineColor];
      });
    await withPage({}, async (h) => {
      await h.page.keyboard.press('Tab');
      assert.deepEqual(await focused(h), ['tab-receive', true, ...RING]);
      await h.page.click('#pw-toggle');
      assert.deepEqual((await focused(h)).slice(0, 3), ['pw-toggle', false, 'none']);
      // a request comes after a click: the dialog box takes focus without a ring
      await h.push(snapshot({ version: 2, incoming: pending }));
      assert.deepEqual((await focused(h)).slice(0, 3), ['request-dialog', false, 'none']);
      await h.page.click('#request-title');
      await h.page.keyboard.press('Tab');
      assert.deepEqual(await focused(h), ['request-decline', true, ...RING]);
      await h.page.keyboard.press('Shift+Tab');
      assert.deepEqual(await focused(h), ['request-allow', true, ...RING]);
      assert.equal(await h.page.locator('.is-keyboard-focus').count(), 1);
      // with the keyboard last, the box focused by script still shows none
      await h.page.focus('#request-dialog');
      assert.deepEqual((await focused(h)).slice(0, 3), ['request-dialog', true, 'none']);
    });
  });
});

// Elements that scroll or cut their content sideways, other than the names
// that end in an ellipsis and the texts for screen readers only.
const sidewaysOverflow = (page) =>
  page.evaluate(() =>
    [document.documentElement, ...document.querySelectorAll('*')]
      .filter((el) => {
        const s = getComputedStyle(el);
        if (s.overflowX === 'visible' || s.textOverflow === 'ellipsis' || el.classList.contains('sr-only')) return false;
        return el.scrollWidth > el.clientWidth;
      })
      .map((el) => `${el.tagName.toLowerCase()}#${el.id}.${el.className}: ${el.scrollWidth} > ${el.clientWidth}`),
  );

const pageWidths = (page) => page.evaluate(() => [document.scrollingElement.scrollWidth, document.scrollingElement.clientWidth]);

describe('footer', () => {
  // Every footer state that offers "Tentar de novo".
  const RETRY_STATES = [
    ['offline', snapshot({ connection: 'offline' })],
    ['unauthorized', snapshot({ connection: 'offline', server_error: 'unauthorized' })],
    ['outdated', snapshot({ connection: 'offline', server_error: 'unsupported_protocol' })],
    ['failed', snapshot({ connection: 'failed', device_id: null })],
  ];

  for (const colorScheme of ['light', 'dark']) {
    test(`"Tentar de novo" stays on one line and the status text wraps beside it (${colorScheme})`, async () => {
      await withPage({ colorScheme }, async (h) => {
        let version = 2;
        for (const [name, state] of RETRY_STATES) {
          await h.push({ ...state, version: version++ });
          const m = await h.page.evaluate(() => {
            const link = document.getElementById('status-retry');
            const status = document.getElementById('status-text');
            const words = document.createRange();
            words.selectNodeContents(link);
            const l = link.getBoundingClientRect();
            const t = status.getBoundingClientRect();
            return {
              shown: !link.hidden,
              lineBoxes: new Set([...words.getClientRects()].map((r) => Math.round(r.top))).size,
              wordsHeight: words.getBoundingClientRect().height,
              lineHeight: parseFloat(getComputedStyle(link).lineHeight),
              linkHeight: l.height,
              minHeight: parseFloat(getComputedStyle(link).minHeight),
              textBeside: t.right <= l.left && t.width > 0,
              linkInside: l.right <= document.documentElement.clientWidth,
            };
          });
          assert.deepEqual(
            [m.shown, m.lineBoxes, m.wordsHeight <= m.lineHeight * 1.2, m.linkHeight, m.textBeside, m.linkInside],
            [true, 1, true, m.minHeight, true, true],
            `${name}: ${JSON.stringify(m)}`,
          );
          assert.deepEqual(await sidewaysOverflow(h.page), [], name);
          await h.page.screenshot({ path: screenshotPath(`footer-${name}-${colorScheme}`), animations: 'disabled' });
        }
      });
    });
  }
});

// The tops of the line boxes that the characters of `needle` take in the
// element, and its line height; null when the element does not show it.
const linesOf = (page, selector, needle) =>
  page.locator(selector).evaluate((el, needle) => {
    const at = el.textContent.indexOf(needle);
    if (at < 0) return null;
    const range = document.createRange();
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    let pos = 0;
    let started = false;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const end = pos + node.data.length;
      if (!started && at < end) {
        range.setStart(node, at - pos);
        started = true;
      }
      if (started && at + needle.length <= end) {
        range.setEnd(node, at + needle.length - pos);
        break;
      }
      pos = end;
    }
    const tops = [...range.getClientRects()].filter((r) => r.width > 0).map((r) => r.top);
    return { tops, lineHeight: parseFloat(getComputedStyle(el).lineHeight) };
  }, needle);

describe('IDs', () => {
  // Peer names of the lengths that used to split the ID in the call card, with
  // and without places to break, and the longest names.
  const words = 'Computador da Recepção Sala Dois Fundos Andar Térreo Bloco B Norte';
  const NAMES = [];
  for (let n = 26; n <= 33; n++) NAMES.push('M'.repeat(n), 'NOTEBOOK-RECEPCAO-'.padEnd(n, 'X'), words.slice(0, n).trimEnd());
  NAMES.push('M'.repeat(64), words.slice(0, 64), 'W'.repeat(40));
  const target = 428100401;
  const shownId = '428 100 401';

  test('every ID the page shows keeps its three groups on one line', async () => {
    await withPage({}, async (h) => {
      let version = 2;
      // [what, tab, snapshot, elements that show the ID]; a ringing request
      // also puts the peer's name into the recent computers
      const places = (name, i) => [
        ['calling', 'access', snapshot({ outgoing: { session_id: null, target, stage: 'calling', device_name: null } }), ['#call-detail']],
        [
          'ringing',
          'access',
          snapshot({ outgoing: { session_id: `s-${i}`, target, stage: 'ringing', device_name: name } }),
          ['#call-detail', '#recent-list .recent-id'],
        ],
        ['recent', 'access', snapshot(), ['#recent-list .recent-id']],
        ['request', 'receive', snapshot({ incoming: { ...pending, from: target, viewer_name: name } }), ['#request-from']],
      ];
      for (const [i, name] of NAMES.entries()) {
        for (const [what, tab, state, selectors] of places(name, i)) {
          await h.push({ ...state, version: version++ });
          await h.page.evaluate((t) => document.getElementById(`tab-${t}`).click(), tab);
          for (const selector of selectors) {
            const label = `${what} ${selector} ${name.length} ${name}`;
            const lines = await linesOf(h.page, selector, shownId);
            assert.ok(lines && lines.tops.length > 0, label);
            const spread = Math.max(...lines.tops) - Math.min(...lines.tops);
            assert.ok(spread < lines.lineHeight / 2, `${label}: ${JSON.stringify(lines)}`);
          }
        }
        if (i === 0) assert.equal(await h.text('#recent-list .recent-name'), name);
      }
    });
  });
});

describe('long names', () => {
  // The longest viewer name, and the longest name the backend keeps from
  // another computer, neither with a place to break.
  const OWN = 'W'.repeat(40);
  const PEER = 'M'.repeat(64);
  const target = 704215386;
  const base = { device_name: PEER, viewer_name: OWN };
  const incoming = { ...pending, viewer_name: PEER };
  const ended = (cause, wasActive) => ({
    incoming_end: { viewer_name: PEER, was_active: wasActive, cause, password_changed: wasActive, at_ms: T0 },
  });
  // Every state that shows a name: [name, tab, snapshot, the elements that
  // hold a name and the name they show]
  const NAME_STATES = [
    ['receive', 'receive', snapshot(base), [['#this-computer', PEER]]],
    ['access', 'access', snapshot(base), [['#name-line', OWN], ['.recent-name', PEER]]],
    [
      'ringing',
      'access',
      snapshot({ ...base, outgoing: { session_id: 's', target, stage: 'ringing', device_name: PEER } }),
      [['#call-detail', PEER], ['#name-line', OWN]],
    ],
    ['request', 'receive', snapshot({ ...base, incoming }), [['#request-title', PEER]]],
    [
      'session',
      'receive',
      snapshot({ ...base, incoming: { ...incoming, stage: 'active', deadline_ms: null } }),
      [['#session-title', PEER], ['#status-text', PEER]],
    ],
    [
      'session-access',
      'access',
      snapshot({ ...base, incoming: { ...incoming, stage: 'active', deadline_ms: null } }),
      [['#session-title', PEER], ['#status-text', PEER], ['#name-line', OWN]],
    ],
    ['peer-gone', 'receive', snapshot({ ...base, ...ended({ kind: 'ended_by_peer', reason: 'peer_gone' }, true) }), [['#session-detail', PEER]]],
    ['by-peer', 'receive', snapshot({ ...base, ...ended({ kind: 'ended_by_peer', reason: 'x' }, true) }), [['#session-detail', PEER]]],
    ['cancelled', 'receive', snapshot({ ...base, ...ended({ kind: 'ended_by_peer', reason: 'x' }, false) }), [['#session-title', PEER]]],
    ['expired', 'receive', snapshot({ ...base, ...ended({ kind: 'expired' }, false) }), [['#session-title', PEER]]],
  ];

  for (const colorScheme of ['light', 'dark']) {
    test(`break or end in an ellipsis, and nothing scrolls sideways (${colorScheme})`, async () => {
      const storage = JSON.stringify([{ id: target, name: PEER, at: 1 }]);
      await withPage({ colorScheme, storage }, async (h) => {
        let version = 2;
        for (const [name, tab, state, holders] of NAME_STATES) {
          await h.push({ ...state, version: version++ });
          await h.page.evaluate((t) => document.getElementById(`tab-${t}`).click(), tab);
          await h.page.evaluate(() => document.activeElement?.blur());
          for (const [selector, shown] of holders) {
            const el = h.page.locator(selector);
            assert.equal(await el.isVisible(), true, `${name} ${selector}`);
            assert.ok((await el.textContent()).includes(shown), `${name} ${selector}`);
          }
          assert.deepEqual(await pageWidths(h.page), [520, 520], name);
          assert.deepEqual(await sidewaysOverflow(h.page), [], name);
          await h.page.screenshot({ path: screenshotPath(`long-names-${name}-${colorScheme}`), animations: 'disabled' });
        }
      });
    });
  }
});

// Runs the built page in Debian's Chromium, served from a small static server
// on 127.0.0.1 that sends the page's content security policy, with a fake
// window shell installed before the page's script: it records every command
// call, answers them as a test says, and delivers state snapshots.

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const UI_DIR = resolve(fileURLToPath(import.meta.url), '../../..');
export const DIST_DIR = join(UI_DIR, 'dist');
export const ARTIFACTS_DIR = resolve(UI_DIR, '..', 'artifacts', 'ui');
const CHROMIUM = '/usr/bin/chromium';

// The production policy of the page; the shell's own channel is no network
// source here, so connect-src names only its scheme.
export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' data:; connect-src ipc:";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.ttf': 'font/ttf',
};

// Any fixed instant works; the page compares only with times in snapshots.
export const T0 = Date.UTC(2025, 0, 15, 12, 0, 0);
const CLOCK_LEAD_MS = 60 * 60 * 1000;

export function startServer() {
  if (!existsSync(join(DIST_DIR, 'index.html'))) {
    throw new Error('ui/dist is missing: run "npm run build" first');
  }
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = url.pathname === '/' ? '/index.html' : url.pathname;
    const file = normalize(join(DIST_DIR, rel));
    if (rel === '/favicon.ico') {
      // asked for by the browser itself, not by the page
      res.writeHead(204);
      res.end();
      return;
    }
    if (!file.startsWith(DIST_DIR + '/') || !existsSync(file)) {
      res.writeHead(404, { 'Content-Security-Policy': CSP });
      res.end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
      'Content-Security-Policy': CSP,
      'Cache-Control': 'no-store',
    });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => {
    server.listen(0, '127.0.0.1', () => ok({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

// The browser gets a home of its own, removed when it goes: Chromium writes its crash-report
// settings and caches below $HOME and the XDG folders, which are not the tests' to change.
export async function launchBrowser() {
  const home = mkdtempSync(join(tmpdir(), 'ondrel-browser-'));
  const remove = () => rmSync(home, { recursive: true, force: true });
  try {
    const browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      timeout: 60_000,
      env: {
        ...process.env,
        HOME: home,
        XDG_CONFIG_HOME: join(home, 'config'),
        XDG_CACHE_HOME: join(home, 'cache'),
        XDG_DATA_HOME: join(home, 'data'),
      },
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
      ],
    });
    browser.on('disconnected', remove);
    return browser;
  } catch (error) {
    remove();
    throw error;
  }
}

// The fake shell, evaluated in the page before any of its scripts.
function installFakeShell(config) {
  const fake = {
    calls: [],
    callbacks: new Map(),
    listeners: [],
    nextCallback: 1,
    state: config.state,
    replies: config.replies ?? {},
    held: [],
    violations: [],
    deliver(payload) {
      for (const id of this.listeners) {
        this.callbacks.get(id)({ event: 'ondrel://state', payload: structuredClone(payload) });
      }
    },
    // Settles the oldest held call of that command.
    release(name, outcome) {
      const i = this.held.findIndex((h) => h.name === name);
      if (i < 0) throw new Error(`no held call of ${name}`);
      const [h] = this.held.splice(i, 1);
      if ('err' in outcome) h.reject(outcome.err);
      else h.resolve(outcome.ok);
    },
  };
  window.__fake = fake;
  document.addEventListener('securitypolicyviolation', (e) => {
    fake.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.__ONDREL_SHELL__ = {
    invoke(name, args) {
      fake.calls.push({ name, args: structuredClone(args) });
      return new Promise((resolve, reject) => {
        if (name === 'plugin:event|listen') {
          fake.listeners.push(args.handler);
          resolve(fake.listeners.length);
          return;
        }
        const reply = fake.replies[name];
        if (reply === 'hold') fake.held.push({ name, resolve, reject });
        else if (reply && 'err' in reply) reject(reply.err);
        else if (reply && 'ok' in reply) resolve(reply.ok);
        else if (name === 'get_state') resolve(structuredClone(fake.state));
        else resolve(null);
      });
    },
    callback(fn) {
      const id = fake.nextCallback++;
      fake.callbacks.set(id, fn);
      return id;
    },
  };
}

// A snapshot as the backend writes it, with every key present.
export function snapshot(overrides = {}) {
  return {
    version: 1,
    connection: 'online',
    retry_in_secs: null,
    server_error: null,
    device_id: 482193057,
    device_name: 'NOTEBOOK-SALA',
    password: '049213',
    viewer_name: 'Olavim',
    outgoing: null,
    outgoing_end: null,
    incoming: null,
    incoming_end: null,
    ...overrides,
  };
}

// A fresh context and page at 520 × 640 with the fake shell and a paused
// fake clock at T0. Returns helpers around the page.
// `rewriteHtml` changes the served page's markup (the page then need not
// start up).
export async function openPage(
  browser,
  origin,
  { state = snapshot(), replies, colorScheme = 'light', reducedMotion = 'no-preference', storage, rewriteHtml } = {},
) {
  const context = await browser.newContext({
    viewport: { width: 520, height: 640 },
    colorScheme,
    reducedMotion,
    locale: 'pt-BR',
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  if (storage !== undefined) {
    await context.addInitScript((value) => {
      if (!sessionStorage.getItem('seeded')) {
        sessionStorage.setItem('seeded', '1');
        localStorage.setItem('ondrel.recents.v1', value);
      }
    }, storage);
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  // The page's clock stands still at T0 and moves only when a test says so. It runs in real
  // time from its install to the pause, so it starts an hour early: a busy machine can take
  // seconds between the two calls, and a pause in the clock's past is refused.
  await page.clock.install({ time: T0 - CLOCK_LEAD_MS });
  await page.clock.pauseAt(T0);
  await page.addInitScript(installFakeShell, { state, replies });
  if (rewriteHtml) {
    await page.route('**/index.html', async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, body: rewriteHtml(await response.text()) });
    });
    await page.goto(`${origin}/index.html`);
  } else {
    await page.goto(`${origin}/index.html`);
    await page.waitForFunction(() => window.__fake && window.__fake.calls.some((c) => c.name === 'get_state'));
  }
  await settle(page);

  const h = {
    page,
    context,
    errors,
    // Delivers a snapshot as the "ondrel://state" event.
    push: async (s) => {
      await page.evaluate((p) => window.__fake.deliver(p), s);
      await settle(page);
    },
    calls: () => page.evaluate(() => window.__fake.calls.filter((c) => !c.name.startsWith('plugin:'))),
    clearCalls: () => page.evaluate(() => (window.__fake.calls.length = 0)),
    reply: (name, outcome) => page.evaluate(([n, o]) => (window.__fake.replies[n] = o), [name, outcome]),
    release: async (name, outcome) => {
      await page.evaluate(([n, o]) => window.__fake.release(n, o), [name, outcome]);
      await settle(page);
    },
    violations: () => page.evaluate(() => window.__fake.violations),
    // Advances the page's clock (timers fire on the way).
    advance: async (ms) => {
      await page.clock.runFor(ms);
      await settle(page);
    },
    text: (sel) => page.locator(sel).evaluate((el) => el.textContent),
    hidden: (sel) => page.locator(sel).evaluate((el) => el.hidden),
    attr: (sel, name) => page.locator(sel).evaluate((el, n) => el.getAttribute(n), name),
    focusedId: () => page.evaluate(() => (document.activeElement === document.body ? null : document.activeElement?.id ?? '?')),
    // The announcement as it stands after the page's short delay.
    announced: async () => {
      await page.clock.runFor(60);
      return page.locator('#live').evaluate((el) => el.textContent);
    },
    close: () => context.close(),
  };
  return h;
}

// Lets pending promise callbacks of the page run.
export function settle(page) {
  return page.evaluate(() => new Promise((ok) => queueMicrotask(() => queueMicrotask(ok))));
}

export function screenshotPath(name) {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  return join(ARTIFACTS_DIR, `${name}.png`);
}

// For one test file: starts the static server and the browser before its tests and closes them
// after. Its `withPage` opens a fresh page, runs `fn`, and then requires that the page raised no
// error and has no accessibility violation.
export function useBrowser() {
  const run = {};
  before(async () => {
    ({ server: run.server, origin: run.origin } = await startServer());
    run.browser = await launchBrowser();
  });
  after(async () => {
    await run.browser?.close();
    run.server?.close();
  });
  run.withPage = async (options, fn) => {
    const h = await openPage(run.browser, run.origin, options);
    try {
      await fn(h);
      assert.deepEqual(h.errors, []);
      assert.deepEqual(await h.violations(), []);
    } finally {
      await h.close();
    }
  };
  return run;
}

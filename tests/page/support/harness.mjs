// Headless Debian Chromium, a fresh context per page, the page served by ./server.mjs, and a fake
// window-shell bridge that records every invocation and lets a test fire events.
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';

export const CHROMIUM = process.env.PAGE_CHROMIUM || '/usr/lib/chromium/chromium';

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export const DEFAULT_STATE = Object.freeze({
  symbol: null,
  connected: false,
  depth: 10,
  ibkr_rows: 10,
  company_info: null,
  stats_visible: true,
  always_on_top: false,
});

export const DEFAULT_SETTINGS = Object.freeze({
  remote: 'wss://relay.test/api/ws/l2',
  api_key: 'k-123',
  protocol: 'quic',
  quic_url: 'quic://relay.test:4433',
  tunnel_quic_url: 'quic://tunnel.test:4433',
  tunnel_ibkr_host: 'gw.test:4001',
});

export const VERSION = '0.9.114 (0badc0de)';

const VIEWPORT = Object.freeze({ width: 760, height: 450 });

// One browser per test file: starting Chromium costs far more than a case. Each page opened from
// it gets a context of its own (cookies, storage, permissions, clock), so cases cannot see each
// other. `context` is the name earlier files open their pages from; it is the browser itself.
export async function launch() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    browser,
    context: browser,
    async close() {
      await browser.close();
    },
  };
}

// Called once at the top of a test file: one browser for the file's cases, started before the
// first and closed after the last. withPage opens a page, runs the case on it and closes it,
// whatever the case did.
const kCaseLimitMs = 120000;

export function pageSuite() {
  let browser;
  // Bounded like the cases, so that a browser that never starts or never quits fails the file.
  before(async () => { browser = await launch(); }, { timeout: 120000 });
  after(async () => {
    if (browser) await browser.close();
    // Every case has reported by now. Under load the browser driver has been seen to leave a handle
    // open that keeps this file's process alive for good; it must not hold the run past its cases.
    setTimeout(() => process.exit(), 30000).unref();
  }, { timeout: 120000 });
  const open = (opts) => openPage(browser.context, opts);
  async function withPage(opts, fn) {
    const h = await open(opts);
    let timer;
    // Each case has its own bound; the runner's limit covers the whole file, whose cases take far
    // longer together on a busy two-core machine.
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`case did not finish within ${kCaseLimitMs / 1000} s`)), kCaseLimitMs);
    });
    try {
      await Promise.race([fn(h, h.page), limit]);
    } finally {
      clearTimeout(timer);
      await h.close();
    }
  }
  return { open, withPage };
}

// A browser gives the page a fresh context, closed with the page; a context (one a test made
// itself) is shared with whatever else it holds.
async function newPageIn(target) {
  if (typeof target.newContext === 'function') {
    const context = await target.newContext({ viewport: VIEWPORT });
    return { page: await context.newPage(), close: () => context.close() };
  }
  const page = await target.newPage();
  return { page, close: () => page.close() };
}

// Runs in the page before its own scripts, like the shell's interface script.
function installFakeBridge(replies) {
  const fake = { calls: [], listeners: Object.create(null), held: [], violations: [] };
  document.addEventListener('securitypolicyviolation', (e) => {
    fake.violations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  });
  fake.emit = (name, payload) => {
    for (const handler of fake.listeners[name] || []) handler({ event: name, id: 1, payload });
  };
  fake.setReply = (name, reply) => {
    replies[name] = reply;
  };
  fake.release = (name, outcome) => {
    const i = fake.held.findIndex((h) => h.name === name);
    if (i < 0) throw new Error(`no held call of ${name}`);
    const [h] = fake.held.splice(i, 1);
    if ('error' in outcome) h.reject(outcome.error);
    else h.resolve(outcome.value);
  };
  Object.defineProperty(window, '__fake', { value: fake });
  window.bridge = {
    invoke(name, args) {
      fake.calls.push(arguments.length > 1 ? { name, args: structuredClone(args) } : { name });
      if (name === 'get_state') fake.listeningAtState = Object.keys(fake.listeners).sort();
      const r = replies[name];
      if (r && r.hold) return new Promise((resolve, reject) => fake.held.push({ name, resolve, reject }));
      if (r && 'error' in r) return Promise.reject(r.error);
      return Promise.resolve(r && 'value' in r ? structuredClone(r.value) : null);
    },
    listen(name, handler) {
      (fake.listeners[name] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

// replies: per command {value} | {error} | {hold: true}; state / settings shortcuts fill
// get_state / get_settings. clock: install a controllable clock before the page loads.
export async function openPage(target, opts = {}) {
  const server = await startServer({ files: opts.files });
  const replies = {
    get_state: { value: { ...DEFAULT_STATE, ...(opts.state || {}) } },
    get_settings: { value: { ...DEFAULT_SETTINGS, ...(opts.settings || {}) } },
    get_version: { value: VERSION },
    ...(opts.replies || {}),
  };
  const opened = await newPageIn(target);
  const { page } = opened;
  if (opts.viewport) await page.setViewportSize(opts.viewport);
  const consoleMessages = [];
  const dialogs = [];
  const pageErrors = [];
  page.on('console', (m) => consoleMessages.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('dialog', (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    d.dismiss().catch(() => {});
  });
  // A paused clock: time moves only when a test runs it forward.
  if (opts.clock) {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  await page.addInitScript(installFakeBridge, replies);
  // By the load event the start-up and version requests have resolved (microtasks).
  await page.goto(server.url);

  const h = {
    page,
    server,
    consoleMessages,
    dialogs,
    pageErrors,
    calls: () => page.evaluate(() => window.__fake.calls),
    callsNamed: async (name) => (await h.calls()).filter((c) => c.name === name),
    clearCalls: () => page.evaluate(() => { window.__fake.calls.length = 0; }),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]),
    setReply: (name, reply) => page.evaluate(([n, r]) => window.__fake.setReply(n, r), [name, reply]),
    release: (name, outcome) => page.evaluate(([n, o]) => window.__fake.release(n, o), [name, outcome]),
    violations: () => page.evaluate(() => window.__fake.violations),
    text: (sel) => page.locator(sel).textContent(),
    classes: (sel) => page.locator(sel).evaluate((el) => [...el.classList].sort()),
    display: (sel) => page.locator(sel).evaluate((el) => getComputedStyle(el).display),
    focusedId: () => page.evaluate(() => document.activeElement && document.activeElement.id),
    // Lets pending promise callbacks of the page run.
    settle: () => page.evaluate(() => new Promise((r) => queueMicrotask(r))),
    async close() {
      await opened.close();
      await server.close();
    },
  };
  return h;
}

export function level(price, ...exchanges) {
  return { price, total_size: exchanges.reduce((s, e) => s + e[1], 0), exchanges };
}

export function depthPayload(overrides = {}) {
  return {
    bids: [],
    asks: [],
    spread: null,
    best_bid: null,
    best_ask: null,
    update_count: 0,
    pressure: 1.0,
    pressure_z: null,
    cum100: 0.0,
    cum20: 0.0,
    cum5: 0.0,
    upticks: 0,
    downticks: 0,
    total_volume: 0.0,
    vwap: 0.0,
    ...overrides,
  };
}

// The ladder as the user reads it: one array of seven cell texts per row, with the row's class.
export function readLadder(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#book-body tr')].map((tr) => ({
      cls: tr.className,
      cells: [...tr.cells].map((c) => c.textContent),
    })),
  );
}

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { pageSuite, VERSION } from './support/harness.mjs';
import { readPageFile } from './support/server.mjs';

const { open } = pageSuite();

describe('start-up', () => {
  test('before any data the page shows its placeholders and asks for state and version', async () => {
    const h = await open();
    try {
      const { page } = h;
      for (const id of ['stat-pressure', 'stat-zscore', 'stat-cum100', 'stat-cum20', 'stat-cum5', 'stat-ticks',
        'stat-vol', 'stat-vwap', 'tob-bid', 'tob-spread', 'tob-ask', 'luld-up', 'luld-down']) {
        assert.equal(await h.text('#' + id), '--', id);
      }
      assert.equal(await h.display('#luld-bar'), 'none');
      assert.equal(await h.text('#spread-display'), 'Spread: --');
      assert.equal(await h.text('#update-count'), 'Updates: 0');
      assert.equal(await page.locator('#book-body tr').count(), 0);
      assert.equal(await page.locator('#tas-body tr').count(), 0);

      assert.equal(await h.text('#status-text'), 'Disconnected');
      assert.deepEqual(await h.classes('#status-dot'), ['disconnected']);
      assert.deepEqual(await h.classes('#luld-dot'), ['disconnected', 'luld-dot']);
      assert.equal(await h.text('#connect-btn'), 'Connect');
      assert.equal(await page.locator('#connect-btn').isEnabled(), true);
      assert.equal(await page.locator('#depth-slider').inputValue(), '10');
      assert.equal(await h.text('#depth-value'), '10');
      assert.equal(await page.locator('#stats-checkbox').isChecked(), true);
      assert.equal(await page.locator('#aot-checkbox').isChecked(), false);
      assert.equal(await page.locator('#luld-checkbox').isChecked(), false);
      assert.equal(await h.display('#stats-bar'), 'flex');
      assert.equal(await h.display('#volume-bar'), 'flex');
      assert.equal(await h.display('#depth-status-bar'), 'none');
      assert.equal(await h.display('#settings-overlay'), 'none');
      assert.equal(await h.display('#tunnel-fields'), 'none');
      assert.equal(await h.text('#company-info'), '');
      assert.equal(await h.focusedId(), 'symbol-input');
      assert.equal(await page.locator('#symbol-input').getAttribute('placeholder'), 'ABAT');
      assert.equal(await page.title(), 'ztL2');

      assert.equal(await h.text('#version-badge'), 'v' + VERSION);
      assert.deepEqual(await h.calls(), [{ name: 'get_state' }, { name: 'get_version' }]);
      assert.deepEqual(await page.evaluate(() => window.__fake.listeningAtState), [
        'company-info', 'connection-status', 'depth-status', 'depth-update',
        'luld-connection-status', 'luld-update', 'trade-update',
      ]);
      assert.deepEqual(h.pageErrors, []);
    } finally {
      await h.close();
    }
  });

  test('a session that is already running is shown from the native state', async () => {
    const cases = [
      { state: { symbol: 'ABAT', connected: true }, status: 'ABAT' },
      { state: { symbol: null, connected: true }, status: 'Connected' },
    ];
    for (const c of cases) {
      const h = await open({
        state: {
          ...c.state,
          depth: 25,
          company_info: { long_name: 'American Battery', industry: 'Industrial', category: 'Metals' },
          stats_visible: false,
          always_on_top: true,
        },
      });
      try {
        const { page } = h;
        assert.equal(await page.locator('#symbol-input').inputValue(), c.state.symbol ?? '');
        assert.equal(await h.text('#status-text'), c.status);
        assert.deepEqual(await h.classes('#status-dot'), ['connected']);
        assert.equal(await h.text('#connect-btn'), 'Disconnect');
        assert.deepEqual(await h.classes('#connect-btn'), ['connected']);
        assert.equal(await page.locator('#depth-slider').inputValue(), '25');
        assert.equal(await h.text('#depth-value'), '25');
        assert.equal(await h.text('#company-info'), 'American Battery | Industrial / Metals');
        assert.equal(await page.locator('#stats-checkbox').isChecked(), false);
        assert.equal(await h.display('#stats-bar'), 'none');
        assert.equal(await h.display('#volume-bar'), 'none');
        assert.equal(await page.locator('#aot-checkbox').isChecked(), true);
        assert.equal(await page.locator('#luld-checkbox').isChecked(), false);
        assert.notEqual(await h.focusedId(), 'symbol-input');
      } finally {
        await h.close();
      }
    }
  });

  test('a depth outside the slider range is shown as received until the first change', async () => {
    const cases = [
      { depth: 60, slider: '50', key: '-', after: '49' },
      { depth: 5, slider: '10', key: '+', after: '11' },
    ];
    for (const c of cases) {
      const h = await open({ state: { depth: c.depth } });
      try {
        const { page } = h;
        assert.equal(await page.locator('#depth-slider').inputValue(), c.slider);
        assert.equal(await h.text('#depth-value'), String(c.depth));
        await page.locator('#connect-btn').focus();
        await page.keyboard.press(c.key);
        assert.equal(await page.locator('#depth-slider').inputValue(), c.after);
        assert.equal(await h.text('#depth-value'), c.after);
      } finally {
        await h.close();
      }
    }
  });

  test('a failed state request is logged and the page stays usable', async () => {
    const h = await open({ replies: { get_state: { error: 'state unavailable' } } });
    try {
      assert.ok(h.consoleMessages.some((m) => m.type === 'error' && m.text === 'init failed: state unavailable'),
        JSON.stringify(h.consoleMessages));
      assert.equal(await h.text('#status-text'), 'Disconnected');
      assert.equal(await h.focusedId(), 'symbol-input');
      assert.equal(await h.text('#version-badge'), 'v' + VERSION);
    } finally {
      await h.close();
    }
  });

  test('a failed version request leaves the badge empty', async () => {
    const h = await open({ replies: { get_version: { error: 'no version' } } });
    try {
      assert.equal(await h.text('#version-badge'), '');
      assert.deepEqual(h.pageErrors, []);
    } finally {
      await h.close();
    }
  });
});

describe('content security policy', () => {
  test('the page runs under the policy without a single violation', async () => {
    const h = await open();
    try {
      const { page } = h;
      assert.match(h.server.csp,
        /^default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-[A-Za-z0-9+/=]{44}' 'sha256-[A-Za-z0-9+/=]{44}'$/);
      // Both scripts ran: main.js registered its listeners, the inline script filled the badge.
      assert.equal(await h.text('#version-badge'), 'v' + VERSION);
      assert.deepEqual(await h.violations(), []);
      assert.deepEqual(h.consoleMessages.filter((m) => m.type === 'error'), []);

      // No inline handlers anywhere and exactly one inline script, which the policy names.
      const shape = await page.evaluate(() => ({
        handlers: [...document.querySelectorAll('*')].flatMap((el) =>
          [...el.attributes].filter((a) => a.name.startsWith('on')).map((a) => `${el.tagName}.${a.name}`)),
        inline: [...document.scripts].filter((s) => !s.src).length,
        external: [...document.scripts].filter((s) => s.src).map((s) => new URL(s.src).pathname),
      }));
      assert.deepEqual(shape, { handlers: [], inline: 1, external: ['/main.js'] });
    } finally {
      await h.close();
    }
  });

  test('scripts without a listed hash are refused', async () => {
    const h = await open();
    try {
      const { page } = h;
      const outcome = await page.evaluate(async () => {
        const s = document.createElement('script');
        s.textContent = 'window.__injected = true;';
        document.body.appendChild(s);
        document.body.setAttribute('onclick', 'window.__handler = true;');
        document.body.click();
        let evalRan = false;
        try {
          setTimeout('window.__timerString = true;', 0);
        } catch (e) { /* refused either way */ }
        await new Promise((r) => setTimeout(r, 50));
        evalRan = window.__timerString === true;
        return { injected: window.__injected === true, handler: window.__handler === true, evalRan };
      });
      assert.deepEqual(outcome, { injected: false, handler: false, evalRan: false });
      const directives = (await h.violations()).map((v) => v.directive);
      assert.ok(directives.length >= 2 && directives.every((d) => d.startsWith('script-src')), directives.join());
    } finally {
      await h.close();
    }
  });

  test('an inline script changed after its hash was taken does not run', async () => {
    const html = readPageFile('index.html');
    const changed = html.replace("'v' + v", "'version ' + v");
    assert.notEqual(changed, html);
    const h = await open({ files: { '/index.html': changed } });
    try {
      assert.equal(await h.text('#version-badge'), '');
      assert.equal(await h.text('#status-text'), 'Disconnected');
      assert.ok((await h.violations()).some((v) => v.directive.startsWith('script-src')));
    } finally {
      await h.close();
    }
  });
});

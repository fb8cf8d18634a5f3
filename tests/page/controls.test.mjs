import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { depthPayload, level, pageSuite, readLadder } from './support/harness.mjs';

const { withPage } = pageSuite();

function levels(n, base, step) {
  return Array.from({ length: n }, (_, i) => level(base + i * step, ['ARCA', 100 + i]));
}

const bands = async (page) => new Set((await readLadder(page)).map((r) => r.cells[2] + '|' + r.cells[4])).size;

// Chromium acts on some Ctrl keys itself (Ctrl+W closes the tab under test, Ctrl+= zooms), so
// those key presses are dispatched as DOM events; the result tells whether the page suppressed
// the default action.
const ctrlKey = (page, selector, key) => page.locator(selector).evaluate((el, k) => {
  el.focus();
  const ev = new KeyboardEvent('keydown', { key: k, ctrlKey: true, bubbles: true, cancelable: true });
  el.dispatchEvent(ev);
  return ev.defaultPrevented;
}, key);

describe('connect and disconnect', () => {
  test('the symbol is trimmed and upper-cased, the page waits for the session event', async () => {
    await withPage({ replies: { connect: { hold: true } } }, async (h, page) => {
      await page.locator('#symbol-input').fill('  abc  ');
      await page.locator('#connect-btn').click();
      assert.equal(await page.locator('#symbol-input').inputValue(), 'ABC');
      assert.equal(await h.text('#status-text'), 'Connecting\u2026');
      assert.equal(await page.locator('#connect-btn').isDisabled(), true);
      assert.deepEqual(await h.callsNamed('connect'), [{ name: 'connect', args: { symbol: 'ABC', depth: 10 } }]);

      await h.release('connect', { value: null });
      await h.settle();
      assert.equal(await page.locator('#connect-btn').isDisabled(), true);
      assert.equal(await h.text('#status-text'), 'Connecting\u2026');

      await h.emit('connection-status', { connected: true, symbol: 'ABC', ibkr_rows: 10, protocol: 'quic' });
      assert.equal(await h.text('#status-text'), 'QUIC');
      assert.equal(await h.text('#connect-btn'), 'Disconnect');
      assert.equal(await page.locator('#connect-btn').isEnabled(), true);
    });
  });

  test('a symbol of blanks sends nothing and changes nothing', async () => {
    await withPage({}, async (h, page) => {
      await page.locator('#symbol-input').fill('   ');
      await page.locator('#connect-btn').click();
      await page.locator('#symbol-input').press('Enter');
      assert.deepEqual(await h.callsNamed('connect'), []);
      assert.equal(await h.text('#status-text'), 'Disconnected');
      assert.equal(await page.locator('#connect-btn').isEnabled(), true);
      assert.equal(await page.locator('#symbol-input').inputValue(), '   ');
    });
  });

  test('a refused connect shows the error text and enables the button again', async () => {
    await withPage({ replies: { connect: { error: 'tunnel refused' } } }, async (h, page) => {
      await page.locator('#symbol-input').fill('xyz');
      await page.locator('#symbol-input').press('Enter');
      await h.settle();
      assert.equal(await h.text('#status-text'), 'Error: tunnel refused');
      assert.equal(await page.locator('#connect-btn').isEnabled(), true);
      assert.deepEqual(await h.classes('#status-dot'), ['disconnected']);
    });
  });

  test('connecting clears Time & Sales and the statistics but keeps ladder, top of book and company', async () => {
    await withPage({}, async (h, page) => {
      await h.emit('depth-update', depthPayload({
        bids: [level(10, ['ARCA', 100])], asks: [level(10.1, ['EDGX', 200])],
        best_bid: 10, best_ask: 10.1, spread: 0.1, pressure: 2, pressure_z: 1.5,
        cum100: 3, cum20: 2, cum5: 1, upticks: 9, downticks: 1, total_volume: 5000, vwap: 10.05,
      }));
      await h.emit('company-info', { long_name: 'Acme', industry: '', category: '' });
      await h.emit('trade-update', { time: '10:00:00', price: 10, size: 5, exchange: 'ARCA' });
      await h.emit('trade-update', { time: '10:00:01', price: 10.5, size: 5, exchange: 'ARCA' });

      await page.locator('#symbol-input').fill('acme');
      await page.locator('#connect-btn').click();

      assert.equal(await page.locator('#tas-body tr').count(), 0);
      for (const id of ['stat-pressure', 'stat-zscore', 'stat-cum100', 'stat-cum20', 'stat-cum5', 'stat-ticks', 'stat-vol', 'stat-vwap']) {
        assert.equal(await h.text('#' + id), '--', id);
        assert.deepEqual(await h.classes('#' + id), ['stat-value'], id);
      }
      assert.equal((await readLadder(page)).length, 1);
      assert.equal(await h.text('#tob-bid'), '10.00');
      assert.equal(await h.text('#company-info'), 'Acme');

      // The colour memory went with the list: the next print is flat although the price fell.
      await h.emit('trade-update', { time: '10:00:02', price: 9, size: 1, exchange: 'ARCA' });
      assert.deepEqual(await h.classes('#tas-body tr'), ['tas-flat']);
    });
  });

  test('Enter connects to the typed symbol even while connected; the button disconnects', async () => {
    await withPage({ state: { symbol: 'OLD', connected: true }, replies: { disconnect: { hold: true } } }, async (h, page) => {
      await page.locator('#symbol-input').fill('new');
      await page.locator('#symbol-input').press('Enter');
      assert.deepEqual(await h.callsNamed('connect'), [{ name: 'connect', args: { symbol: 'NEW', depth: 10 } }]);
      assert.deepEqual(await h.callsNamed('disconnect'), []);

      await h.emit('connection-status', { connected: true, symbol: 'NEW', ibkr_rows: 10, protocol: 'ws' });
      await page.locator('#connect-btn').click();
      assert.deepEqual(await h.callsNamed('disconnect'), [{ name: 'disconnect' }]);
      assert.equal(await page.locator('#connect-btn').isDisabled(), true);
      await h.release('disconnect', { value: null });
      await h.settle();
      assert.equal(await page.locator('#connect-btn').isEnabled(), true);
      // Only the session event changes what the line says.
      assert.equal(await h.text('#status-text'), 'WebSocket');
    });
  });

  test('a failed disconnect shows the error text and enables the button', async () => {
    await withPage({ state: { symbol: 'ABAT', connected: true }, replies: { disconnect: { error: 'busy' } } }, async (h, page) => {
      await page.locator('#connect-btn').click();
      await h.settle();
      assert.equal(await h.text('#status-text'), 'Error: busy');
      assert.equal(await page.locator('#connect-btn').isEnabled(), true);
      assert.deepEqual(await h.classes('#status-dot'), ['connected']);
    });
  });
});

// While a connect runs, the session it replaces keeps forwarding prints until the native side has
// stopped it; the new session announces itself only after that.
describe('prints around a connect', () => {
  // ['enter', text] connects as the user does; ['print', price] is a "trade-update";
  // ['status', connected] a "connection-status"; ['answer', outcome] answers the oldest connect
  // still waiting. `rows`: Time & Sales as shown, newest first.
  const cases = [
    {
      name: 'prints before the new session announces itself are not drawn, and its first print is flat',
      steps: [['print', 50], ['enter', 'new'], ['print', 50.5], ['print', 49.9], ['status', true],
              ['print', 20], ['print', 20.1], ['answer', { value: null }], ['print', 19.9]],
      rows: [['19.90', 'tas-down'], ['20.10', 'tas-up'], ['20.00', 'tas-flat']],
    },
    {
      name: 'the replaced session reporting its end does not end the wait',
      steps: [['enter', 'new'], ['print', 50], ['status', false], ['print', 50.2], ['status', true], ['print', 20]],
      rows: [['20.00', 'tas-flat']],
    },
    {
      name: 'a refused connect ends the wait',
      steps: [['enter', 'new'], ['print', 50], ['answer', { error: 'refused' }], ['print', 50.1], ['print', 50.2]],
      rows: [['50.20', 'tas-up'], ['50.10', 'tas-flat']],
    },
    {
      name: 'with two connects in flight only the last one\'s session is drawn',
      steps: [['enter', 'mid'], ['enter', 'new'], ['print', 50], ['status', true], ['print', 30],
              ['answer', { value: null }], ['print', 30.1], ['status', true], ['print', 20],
              ['answer', { value: null }], ['print', 20]],
      rows: [['20.00', 'tas-flat'], ['20.00', 'tas-flat']],
    },
    {
      name: 'the first of two connects refused: the second one\'s session ends the wait',
      steps: [['enter', 'mid'], ['enter', 'new'], ['answer', { error: 'refused' }], ['print', 50],
              ['status', true], ['print', 20]],
      rows: [['20.00', 'tas-flat']],
    },
    {
      name: 'a reconnect the page did not ask for keeps the list and its colours',
      state: { symbol: 'OLD', connected: true },
      steps: [['print', 20], ['status', true], ['print', 20.1], ['status', false], ['print', 20.05]],
      rows: [['20.05', 'tas-down'], ['20.10', 'tas-up'], ['20.00', 'tas-flat']],
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      await withPage({ state: c.state, replies: { connect: { hold: true } } }, async (h, page) => {
        for (const [step, arg] of c.steps) {
          if (step === 'enter') {
            await page.locator('#symbol-input').fill(arg);
            await page.locator('#symbol-input').press('Enter');
          } else if (step === 'print') {
            await h.emit('trade-update', { time: '10:00:00', price: arg, size: 1, exchange: 'ARCA' });
          } else if (step === 'status') {
            await h.emit('connection-status', { connected: arg, symbol: 'NEW', ibkr_rows: 10, protocol: 'quic' });
          } else {
            await h.release('connect', arg);
            await h.settle();
          }
        }
        const rows = await page.locator('#tas-body tr').evaluateAll((trs) =>
          trs.map((tr) => [tr.cells[1].textContent, tr.className]));
        assert.deepEqual(rows, c.rows);
      });
    });
  }
});

// What the page shows of a session, as the user reads it.
const sessionView = (page) => page.evaluate(() => {
  const text = (id) => document.getElementById(id).textContent;
  const ids = ['tob-bid', 'tob-spread', 'tob-ask', 'update-count', 'spread-display', 'company-info', 'luld-up',
    'luld-down', 'depth-status-bar', 'stat-pressure', 'stat-zscore', 'stat-cum100', 'stat-cum20', 'stat-cum5',
    'stat-ticks', 'stat-vol', 'stat-vwap'];
  const view = Object.fromEntries(ids.map((id) => [id, text(id)]));
  view.ladder = [...document.querySelectorAll('#book-body tr')].map((tr) => [...tr.cells].map((c) => c.textContent));
  view.luldBar = getComputedStyle(document.getElementById('luld-bar')).display;
  view.statusBar = getComputedStyle(document.getElementById('depth-status-bar')).display;
  return view;
});

// The session being replaced keeps sending events of every kind until the native side has stopped
// it, and the new one may have nothing to send for a long time: once the new session announces
// itself, nothing of the old one is on screen, and nothing of it is drawn before that.
describe('the old session around a connect', () => {
  const oldSession = [
    ['depth-update', depthPayload({
      bids: [level(10, ['ARCA', 100]), level(9.99, ['EDGX', 50])], asks: [level(10.01, ['NSDQ', 200])],
      best_bid: 10, best_ask: 10.01, spread: 0.01, update_count: 77, pressure: 2, pressure_z: 1.5,
      cum100: 3, cum20: 2, cum5: 1, upticks: 9, downticks: 1, total_volume: 5000, vwap: 10.05,
    })],
    ['company-info', { long_name: 'Old Corp', industry: 'Tech', category: 'Chips' }],
    ['luld-update', { symbol: 'OLD', limit_up: 11, limit_down: 9, indicator: null }],
    ['depth-status', 'Depth delayed'],
  ];
  // One more event of each kind from the old session, each unlike what it drew before.
  const late = [
    ['depth-update', depthPayload({
      bids: [level(12, ['IEX', 1])], asks: [level(12.5, ['IEX', 2])], best_bid: 12, best_ask: 12.5, spread: 0.5,
      update_count: 90, pressure: 0.5, total_volume: 9000, vwap: 12.2,
    })],
    ['company-info', { long_name: 'Still Old', industry: '', category: '' }],
    ['luld-update', { symbol: 'OLD', limit_up: 13, limit_down: 8, indicator: null }],
    ['depth-status', 'Old status'],
    ['depth-status', ''],
  ];

  async function showOldSession(h) {
    for (const [name, payload] of oldSession) await h.emit(name, payload);
  }
  const enter = async (page, text) => {
    await page.locator('#symbol-input').fill(text);
    await page.locator('#symbol-input').press('Enter');
  };
  const newStatus = { connected: true, symbol: 'NEW', ibkr_rows: 10, protocol: 'ws' };

  for (const [name, payload] of late) {
    test(`a ${name} of the old session during the wait is not drawn, and its view goes with the new session`, async () => {
      await withPage({ state: { symbol: 'OLD', connected: true }, replies: { connect: { hold: true } } }, async (h, page) => {
        const blank = await sessionView(page);
        await showOldSession(h);
        await enter(page, 'new');
        const connecting = await sessionView(page);
        await h.emit(name, payload);
        assert.deepEqual(await sessionView(page), connecting);

        await h.emit('connection-status', newStatus);
        assert.deepEqual(await sessionView(page), blank);
        await h.release('connect', { value: null });
        await h.settle();
        assert.deepEqual(await sessionView(page), blank);
      });
    });
  }

  test('while connecting the old view stays; the new session\'s own events are drawn after its announcement', async () => {
    await withPage({ state: { symbol: 'OLD', connected: true }, replies: { connect: { hold: true } } }, async (h, page) => {
      await showOldSession(h);
      const before = await sessionView(page);
      await enter(page, 'new');
      const connecting = await sessionView(page);
      // Only what the connect action itself resets: the statistics.
      for (const key of Object.keys(before)) {
        if (key.startsWith('stat-')) assert.equal(connecting[key], '--', key);
        else assert.deepEqual(connecting[key], before[key], key);
      }
      // The replaced session reporting its end does not end the wait.
      await h.emit('connection-status', { connected: false, symbol: 'OLD', ibkr_rows: 10, protocol: null });
      await h.emit('company-info', { long_name: 'Still Old', industry: '', category: '' });
      assert.deepEqual(await sessionView(page), connecting);

      await h.emit('connection-status', newStatus);
      // Its first book comes before its first volume record: no volume or VWAP of the old one.
      await h.emit('depth-update', depthPayload({
        bids: [level(20, ['ARCA', 7])], asks: [level(20.02, ['ARCA', 8])], best_bid: 20, best_ask: 20.02, spread: 0.02,
        update_count: 1,
      }));
      await h.emit('company-info', { long_name: 'New Inc', industry: '', category: '' });
      await h.emit('luld-update', { symbol: 'NEW', limit_up: 22, limit_down: 18, indicator: null });
      await h.emit('depth-status', 'New status');
      const shown = await sessionView(page);
      assert.deepEqual(shown.ladder, [['7', 'ARCA', '20.00', '\u2502', '20.02', 'ARCA', '8']]);
      assert.equal(shown['tob-bid'], '20.00');
      assert.equal(shown['update-count'], 'Updates: 1');
      assert.equal(shown['stat-vol'], '--');
      assert.equal(shown['stat-vwap'], '--');
      assert.equal(shown['company-info'], 'New Inc');
      assert.equal(shown['luld-up'], '22.00');
      assert.equal(shown.luldBar, 'flex');
      assert.equal(shown['depth-status-bar'], 'New status');
    });
  });

  test('with two connects in flight only the last announcement empties the view', async () => {
    await withPage({ state: { symbol: 'OLD', connected: true }, replies: { connect: { hold: true } } }, async (h, page) => {
      const blank = await sessionView(page);
      await showOldSession(h);
      await enter(page, 'mid');
      await enter(page, 'new');
      const connecting = await sessionView(page);
      await h.emit('connection-status', { ...newStatus, symbol: 'MID' });
      await h.emit('company-info', { long_name: 'Mid Co', industry: '', category: '' });
      assert.deepEqual(await sessionView(page), connecting);
      await h.release('connect', { value: null });
      await h.settle();
      await h.emit('connection-status', newStatus);
      assert.deepEqual(await sessionView(page), blank);
    });
  });

  test('a refused connect and a reconnect the page did not ask for leave the view as it is', async () => {
    await withPage({ state: { symbol: 'OLD', connected: true }, replies: { connect: { hold: true } } }, async (h, page) => {
      await showOldSession(h);
      const shown = await sessionView(page);
      // The native side replaces the session by one of the same symbol (a settings change).
      await h.emit('connection-status', { ...newStatus, symbol: 'OLD' });
      assert.deepEqual(await sessionView(page), shown);

      await enter(page, 'new');
      const connecting = await sessionView(page);
      await h.release('connect', { error: 'tunnel refused' });
      await h.settle();
      assert.deepEqual(await sessionView(page), connecting);
      // The wait is over: events are drawn again.
      await h.emit('company-info', { long_name: 'Drawn', industry: '', category: '' });
      assert.equal((await sessionView(page))['company-info'], 'Drawn');
    });
  });
});

describe('depth', () => {
  test('dragging redraws at every step and sends one set_depth after 300 ms of rest', async () => {
    await withPage({ clock: true }, async (h, page) => {
      await h.emit('depth-update', depthPayload({ bids: levels(50, 100, -0.01), asks: levels(50, 100.01, 0.01) }));
      assert.equal(await bands(page), 50);

      const slider = page.locator('#depth-slider');
      await slider.focus();
      for (let v = 11; v <= 30; v++) {
        await page.clock.runFor(10);
        await page.keyboard.press('ArrowRight');
      }
      assert.equal(await h.text('#depth-value'), '30');
      assert.equal(await bands(page), 30);
      for (let v = 29; v >= 20; v--) {
        await page.clock.runFor(10);
        await page.keyboard.press('ArrowLeft');
      }
      assert.equal(await h.text('#depth-value'), '20');
      assert.equal(await bands(page), 20);

      await page.clock.runFor(299);
      assert.deepEqual(await h.callsNamed('set_depth'), []);
      await page.clock.runFor(1);
      assert.deepEqual(await h.callsNamed('set_depth'), [{ name: 'set_depth', args: { depth: 20 } }]);
      await page.clock.runFor(2000);
      assert.equal((await h.callsNamed('set_depth')).length, 1);
    });
  });

  test('a mouse drag of the slider also ends in one set_depth with the resting value', async () => {
    await withPage({ clock: true }, async (h, page) => {
      const box = await page.locator('#depth-slider').boundingBox();
      const y = box.y + box.height / 2;
      await page.mouse.move(box.x + 4, y);
      await page.mouse.down();
      for (const f of [0.2, 0.5, 0.9, 0.6]) {
        await page.mouse.move(box.x + box.width * f, y, { steps: 3 });
      }
      await page.mouse.up();
      const value = await page.locator('#depth-slider').inputValue();
      assert.notEqual(value, '10');
      assert.equal(await h.text('#depth-value'), value);
      await page.clock.runFor(300);
      assert.deepEqual(await h.callsNamed('set_depth'), [{ name: 'set_depth', args: { depth: Number(value) } }]);
    });
  });

  test('depth keys step within 10..50 and stay quiet at the bounds', async () => {
    const cases = [
      { start: 10, keys: ['+'], value: '11', sent: [11] },
      { start: 10, keys: ['='], value: '11', sent: [11] },
      { start: 10, keys: [{ ctrl: '=' }], value: '11', sent: [11] },
      { start: 10, keys: [{ ctrl: '+' }], value: '11', sent: [11] },
      { start: 20, keys: ['-', '-', '-'], value: '17', sent: [17] },
      { start: 50, keys: ['+'], value: '50', sent: [] },
      { start: 10, keys: ['-'], value: '10', sent: [] },
    ];
    for (const c of cases) {
      await withPage({ clock: true, state: { depth: c.start } }, async (h, page) => {
        await h.emit('depth-update', depthPayload({ bids: levels(50, 100, -0.01) }));
        await page.locator('#connect-btn').focus();
        for (const k of c.keys) {
          if (typeof k === 'string') await page.keyboard.press(k);
          else await ctrlKey(page, '#connect-btn', k.ctrl);
        }
        assert.equal(await page.locator('#depth-slider').inputValue(), c.value, JSON.stringify(c));
        assert.equal(await h.text('#depth-value'), c.value, JSON.stringify(c));
        if (c.sent.length) assert.equal(await bands(page), Number(c.value));
        await page.clock.runFor(300);
        assert.deepEqual((await h.callsNamed('set_depth')).map((x) => x.args.depth), c.sent, JSON.stringify(c));
      });
    }
  });

  test('+, = and - are ordinary typing in the symbol field and in the dialog fields', async () => {
    await withPage({ clock: true, state: { depth: 20 } }, async (h, page) => {
      await page.locator('#symbol-input').click();
      await page.keyboard.type('a-b+c=');
      assert.equal(await page.locator('#symbol-input').inputValue(), 'a-b+c=');

      await page.locator('#settings-btn').click();
      await h.settle();
      for (const id of ['#settings-remote', '#settings-apikey', '#settings-quic-url']) {
        await page.locator(id).fill('');
        await page.locator(id).focus();
        await page.keyboard.type('-+=');
        assert.equal(await page.locator(id).inputValue(), '-+=', id);
      }
      await page.locator('#settings-protocol').focus();
      await page.keyboard.press('-');
      await page.keyboard.press('+');

      await page.clock.runFor(300);
      assert.equal(await page.locator('#depth-slider').inputValue(), '20');
      assert.equal(await h.text('#depth-value'), '20');
      assert.deepEqual(await h.callsNamed('set_depth'), []);
    });
  });
});

describe('keyboard', () => {
  test('Ctrl+W closes the window from the symbol field and from the page, not from a dialog field', async () => {
    const cases = [
      { focus: '#symbol-input', closes: 1 },
      { focus: '#connect-btn', closes: 1 },
      { focus: '#settings-remote', dialog: true, closes: 0 },
    ];
    for (const c of cases) {
      await withPage({}, async (h, page) => {
        if (c.dialog) {
          await page.locator('#settings-btn').click();
          await h.settle();
        }
        const prevented = await ctrlKey(page, c.focus, 'w');
        assert.equal(prevented, c.closes === 1, c.focus);
        assert.deepEqual(await h.callsNamed('close_window'), Array(c.closes).fill({ name: 'close_window' }), c.focus);
        assert.deepEqual(await h.callsNamed('connect'), []);
      });
    }
  });

  test('Ctrl+, opens the dialog from anywhere and suppresses the default', async () => {
    for (const focus of ['#symbol-input', '#connect-btn']) {
      await withPage({}, async (h, page) => {
        assert.equal(await ctrlKey(page, focus, ','), true);
        await h.settle();
        assert.equal(await h.display('#settings-overlay'), 'flex', focus);
      });
    }
  });

  test('other keys and other modifiers mean nothing', async () => {
    await withPage({ clock: true }, async (h, page) => {
      await h.clearCalls();
      await page.locator('#connect-btn').focus();
      for (const k of ['a', 'Shift+W', 'Alt+w', 'Enter', 'ArrowUp', 'Control+a']) await page.keyboard.press(k);
      await page.clock.runFor(500);
      const names = (await h.calls()).map((c) => c.name);
      // Enter on the focused button clicks it: a connect attempt without a symbol sends nothing.
      assert.deepEqual(names, []);
      assert.equal(await h.display('#settings-overlay'), 'none');
    });
  });
});

describe('check boxes', () => {
  test('Stats, AOT and LULD tell the native side and change the page at once', async () => {
    await withPage({ replies: { set_always_on_top: { error: 'refused by the window manager' } } }, async (h, page) => {
      await page.locator('#stats-checkbox').click();
      assert.equal(await h.display('#stats-bar'), 'none');
      assert.equal(await h.display('#volume-bar'), 'none');
      await page.locator('#stats-checkbox').click();
      assert.equal(await h.display('#stats-bar'), 'flex');
      assert.equal(await h.display('#volume-bar'), 'flex');

      await page.locator('#aot-checkbox').click();
      await h.settle();
      // The refusal is ignored: the box keeps what the user gave it.
      assert.equal(await page.locator('#aot-checkbox').isChecked(), true);
      assert.equal(await h.text('#status-text'), 'Disconnected');

      await page.locator('#luld-checkbox').click();
      await h.emit('luld-update', { symbol: 'ABAT', limit_up: 12.5, limit_down: 0.75, indicator: null });
      assert.equal(await h.display('#luld-bar'), 'flex');
      await page.locator('#luld-checkbox').click();
      assert.equal(await h.display('#luld-bar'), 'none');
      assert.equal(await h.text('#luld-up'), '--');
      assert.equal(await h.text('#luld-down'), '--');

      const sent = (await h.calls()).filter((c) => c.name.startsWith('set_'));
      assert.deepEqual(sent, [
        { name: 'set_stats_visible', args: { visible: false } },
        { name: 'set_stats_visible', args: { visible: true } },
        { name: 'set_always_on_top', args: { enabled: true } },
        { name: 'set_luld_enabled', args: { enabled: true } },
        { name: 'set_luld_enabled', args: { enabled: false } },
      ]);
      assert.deepEqual(h.pageErrors, []);
    });
  });
});

describe('settings dialog', () => {
  const fieldValues = (page) => page.evaluate(() => Object.fromEntries(
    ['settings-remote', 'settings-apikey', 'settings-protocol', 'settings-quic-url', 'settings-tunnel-quic-url', 'settings-tunnel-host']
      .map((id) => [id, document.getElementById(id).value])));

  test('opening fills the fields from the settings in force and focuses the key field', async () => {
    const cases = [
      { settings: {}, protocol: 'quic', tunnel: 'none' },
      { settings: { protocol: 'quic-tunnel' }, protocol: 'quic-tunnel', tunnel: 'block' },
      { settings: { protocol: 'ws', api_key: '' }, protocol: 'ws', tunnel: 'none', key: '' },
      { settings: { protocol: '' }, protocol: 'quic', tunnel: 'none' },
    ];
    for (const c of cases) {
      await withPage({ settings: c.settings }, async (h, page) => {
        await page.locator('#settings-btn').click();
        await h.settle();
        assert.equal(await h.display('#settings-overlay'), 'flex');
        assert.deepEqual(await fieldValues(page), {
          'settings-remote': 'wss://relay.test/api/ws/l2',
          'settings-apikey': c.key ?? 'k-123',
          'settings-protocol': c.protocol,
          'settings-quic-url': 'quic://relay.test:4433',
          'settings-tunnel-quic-url': 'quic://tunnel.test:4433',
          'settings-tunnel-host': 'gw.test:4001',
        }, JSON.stringify(c));
        assert.equal(await h.display('#tunnel-fields'), c.tunnel);
        assert.equal(await h.focusedId(), 'settings-apikey');
        assert.equal(await page.locator('#settings-apikey').getAttribute('type'), 'password');
        assert.deepEqual(await h.callsNamed('get_settings'), [{ name: 'get_settings' }]);
      });
    }
  });

  test('Escape toggles the dialog, Ctrl+, reopens it and drops unsaved typing', async () => {
    await withPage({}, async (h, page) => {
      await page.keyboard.press('Escape');
      await h.settle();
      assert.equal(await h.display('#settings-overlay'), 'flex');
      await page.locator('#settings-remote').fill('typed but not saved');
      await page.keyboard.press('Control+Comma');
      await h.settle();
      assert.equal(await page.locator('#settings-remote').inputValue(), 'wss://relay.test/api/ws/l2');
      await page.keyboard.press('Escape');
      assert.equal(await h.display('#settings-overlay'), 'none');
      assert.equal((await h.callsNamed('get_settings')).length, 2);
      assert.deepEqual(await h.callsNamed('save_settings'), []);
    });
  });

  test('Cancel and a click on the darkened area close; a click inside the box does not', async () => {
    await withPage({}, async (h, page) => {
      const open = async () => { await page.locator('#settings-btn').click(); await h.settle(); };
      await open();
      await page.locator('.modal-header').click();
      await page.locator('#settings-remote').click();
      assert.equal(await h.display('#settings-overlay'), 'flex');
      await page.locator('#settings-cancel').click();
      assert.equal(await h.display('#settings-overlay'), 'none');

      await open();
      await page.mouse.click(5, 5);
      assert.equal(await h.display('#settings-overlay'), 'none');
      assert.deepEqual(await h.callsNamed('save_settings'), []);
    });
  });

  test('a failed settings request is logged and the dialog opens with what it held', async () => {
    await withPage({}, async (h, page) => {
      await page.locator('#settings-btn').click();
      await h.settle();
      await page.locator('#settings-remote').fill('wss://typed.test/x');
      await page.locator('#settings-cancel').click();
      await h.setReply('get_settings', { error: 'settings locked' });
      await page.locator('#settings-btn').click();
      await h.settle();
      assert.equal(await h.display('#settings-overlay'), 'flex');
      assert.equal(await page.locator('#settings-remote').inputValue(), 'wss://typed.test/x');
      assert.ok(h.consoleMessages.some((m) => m.type === 'error' && m.text === 'get_settings failed: settings locked'));
    });
  });

  test('the eye button shows and hides the key and stays as left', async () => {
    await withPage({}, async (h, page) => {
      await page.locator('#settings-btn').click();
      await h.settle();
      const key = page.locator('#settings-apikey');
      const eye = page.locator('#apikey-toggle');
      assert.equal(await eye.getAttribute('title'), 'Show/hide key');
      await eye.click();
      assert.equal(await key.getAttribute('type'), 'text');
      assert.equal(await eye.getAttribute('title'), 'Hide key');
      await page.locator('#settings-cancel').click();
      await page.locator('#settings-btn').click();
      await h.settle();
      assert.equal(await key.getAttribute('type'), 'text');
      await eye.click();
      assert.equal(await key.getAttribute('type'), 'password');
      assert.equal(await eye.getAttribute('title'), 'Show key');
    });
  });

  test('changing the protocol shows the tunnel fields only for the tunnel', async () => {
    await withPage({}, async (h, page) => {
      await page.locator('#settings-btn').click();
      await h.settle();
      for (const [value, display] of [['quic-tunnel', 'block'], ['ws', 'none'], ['quic-tunnel', 'block'], ['quic', 'none']]) {
        await page.locator('#settings-protocol').selectOption(value);
        assert.equal(await h.display('#tunnel-fields'), display, value);
      }
    });
  });

  test('Save sends every field, trimmed except the key, and closes on success', async () => {
    await withPage({ replies: { save_settings: { hold: true } } }, async (h, page) => {
      await page.locator('#settings-btn').click();
      await h.settle();
      await page.locator('#settings-remote').fill('  wss://new.test/api/ws/l2 ');
      await page.locator('#settings-apikey').fill(' key with blanks ');
      await page.locator('#settings-protocol').selectOption('ws');
      await page.locator('#settings-quic-url').fill(' quic://new.test:4433');
      await page.locator('#settings-save').click();

      assert.equal(await page.locator('#settings-save').isDisabled(), true);
      assert.deepEqual(await h.callsNamed('save_settings'), [{
        name: 'save_settings',
        args: {
          remote: 'wss://new.test/api/ws/l2',
          apiKey: ' key with blanks ',
          protocol: 'ws',
          quicUrl: 'quic://new.test:4433',
          tunnelQuicUrl: 'quic://tunnel.test:4433',
          tunnelIbkrHost: 'gw.test:4001',
        },
      }]);
      assert.equal(await h.display('#settings-overlay'), 'flex');
      await h.release('save_settings', { value: null });
      await h.settle();
      assert.equal(await h.display('#settings-overlay'), 'none');
      assert.equal(await page.locator('#settings-save').isEnabled(), true);
      assert.deepEqual(h.dialogs, []);
    });
  });

  test('a failed save shows an alert and keeps the dialog open', async () => {
    await withPage({ replies: { save_settings: { error: 'Permission denied (os error 13)' } } }, async (h, page) => {
      await page.locator('#settings-btn').click();
      await h.settle();
      await page.locator('#settings-save').click();
      await page.waitForFunction(() => !document.getElementById('settings-save').disabled);
      assert.deepEqual(h.dialogs, [{ type: 'alert', message: 'Failed to save settings: Permission denied (os error 13)' }]);
      assert.equal(await h.display('#settings-overlay'), 'flex');
    });
  });
});

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { depthPayload, level, pageSuite, readLadder } from './support/harness.mjs';

const { withPage } = pageSuite();

const SEP = '\u2502';
const LEVEL_RGB = ['rgb(47, 151, 85)', 'rgb(56, 94, 199)', 'rgb(199, 170, 37)',
  'rgb(160, 56, 151)', 'rgb(37, 161, 179)', 'rgb(199, 94, 47)'];

describe('ladder', () => {
  test('each level is one colour band with a sub-row per exchange and the price on its first row', async () => {
    await withPage({}, async (h, page) => {
      await h.emit('depth-update', depthPayload({
        bids: [level(10.5, ['ARCA', 500], ['', 300]), level(10.49, ['EDGX', 100])],
        asks: [level(10.51, ['NSDQ', 200]), level(0.5123, ['BATS', 50], ['IEX', 40], ['MEMX', 30])],
      }));
      assert.deepEqual(await readLadder(page), [
        { cls: 'price-color-0', cells: ['500', 'ARCA', '10.50', SEP, '10.51', 'NSDQ', '200'] },
        { cls: 'price-color-0', cells: ['300', 'L1', '', SEP, '', '', ''] },
        { cls: 'price-color-1', cells: ['100', 'EDGX', '10.49', SEP, '0.5123', 'BATS', '50'] },
        { cls: 'price-color-1', cells: ['', '', '', SEP, '', 'IEX', '40'] },
        { cls: 'price-color-1', cells: ['', '', '', SEP, '', 'MEMX', '30'] },
      ]);
      const cellClasses = await page.locator('#book-body tr').first()
        .evaluate((tr) => [...tr.cells].map((c) => c.className));
      assert.deepEqual(cellClasses, ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size']);
    });
  });

  test('uneven sides, empty exchange lists and replacement of the previous rows', async () => {
    await withPage({}, async (h, page) => {
      const bids = [level(3, ['A', 1]), level(2, ['B', 2]), level(1, ['C', 3])];
      const asks = [4, 5, 6, 7, 8].map((p) => level(p, ['D', p]));
      await h.emit('depth-update', depthPayload({ bids, asks }));
      const rows = await readLadder(page);
      assert.equal(rows.length, 5);
      assert.deepEqual(rows.slice(3).map((r) => r.cells.slice(0, 3)), [['', '', ''], ['', '', '']]);
      assert.deepEqual(rows.map((r) => r.cells[4]), ['4.00', '5.00', '6.00', '7.00', '8.00']);

      await h.emit('depth-update', depthPayload({ bids: [level(9.99)], asks: [] }));
      assert.deepEqual(await readLadder(page), [
        { cls: 'price-color-0', cells: ['', '', '9.99', SEP, '', '', ''] },
      ]);

      await h.emit('depth-update', depthPayload());
      assert.deepEqual(await readLadder(page), []);
    });
  });

  test('the seventh level takes the first colour again', async () => {
    await withPage({}, async (h, page) => {
      const bids = Array.from({ length: 8 }, (_, i) => level(20 - i, ['X', 1]));
      await h.emit('depth-update', depthPayload({ bids }));
      const rows = await readLadder(page);
      assert.deepEqual(rows.map((r) => r.cls), [0, 1, 2, 3, 4, 5, 0, 1].map((i) => 'price-color-' + i));
      const painted = await page.locator('#book-body tr').evaluateAll((trs) =>
        trs.map((tr) => getComputedStyle(tr.cells[0]).backgroundColor));
      assert.deepEqual(painted, [...LEVEL_RGB, LEVEL_RGB[0], LEVEL_RGB[1]]);
    });
  });

  // The ladder keeps its rows from one refresh to the next and rewrites what changed: whatever was
  // drawn before, the user must see exactly what a ladder drawn from nothing shows.
  test('a ladder drawn over any earlier one shows what a ladder drawn from nothing shows', async () => {
    const wide = (n, ex) => Array.from({ length: n }, (_, i) => level(50 - i, ...ex.map((e, j) => [e, 100 * i + j])));
    const cases = [
      { name: 'fewer rows', before: [wide(8, ['A', 'B', 'C']), wide(8, ['D', 'E'])], after: [wide(2, ['A']), wide(3, ['D'])] },
      { name: 'more rows', before: [wide(1, ['A']), []], after: [wide(6, ['A', 'B']), wide(7, ['C', 'D', 'E'])] },
      { name: 'bands move', before: [wide(5, ['A', 'B']), wide(5, ['C'])], after: [wide(5, ['A']), wide(5, ['C', 'D', 'E'])] },
      { name: 'cells emptied', before: [wide(4, ['A', 'B']), wide(4, ['C', 'D'])], after: [[level(9), level(8, ['', 5])], [level(null, ['X', 1])]] },
      { name: 'sides swap length', before: [wide(6, ['A']), wide(1, ['B'])], after: [wide(1, ['A']), wide(6, ['B'])] },
    ];
    const cellClasses = (page) => page.locator('#book-body tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.className).join()));
    await withPage({}, async (h, page) => {
      for (const c of cases) {
        const after = depthPayload({ bids: c.after[0], asks: c.after[1] });
        await h.emit('depth-update', depthPayload({ bids: c.before[0], asks: c.before[1] }));
        await h.emit('depth-update', after);
        const redrawn = { ladder: await readLadder(page), classes: await cellClasses(page) };
        await h.emit('depth-update', depthPayload());
        assert.deepEqual(await readLadder(page), [], c.name);
        await h.emit('depth-update', after);
        const fresh = { ladder: await readLadder(page), classes: await cellClasses(page) };
        assert.ok(fresh.ladder.length > 0, c.name);
        assert.deepEqual(redrawn, fresh, c.name);
      }
    });
  });
});

describe('top of book, footer and statistics', () => {
  test('prices, spread and update count', async () => {
    const cases = [
      { p: { best_bid: 10, best_ask: 10.01, spread: 0.01, update_count: 7 }, bid: '10.00', ask: '10.01', tob: '0.0100', footer: 'Spread: $0.0100' },
      { p: { best_bid: 0.9, best_ask: 2.4, spread: 1.5, update_count: 12345 }, bid: '0.9000', ask: '2.40', tob: '1.5000', footer: 'Spread: $1.50' },
      { p: { best_bid: 5, best_ask: 4.98, spread: -0.02, update_count: 8 }, bid: '5.00', ask: '4.98', tob: '-0.0200', footer: 'Spread: $-0.0200' },
      { p: { best_bid: 5, best_ask: null, spread: null, update_count: 9 }, bid: '5.00', ask: '--', tob: '--', footer: 'Spread: --' },
    ];
    await withPage({}, async (h) => {
      for (const c of cases) {
        await h.emit('depth-update', depthPayload(c.p));
        const got = {
          bid: await h.text('#tob-bid'), ask: await h.text('#tob-ask'),
          tob: await h.text('#tob-spread'), footer: await h.text('#spread-display'),
          count: await h.text('#update-count'),
        };
        assert.deepEqual(got, { bid: c.bid, ask: c.ask, tob: c.tob, footer: c.footer, count: 'Updates: ' + c.p.update_count });
      }
    });
  });

  test('statistic values, signs and strict thresholds', async () => {
    // [payload fields, element, text, class]
    const cases = [
      [{ pressure: 1.05 }, 'stat-pressure', '1.05', null],
      [{ pressure: 1.051 }, 'stat-pressure', '1.05', 'stat-bull'],
      [{ pressure: 0.95 }, 'stat-pressure', '0.95', null],
      [{ pressure: 0.949 }, 'stat-pressure', '0.95', 'stat-bear'],
      [{ pressure_z: null }, 'stat-zscore', '--', null],
      [{ pressure_z: 0 }, 'stat-zscore', '+0.00', null],
      [{ pressure_z: 1 }, 'stat-zscore', '+1.00', null],
      [{ pressure_z: 1.004 }, 'stat-zscore', '+1.00', 'stat-bull'],
      [{ pressure_z: -1 }, 'stat-zscore', '-1.00', null],
      [{ pressure_z: -2.345 }, 'stat-zscore', '-2.35', 'stat-bear'],
      [{ cum100: -0.04 }, 'stat-cum100', '-0.0', null],
      [{ cum100: 0.5 }, 'stat-cum100', '+0.5', null],
      [{ cum20: 0.51 }, 'stat-cum20', '+0.5', 'stat-bull'],
      [{ cum5: -0.5 }, 'stat-cum5', '-0.5', null],
      [{ cum5: -12.34 }, 'stat-cum5', '-12.3', 'stat-bear'],
      [{ upticks: 5, downticks: 3 }, 'stat-ticks', '\u21915 \u21933', null],
      [{ upticks: 6, downticks: 3 }, 'stat-ticks', '\u21916 \u21933', 'stat-bull'],
      [{ upticks: 3, downticks: 5 }, 'stat-ticks', '\u21913 \u21935', null],
      [{ upticks: 8, downticks: 11 }, 'stat-ticks', '\u21918 \u219311', 'stat-bear'],
    ];
    await withPage({}, async (h) => {
      for (const [fields, id, text, cls] of cases) {
        await h.emit('depth-update', depthPayload(fields));
        const label = JSON.stringify(fields);
        assert.equal(await h.text('#' + id), text, label);
        assert.deepEqual(await h.classes('#' + id), cls ? [cls, 'stat-value'].sort() : ['stat-value'], label);
      }
    });
  });

  test('volume and VWAP formats; a zero keeps the value shown', async () => {
    const cases = [
      [{ total_volume: 1234567, vwap: 0.5123 }, '1.2M', '0.5123'],
      [{ total_volume: 45600, vwap: 12.3 }, '46K', '12.30'],
      [{ total_volume: 999, vwap: 0 }, '999', '12.30'],
      [{ total_volume: 0, vwap: 0 }, '999', '12.30'],
    ];
    await withPage({}, async (h) => {
      for (const [fields, vol, vwap] of cases) {
        await h.emit('depth-update', depthPayload(fields));
        assert.equal(await h.text('#stat-vol'), vol, JSON.stringify(fields));
        assert.equal(await h.text('#stat-vwap'), vwap, JSON.stringify(fields));
      }
    });
  });
});

describe('Time & Sales', () => {
  test('colours follow the previous price; newest first; cells as sent', async () => {
    await withPage({}, async (h, page) => {
      const prints = [
        [{ time: '09:30:00', price: 10, size: 100, exchange: 'ARCA' }, 'tas-flat'],
        [{ time: '09:30:01', price: 10, size: 5, exchange: '' }, 'tas-flat'],
        [{ time: '09:30:02', price: 10.01, size: 7, exchange: 'EDGX' }, 'tas-up'],
        [{ time: '09:30:03', price: 0.9999, size: 1, exchange: 'IEX' }, 'tas-down'],
      ];
      for (const [t] of prints) await h.emit('trade-update', t);
      const rows = await page.locator('#tas-body tr').evaluateAll((trs) => trs.map((tr) => ({
        cls: tr.className,
        cells: [...tr.cells].map((c) => [c.textContent, c.className]),
        tint: getComputedStyle(tr.cells[0]).backgroundColor,
      })));
      const tint = { 'tas-up': 'rgba(0, 200, 80, 0.4)', 'tas-down': 'rgba(220, 50, 50, 0.4)', 'tas-flat': 'rgba(0, 0, 0, 0)' };
      const expected = prints.map(([t, cls], i) => ({
        cls,
        cells: [[t.time, ''], [['10.00', '10.00', '10.01', '0.9999'][i], cls], [String(t.size), cls], [t.exchange, '']],
        tint: tint[cls],
      })).reverse();
      assert.deepEqual(rows, expected);
    });
  });

  test('the 201st print removes the oldest row', async () => {
    await withPage({}, async (h, page) => {
      await page.evaluate(() => {
        for (let i = 1; i <= 201; i++) {
          window.__fake.emit('trade-update', { time: 't' + i, price: 10 + i / 100, size: i, exchange: 'X' });
        }
      });
      const times = await page.locator('#tas-body tr td:first-child').allTextContents();
      assert.equal(times.length, 200);
      assert.equal(times[0], 't201');
      assert.equal(times[199], 't2');
    });
  });

  test('a full list that keeps turning over shows each new print as a fresh row would', async () => {
    await withPage({}, async (h, page) => {
      await page.evaluate(() => {
        for (let i = 1; i <= 200; i++) {
          window.__fake.emit('trade-update', { time: 't' + i, price: 10 + (i % 2) / 100, size: i, exchange: 'X' });
        }
        window.__fake.emit('trade-update', { time: 't201', price: 10.5, size: 201, exchange: '' });
        window.__fake.emit('trade-update', { time: 't202', price: null, size: 202, exchange: 'IEX' });
        window.__fake.emit('trade-update', { time: '', price: 9, size: 203, exchange: 'ARCA' });
      });
      const rows = await page.locator('#tas-body tr').evaluateAll((trs) => trs.map((tr) => ({
        cls: tr.className,
        cells: [...tr.cells].map((c) => [c.textContent, c.className, c.childNodes.length]),
      })));
      assert.equal(rows.length, 200);
      assert.deepEqual(rows.slice(0, 3), [
        { cls: 'tas-down', cells: [['', '', 0], ['9.00', 'tas-down', 1], ['203', 'tas-down', 1], ['ARCA', '', 1]] },
        { cls: 'tas-flat', cells: [['t202', '', 1], ['', 'tas-flat', 0], ['202', 'tas-flat', 1], ['IEX', '', 1]] },
        { cls: 'tas-up', cells: [['t201', '', 1], ['10.50', 'tas-up', 1], ['201', 'tas-up', 1], ['', '', 0]] },
      ]);
      // Print 200 was 10.00 after 10.01, print 199 10.01 after 10.00; the oldest left is print 4.
      assert.deepEqual(rows[3], { cls: 'tas-down', cells: [['t200', '', 1], ['10.00', 'tas-down', 1], ['200', 'tas-down', 1], ['X', '', 1]] });
      assert.deepEqual(rows[4].cls, 'tas-up');
      assert.deepEqual(rows[199].cells.map((c) => c[0]), ['t4', '10.00', '4', 'X']);
    });
  });
});

describe('feed texts are text, never markup', () => {
  test('markup in company, exchange, time and status texts is shown literally', async () => {
    const markup = '<b>Bold</b><img src="x">';
    await withPage({}, async (h, page) => {
      await h.emit('company-info', { long_name: markup, industry: '<i>i</i>', category: '' });
      await h.emit('depth-update', depthPayload({ bids: [level(1, [markup, 1])] }));
      await h.emit('trade-update', { time: markup, price: 1, size: 1, exchange: markup });
      await h.emit('depth-status', markup);
      assert.equal(await h.text('#company-info'), markup + ' | <i>i</i> / ');
      assert.equal(await h.text('#depth-status-bar'), markup);
      assert.equal((await readLadder(page))[0].cells[1], markup);
      assert.deepEqual(await page.locator('#tas-body td').allTextContents(), [markup, '1.00', '1', markup]);
      const injected = await page.evaluate(() =>
        document.querySelectorAll('#company-info *, #depth-status-bar *, #book-body td *, #tas-body td *, img, b, i').length);
      assert.equal(injected, 0);
    });
  });
});

describe('company, LULD, depth status and connection events', () => {
  test('company line formats', async () => {
    const cases = [
      [{ long_name: 'Acme Corp', industry: 'Tech', category: 'Software' }, 'Acme Corp | Tech / Software'],
      [{ long_name: 'Acme Corp', industry: '', category: '' }, 'Acme Corp'],
      [{ long_name: 'Acme Corp', industry: 'Tech', category: '' }, 'Acme Corp | Tech / '],
      [{ long_name: 'Acme Corp', industry: '', category: 'Software' }, 'Acme Corp |  / Software'],
    ];
    await withPage({}, async (h) => {
      for (const [payload, text] of cases) {
        await h.emit('company-info', payload);
        assert.equal(await h.text('#company-info'), text);
      }
    });
  });

  test('LULD band and LULD light', async () => {
    await withPage({}, async (h) => {
      await h.emit('luld-connection-status', { connected: true });
      assert.deepEqual(await h.classes('#luld-dot'), ['connected', 'luld-dot']);
      assert.equal(await h.display('#luld-bar'), 'none');

      await h.emit('luld-update', { symbol: 'ABAT', limit_up: 12.3456, limit_down: 0.98765, indicator: null });
      assert.equal(await h.display('#luld-bar'), 'flex');
      assert.equal(await h.text('#luld-up'), '12.35');
      assert.equal(await h.text('#luld-down'), '0.9877');

      await h.emit('luld-connection-status', { connected: false });
      assert.deepEqual(await h.classes('#luld-dot'), ['disconnected', 'luld-dot']);
      assert.equal(await h.display('#luld-bar'), 'none');
      assert.equal(await h.text('#luld-up'), '--');
      assert.equal(await h.text('#luld-down'), '--');
    });
  });

  test('depth status shows the amber bar and an empty text hides it', async () => {
    await withPage({}, async (h) => {
      for (const [payload, display, text] of [
        ['Depth data delayed', 'block', 'Depth data delayed'],
        ['', 'none', ''],
        ['Again', 'block', 'Again'],
        [null, 'none', ''],
      ]) {
        await h.emit('depth-status', payload);
        assert.equal(await h.display('#depth-status-bar'), display, String(payload));
        assert.equal(await h.text('#depth-status-bar'), text);
      }
    });
  });

  test('connection status names the protocol', async () => {
    const cases = [
      [{ connected: true, protocol: 'quic' }, 'QUIC'],
      [{ connected: true, protocol: 'quic-tunnel' }, 'Tunnel'],
      [{ connected: true, protocol: 'ws' }, 'WebSocket'],
      [{ connected: true, protocol: null }, 'WebSocket'],
      [{ connected: true, protocol: 'other' }, 'WebSocket'],
      [{ connected: false, protocol: null }, 'Disconnected'],
    ];
    await withPage({}, async (h, page) => {
      for (const [p, text] of cases) {
        await h.emit('connection-status', { symbol: 'ABAT', ibkr_rows: 10, ...p });
        const on = p.connected;
        assert.equal(await h.text('#status-text'), text);
        assert.deepEqual(await h.classes('#status-dot'), [on ? 'connected' : 'disconnected']);
        assert.equal(await h.text('#connect-btn'), on ? 'Disconnect' : 'Connect');
        assert.deepEqual(await h.classes('#connect-btn'), on ? ['connected'] : []);
        assert.equal(await page.locator('#connect-btn').isEnabled(), true);
      }
    });
  });
});

// A price that is not finite reaches the page as null; it must cost that one cell, not the event.
describe('prices written as null', () => {
  test('a null level price leaves its cell empty and the rest of the update is drawn', async () => {
    await withPage({}, async (h, page) => {
      await h.emit('depth-update', depthPayload({
        bids: [level(null, ['ARCA', 500]), level(10.49, ['EDGX', 100])],
        asks: [level(10.51, ['NSDQ', 200]), level(null, ['BATS', 50], ['IEX', 40])],
        best_bid: null, best_ask: 10.51, spread: null, update_count: 9, pressure: 1.2, vwap: null, total_volume: null,
      }));
      assert.deepEqual(await readLadder(page), [
        { cls: 'price-color-0', cells: ['500', 'ARCA', '', SEP, '10.51', 'NSDQ', '200'] },
        { cls: 'price-color-1', cells: ['100', 'EDGX', '10.49', SEP, '', 'BATS', '50'] },
        { cls: 'price-color-1', cells: ['', '', '', SEP, '', 'IEX', '40'] },
      ]);
      assert.deepEqual(
        [await h.text('#tob-bid'), await h.text('#tob-ask'), await h.text('#update-count'), await h.text('#stat-pressure')],
        ['--', '10.51', 'Updates: 9', '1.20']);
      assert.deepEqual([await h.text('#stat-vol'), await h.text('#stat-vwap')], ['--', '--']);
      assert.deepEqual(h.pageErrors, []);
    });
  });

  test('a null trade price leaves its cell empty and the next print compares with the last real price', async () => {
    await withPage({}, async (h, page) => {
      for (const price of [10, null, 10.01]) {
        await h.emit('trade-update', { time: '09:30:00', price, size: 1, exchange: 'ARCA' });
      }
      const rows = await page.locator('#tas-body tr').evaluateAll((trs) =>
        trs.map((tr) => [tr.className, tr.cells[1].textContent]));
      assert.deepEqual(rows, [['tas-up', '10.01'], ['tas-flat', ''], ['tas-flat', '10.00']]);
    });
  });

  test('a null LULD limit shows "--" and the other limit is shown', async () => {
    await withPage({}, async (h) => {
      for (const [up, down, upText, downText] of [[null, 9.5, '--', '9.50'], [11.5, null, '11.50', '--']]) {
        await h.emit('luld-update', { symbol: 'ABAT', limit_up: up, limit_down: down, indicator: null });
        assert.equal(await h.display('#luld-bar'), 'flex');
        assert.deepEqual([await h.text('#luld-up'), await h.text('#luld-down')], [upText, downText]);
      }
    });
  });
});

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { depthPayload, level, pageSuite } from './support/harness.mjs';

// Screenshots are kept for a person to look at; the checks below read the same layout.
const SHOT_DIR = process.env.PAGE_SCREENSHOT_DIR || path.join(os.tmpdir(), 'quillon-page-screenshots');
mkdirSync(SHOT_DIR, { recursive: true });

const SIZES = [{ width: 760, height: 450 }, { width: 500, height: 300 }];
const LONG_NAME = 'American Battery Technology Company Incorporated of Nevada, a very long registered name';

const { withPage } = pageSuite();

async function fillWithData(h) {
  const ex = ['ARCA', 'EDGX', 'NSDQ'];
  const bids = Array.from({ length: 50 }, (_, i) => level(4.5 - i * 0.01, ...ex.map((e, j) => [e, 90000 - j * 100 - i])));
  const asks = Array.from({ length: 50 }, (_, i) => level(4.51 + i * 0.01, ...ex.map((e, j) => [e, 80000 - j * 100 - i])));
  await h.emit('depth-update', depthPayload({
    bids, asks, best_bid: 4.5, best_ask: 4.51, spread: 0.01, update_count: 123456,
    pressure: 1.2, pressure_z: -1.3, cum100: -12.3, cum20: -3.4, cum5: 0.2, upticks: 18, downticks: 14,
    total_volume: 12345678, vwap: 4.4812,
  }));
  await h.emit('luld-update', { symbol: 'ABAT', limit_up: 4.95, limit_down: 4.05, indicator: null });
  await h.emit('luld-connection-status', { connected: true });
  await h.emit('depth-status', 'Depth feed delayed by the exchange; showing the last known book until it recovers');
  await h.emit('company-info', { long_name: LONG_NAME, industry: 'Industrial', category: 'Metals & Mining' });
  await h.page.evaluate(() => {
    for (let i = 0; i < 120; i++) {
      window.__fake.emit('trade-update', {
        time: '09:31:' + String(i % 60).padStart(2, '0'), price: 4.5 + ((i * 7) % 5) / 100, size: 100 + i, exchange: 'ARCA',
      });
    }
  });
}

// Elements whose text must stay on one line, and how many lines each actually takes.
function wrappedElements(page) {
  return page.evaluate(() => {
    const selector = [
      '#toolbar > *', '#toolbar label', '#depth-status-bar', '#company-info', '#stats-bar *', '#volume-bar *',
      '#book-fixed-table th', '#tob-area > *', '#luld-bar > *', '#book-body td', '#tas-header',
      '#tas-table th', '#tas-body td', '#footer > *',
    ].join(',');
    // A wrap shows as one text node laid out on more than one line.
    const wrapped = [];
    for (const el of document.querySelectorAll(selector)) {
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        if (lines.size > 1) wrapped.push(`${el.id || el.className || el.tagName} "${node.textContent.trim()}": ${lines.size} lines`);
      }
    }
    return wrapped;
  });
}

const box = (page, sel) => page.locator(sel).first().evaluate((el) => {
  const r = el.getBoundingClientRect();
  return { x: r.x, y: r.y, width: r.width, height: r.height, right: r.right, bottom: r.bottom };
});

describe('layout at the opening and the minimum window size', () => {
  for (const size of SIZES) {
    test(`${size.width} x ${size.height}: panels, single lines and ellipses`, async () => {
      await withPage({ viewport: size, state: { symbol: 'ABAT', connected: true } }, async (h, page) => {
        await fillWithData(h);
        await page.screenshot({ path: path.join(SHOT_DIR, `page-${size.width}x${size.height}.png`) });

        const tas = await box(page, '#tas-panel');
        const book = await box(page, '#book-side');
        const footer = await box(page, '#footer');
        assert.equal(tas.width, 240);
        assert.equal(tas.right, size.width);
        assert.equal(book.x, 0);
        assert.equal(book.right, tas.x);
        assert.equal(footer.bottom, size.height);
        assert.equal((await box(page, '#main-content')).bottom, footer.y);

        assert.deepEqual(await wrappedElements(page), []);
        // One 15 px line plus 2 px padding; a collapsed header border may add half a pixel.
        const rowHeights = await page.locator('#book-body tr, #tas-body tr')
          .evaluateAll((trs) => [...new Set(trs.map((tr) => tr.getBoundingClientRect().height))]);
        assert.ok(rowHeights.every((x) => x >= 17 && x <= 17.5), rowHeights.join());

        const company = await page.locator('#company-info').evaluate((el) => ({
          cut: el.scrollWidth > el.clientWidth, overflow: getComputedStyle(el).textOverflow, text: el.textContent,
        }));
        assert.deepEqual(company, { cut: true, overflow: 'ellipsis', text: LONG_NAME + ' | Industrial / Metals & Mining' });
        assert.equal(await page.locator('#book-container').evaluate((el) => el.scrollWidth <= el.clientWidth), true);
        assert.equal(await page.locator('#tas-scroll').evaluate((el) => el.scrollWidth <= el.clientWidth), true);
      });
    });

    test(`${size.width} x ${size.height}: every control, bar and statistics group is in view and can be reached`, async () => {
      await withPage({ viewport: size, state: { symbol: 'ABAT', connected: true } }, async (h, page) => {
        // The widest texts the toolbar shows: "Disconnect", and an error as the status; the
        // statistics come after it, since a connect attempt clears them.
        await h.setReply('connect', { error: 'relay refused the subscription: '.repeat(6) });
        await page.locator('#symbol-input').press('Enter');
        await h.settle();
        await fillWithData(h);
        // A status wider than the window: at 300 px high a second line of it would take the last
        // of the book's height, and the top of book and the LULD bar below it would run out of room.
        await h.emit('depth-status', 'Depth feed delayed by the exchange; showing the last known book until it recovers, '.repeat(2));
        await page.screenshot({ path: path.join(SHOT_DIR, `reach-${size.width}x${size.height}.png`) });

        const outside = await page.evaluate(() => {
          const selector = [
            '#toolbar > :not(.spacer)', '#depth-status-bar', '#company-info', '#stats-bar > *', '#stats-bar .stat-value',
            '#volume-bar > *', '#book-fixed-table th', '#tob-area > *', '#luld-bar > *', '#book-container', '#tas-header',
            '#tas-table th', '#footer > *',
          ].join(',');
          const bad = [];
          for (const el of document.querySelectorAll(selector)) {
            const r = el.getBoundingClientRect();
            const name = `${el.id || el.className || el.tagName} "${el.textContent.trim().slice(0, 20)}"`;
            if (r.width <= 0 || r.height <= 0) {
              bad.push(`${name}: no size`);
              continue;
            }
            // The part of the element that is not cut off by the window or a clipping ancestor.
            let [left, top, right, bottom] = [0, 0, window.innerWidth, window.innerHeight];
            for (let a = el.parentElement; a; a = a.parentElement) {
              if (getComputedStyle(a).overflow === 'visible') continue;
              const c = a.getBoundingClientRect();
              [left, top, right, bottom] = [Math.max(left, c.left), Math.max(top, c.top), Math.min(right, c.right), Math.min(bottom, c.bottom)];
            }
            if (r.left < left - 0.5 || r.top < top - 0.5 || r.right > right + 0.5 || r.bottom > bottom + 0.5) {
              bad.push(`${name}: ${[r.left, r.top, r.right, r.bottom].map(Math.round)} outside ${[left, top, right, bottom].map(Math.round)}`);
            }
          }
          // Reachable: a click at the centre of each control lands on that control.
          for (const el of document.querySelectorAll('#toolbar > :not(.spacer), #toolbar input')) {
            const r = el.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            if (!hit || !(el === hit || el.contains(hit) || hit.contains(el))) bad.push(`${el.id || el.className}: covered`);
          }
          return bad;
        });
        assert.deepEqual(outside, []);

        const status = await page.locator('#status-text').evaluate((el) => ({
          cut: el.scrollWidth > el.clientWidth, overflow: getComputedStyle(el).textOverflow, width: el.clientWidth,
        }));
        assert.equal(status.cut, true);
        assert.equal(status.overflow, 'ellipsis');
        assert.ok(status.width >= 80, `status text ${status.width} px wide`);
        assert.deepEqual(await wrappedElements(page), []);

        // The depth status keeps its one line (checked above) by ending in an ellipsis.
        const depthStatus = await page.locator('#depth-status-bar').evaluate((el) => ({
          cut: el.scrollWidth > el.clientWidth, overflow: getComputedStyle(el).textOverflow,
        }));
        assert.deepEqual(depthStatus, { cut: true, overflow: 'ellipsis' });

        // Where the width allows it, the bars keep their one row.
        const rows = (sel) => page.locator(sel).evaluateAll((els) =>
          new Set(els.map((e) => Math.round(e.getBoundingClientRect().top + e.getBoundingClientRect().height / 2))).size);
        if (size.width >= 760) {
          assert.equal(await rows('#toolbar > :not(.spacer)'), 1, 'toolbar rows');
          assert.equal(await rows('#stats-bar > *'), 1, 'statistics rows');
        }
        assert.equal(await rows('#volume-bar > *'), 1, 'volume rows');
      });
    });

    test(`${size.width} x ${size.height}: the book header and top of book stay while the ladder scrolls`, async () => {
      await withPage({ viewport: size }, async (h, page) => {
        await fillWithData(h);
        const fixed = ['#book-fixed-table', '#tob-area', '#luld-bar', '#stats-bar', '#tas-table th'];
        const before = await Promise.all(fixed.map((s) => box(page, s)));
        const firstRow = await box(page, '#book-body tr');

        const scrolled = await page.locator('#book-container').evaluate((el) => {
          el.scrollTop = el.scrollHeight;
          return el.scrollTop;
        });
        assert.ok(scrolled > 0);
        assert.deepEqual(await Promise.all(fixed.map((s) => box(page, s))), before);
        assert.equal((await box(page, '#book-body tr')).y, firstRow.y - scrolled);

        // Header and body are separate tables; their columns must still line up.
        const edges = await page.evaluate(() => {
          const xs = (cells) => [...cells].map((c) => [Math.round(c.getBoundingClientRect().left), Math.round(c.getBoundingClientRect().right)]);
          return { head: xs(document.querySelector('#book-fixed-table tr').cells), body: xs(document.querySelector('#book-body tr').cells) };
        });
        assert.deepEqual(edges.body, edges.head);
        await page.screenshot({ path: path.join(SHOT_DIR, `page-${size.width}x${size.height}-scrolled.png`) });
      });
    });

    test(`${size.width} x ${size.height}: the Time & Sales header sticks above its rows`, async () => {
      await withPage({ viewport: size }, async (h, page) => {
        await fillWithData(h);
        const list = await box(page, '#tas-scroll');
        await page.locator('#tas-scroll').evaluate((el) => { el.scrollTop = 300; });
        const head = await box(page, '#tas-table th');
        assert.equal(head.y, list.y);
        const onTop = await page.evaluate(([x, y]) => document.elementFromPoint(x, y).tagName, [head.x + head.width / 2, head.y + head.height / 2]);
        assert.equal(onTop, 'TH');
      });
    });
  }

  test('the settings dialog can be worked at the minimum size', async () => {
    await withPage({ viewport: { width: 500, height: 300 }, settings: { protocol: 'quic-tunnel' } }, async (h, page) => {
      await page.keyboard.press('Escape');
      await h.settle();
      const dialog = await box(page, '.modal-dialog');
      assert.ok(dialog.y >= 0, 'the dialog header is in view');
      assert.equal(dialog.width, 420);
      await page.screenshot({ path: path.join(SHOT_DIR, 'dialog-500x300.png') });
      await page.locator('#settings-save').click();
      assert.equal((await h.callsNamed('save_settings')).length, 1);
    });
  });

  test('the toolbar keeps its controls in one row at the opening size', async () => {
    await withPage({}, async (h, page) => {
      await h.setReply('connect', { error: 'a long error text '.repeat(12) });
      await page.locator('#symbol-input').fill('abc');
      assert.equal(await page.locator('#symbol-input').evaluate((el) => getComputedStyle(el).textTransform), 'uppercase');
      assert.equal(await page.locator('#symbol-input').inputValue(), 'abc');
      const height = (await box(page, '#toolbar')).height;
      await page.locator('#symbol-input').press('Enter');
      await h.settle();
      assert.match(await h.text('#status-text'), /^Error: a long error text/);
      assert.equal((await box(page, '#toolbar')).height, height);
      assert.deepEqual(await wrappedElements(page), []);
      const gear = await box(page, '#settings-btn');
      assert.ok(gear.right <= 760 - 10, `settings button at ${gear.right}`);
      const status = await page.locator('#status-text').evaluate((el) => el.scrollWidth > el.clientWidth);
      assert.equal(status, true);
    });
  });
});

describe('theme and state looks', () => {
  test('classes set by the script show their colours', async () => {
    await withPage({}, async (h, page) => {
      await h.emit('depth-update', depthPayload({
        bids: [level(10, ['A', 1])], asks: [level(11, ['B', 2])], best_bid: 10, best_ask: 11, spread: 1,
        pressure: 2, cum5: -3,
      }));
      await h.emit('trade-update', { time: 't', price: 1, size: 1, exchange: '' });
      await h.emit('trade-update', { time: 't', price: 2, size: 1, exchange: '' });
      const looks = async () => page.evaluate(() => {
        const style = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
        return {
          body: style('body', 'backgroundColor'),
          toolbar: style('#toolbar', 'backgroundColor'),
          statusDot: style('#status-dot', 'backgroundColor'),
          luldDot: style('#luld-dot', 'backgroundColor'),
          connectBtn: style('#connect-btn', 'color'),
          tobBid: style('#tob-bid', 'color'),
          tobAsk: style('#tob-ask', 'color'),
          ladderBidPrice: style('#book-body .bid-price', 'color'),
          ladderExch: style('#book-body td:nth-child(2)', 'color'),
          bull: style('#stat-pressure', 'color'),
          bear: style('#stat-cum5', 'color'),
          tradeUp: style('#tas-body tr td:nth-child(2)', 'color'),
        };
      });
      assert.deepEqual(await looks(), {
        body: 'rgb(14, 14, 14)',
        toolbar: 'rgb(28, 28, 28)',
        statusDot: 'rgb(220, 50, 50)',
        luldDot: 'rgb(136, 136, 136)',
        connectBtn: 'rgb(236, 236, 236)',
        tobBid: 'rgb(0, 200, 80)',
        tobAsk: 'rgb(220, 50, 50)',
        ladderBidPrice: 'rgb(0, 0, 0)',
        ladderExch: 'rgb(85, 85, 85)',
        bull: 'rgb(0, 200, 80)',
        bear: 'rgb(220, 50, 50)',
        tradeUp: 'rgb(0, 200, 80)',
      });
      await h.emit('connection-status', { connected: true, symbol: 'A', ibkr_rows: 10, protocol: 'quic' });
      await h.emit('luld-connection-status', { connected: true });
      const on = await looks();
      assert.deepEqual([on.statusDot, on.luldDot, on.connectBtn],
        ['rgb(0, 200, 80)', 'rgb(0, 200, 80)', 'rgb(220, 50, 50)']);
    });
  });
});

describe('the eye of the key visibility button', () => {
  // A sign that no installed font draws comes out as the font's missing-glyph box, the same box
  // for every such code point: the eye must look like neither that box nor an empty button.
  test('is drawn, at the size of the field, whatever fonts are installed', async () => {
    await withPage({ viewport: { width: 760, height: 450 } }, async (h, page) => {
      await page.locator('#settings-btn').click();
      await h.settle();
      const eye = page.locator('#apikey-toggle');
      await page.mouse.move(0, 0);
      // The field's free right end, where the button sits, is the same area in every shot.
      const f = await box(page, '#settings-apikey');
      const clip = { x: f.right - 28, y: f.y + 1, width: 27, height: f.height - 2 };
      const shot = async () => page.screenshot({ clip, animations: 'disabled' });
      const drawn = await shot();
      const original = await eye.evaluate((el) => el.innerHTML);
      await eye.evaluate((el) => { el.textContent = '\u{10FFFD}'; });
      const missingGlyph = await shot();
      await eye.evaluate((el) => { el.textContent = ''; });
      const empty = await shot();
      await eye.evaluate((el, html) => { el.innerHTML = html; }, original);

      assert.notDeepEqual(drawn, missingGlyph, 'the eye is the missing-glyph box');
      assert.notDeepEqual(drawn, empty, 'the eye draws nothing');
      assert.deepEqual(await shot(), drawn);

      const field = await box(page, '#settings-apikey');
      const button = await box(page, '#apikey-toggle');
      assert.equal(field.height, (await box(page, '#settings-remote')).height);
      assert.ok(button.y >= field.y && button.bottom <= field.bottom, JSON.stringify({ field, button }));
      assert.ok(Math.abs(field.right - 4 - button.right) <= 0.5, JSON.stringify({ field, button }));
      assert.ok(button.height >= 12 && button.height <= 16, `eye ${button.height} px high`);
    });
  });
});

describe('rendering cost of a refresh', () => {
  // The deepest ladder the page shows: 50 levels a side, three exchanges each.
  const deepest = (seq = 0, depth = 50) => {
    const ex = ['ARCA', 'EDGX', 'NSDQ'];
    const side = (base, dir) => Array.from({ length: depth }, (_, i) => level(base + dir * i / 100, ...ex.map((e, j) => [e, 1000 + i + j + seq])));
    return depthPayload({ bids: side(25, -1), asks: side(25.01, 1), best_bid: 25, best_ask: 25.01, spread: 0.01 });
  };

  test('the ladder and Time & Sales are contained, fixed-layout tables of set column widths', async () => {
    await withPage({ state: { connected: true, symbol: 'ABAT' } }, async (h, page) => {
      const looks = await page.evaluate(() => {
        const style = (el) => getComputedStyle(el);
        const table = (sel) => ({
          layout: style(document.querySelector(sel)).tableLayout,
          widths: [...document.querySelectorAll(sel + ' col')].map((c) => c.style.width || style(c).width).every((w) => /%$|px$/.test(w) && parseFloat(w) > 0),
        });
        return {
          ladder: style(document.querySelector('#book-container')).contain,
          tas: style(document.querySelector('#tas-scroll')).contain,
          book: table('#book-table'), head: table('#book-fixed-table'), trades: table('#tas-table'),
        };
      });
      assert.deepEqual(looks, {
        ladder: 'strict', tas: 'strict',
        book: { layout: 'fixed', widths: true }, head: { layout: 'fixed', widths: true }, trades: { layout: 'fixed', widths: true },
      });
    });
  });

  test('a refresh rewrites the ladder in place and lays the page out once', async () => {
    await withPage({ state: { connected: true, symbol: 'ABAT' } }, async (h, page) => {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Performance.enable');
      const layouts = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'LayoutCount').value;
      const frame = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await h.emit('depth-update', deepest(0));
      await frame();
      await page.evaluate(() => { window.__rows = [...document.getElementById('book-body').rows]; });
      // Same shape with every size changed, then a shallower book: rows stay the same elements, and
      // only the rows the shallower book no longer needs go, from the end.
      const steps = [{ p: deepest(1), kept: 150, removed: 0 }, { p: deepest(2), kept: 150, removed: 0 }, { p: deepest(3, 30), kept: 90, removed: 60 }];
      for (const [run, step] of steps.entries()) {
        const before = await layouts();
        const seen = await page.evaluate((p) => {
          const body = document.getElementById('book-body');
          const records = [];
          const observer = new MutationObserver((rs) => records.push(...rs));
          observer.observe(body, { childList: true });
          window.__fake.emit('depth-update', p);
          return new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
            observer.disconnect();
            const rows = [...body.rows];
            resolve({
              added: records.reduce((n, r) => n + r.addedNodes.length, 0),
              removed: records.reduce((n, r) => n + r.removedNodes.length, 0),
              kept: rows.filter((tr, i) => tr === window.__rows[i]).length,
              rows: rows.length,
            });
          })));
        }, step.p);
        assert.deepEqual(seen, { added: 0, removed: step.removed, kept: step.kept, rows: step.kept }, `run ${run}`);
        assert.equal(await layouts() - before, 1, `run ${run}`);
      }
    });
  });
});

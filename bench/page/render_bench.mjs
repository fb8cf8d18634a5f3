// Rendering cost of the page in headless Chromium: one "depth-update" at depth 50 with three
// exchanges per level, and one "trade-update" with Time & Sales full. Each figure covers the
// event handler and the style and layout pass it causes (forced with a layout read).
import { depthPayload, launch, level, openPage } from '../../tests/page/support/harness.mjs';

const DEPTH = 50;
const EXCHANGES = ['ARCA', 'EDGX', 'NSDQ'];
const DEPTH_RUNS = Number(process.env.PAGE_BENCH_DEPTH_RUNS || 400);
const TRADE_BATCHES = Number(process.env.PAGE_BENCH_TRADE_BATCHES || 50);
const TRADES_PER_BATCH = 200;

function payload(seq) {
  const side = (base, dir) => Array.from({ length: DEPTH }, (_, i) =>
    level(base + dir * i * 0.01, ...EXCHANGES.map((e, j) => [e, 1000 + ((seq + i * 7 + j * 13) % 900)])));
  return depthPayload({
    bids: side(25.0, -1), asks: side(25.01, 1), best_bid: 25.0, best_ask: 25.01, spread: 0.01,
    update_count: seq, pressure: 1 + (seq % 10) / 100, pressure_z: (seq % 7) - 3, cum100: seq % 13 - 6,
    cum20: seq % 5 - 2, cum5: seq % 3 - 1, upticks: seq % 9, downticks: seq % 4, total_volume: 1e6 + seq, vwap: 25.003,
  });
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p95: at(0.95), mean: s.reduce((a, b) => a + b, 0) / s.length };
};

const browser = await launch();
try {
  const h = await openPage(browser.context);
  const payloads = Array.from({ length: 8 }, (_, i) => payload(i + 1));

  const depthTimes = await h.page.evaluate(({ payloads, runs }) => {
    const fake = window.__fake;
    const times = [];
    for (let i = 0; i < runs + 50; i++) {
      const t0 = performance.now();
      fake.emit('depth-update', payloads[i % payloads.length]);
      void document.body.offsetHeight;
      const dt = performance.now() - t0;
      if (i >= 50) times.push(dt);
    }
    return times;
  }, { payloads, runs: DEPTH_RUNS });
  const rows = await h.page.locator('#book-body tr').count();

  // Fill Time & Sales first, so that every measured print also removes the oldest row.
  const tradeTimes = await h.page.evaluate(({ batches, perBatch }) => {
    const fake = window.__fake;
    let n = 0;
    const print = () => {
      n++;
      fake.emit('trade-update', { time: '09:30:' + String(n % 60).padStart(2, '0'), price: 25 + (n % 5) / 100, size: n % 500, exchange: 'ARCA' });
      void document.body.offsetHeight;
    };
    for (let i = 0; i < 250; i++) print();
    const perTrade = [];
    for (let b = 0; b < batches; b++) {
      const t0 = performance.now();
      for (let i = 0; i < perBatch; i++) print();
      perTrade.push((performance.now() - t0) / perBatch);
    }
    return perTrade;
  }, { batches: TRADE_BATCHES, perBatch: TRADES_PER_BATCH });
  const tasRows = await h.page.locator('#tas-body tr').count();
  await h.close();

  const d = stats(depthTimes);
  const t = stats(tradeTimes);
  const fmt = (x) => x.toFixed(3);
  console.log(`depth-update, depth ${DEPTH} x ${EXCHANGES.length} exchanges (${rows} rows), ${DEPTH_RUNS} runs:`);
  console.log(`  median ${fmt(d.median)} ms, p95 ${fmt(d.p95)} ms, mean ${fmt(d.mean)} ms (target <= 2 ms)`);
  console.log(`trade-update with ${tasRows} rows kept, ${TRADE_BATCHES} batches of ${TRADES_PER_BATCH}:`);
  console.log(`  median ${fmt(t.median)} ms, p95 ${fmt(t.p95)} ms, mean ${fmt(t.mean)} ms per print (target <= 0.2 ms)`);
} finally {
  await browser.close();
}

// Rendering cost of the page in headless Chromium: one "depth-update" at depth 50 with three
// exchanges per level, and one "trade-update" with Time & Sales full. Two figures for each: the
// page script alone (the event handler, DOM built and put in), and the script plus the style and
// layout pass the browser then runs (forced here with a layout read after every event).
import { depthPayload, launch, level, openPage } from '../../tests/page/support/harness.mjs';

const DEPTH = 50;
const EXCHANGES = ['ARCA', 'EDGX', 'NSDQ'];
const DEPTH_RUNS = Number(process.env.PAGE_BENCH_DEPTH_RUNS || 400);
const TRADE_BATCHES = Number(process.env.PAGE_BENCH_TRADE_BATCHES || 50);
const TRADES_PER_BATCH = 200;

// A steady book: only the sizes change. A moving book: every update the prices move by a tick and
// the levels hold one to three exchanges, so every price, size and colour band changes place.
function payload(seq, moving) {
  const shift = moving ? (seq % 8) * 0.01 : 0;
  const exchanges = (i) => (moving ? EXCHANGES.slice(0, 1 + ((seq + i) % 3)) : EXCHANGES);
  const side = (base, dir) => Array.from({ length: DEPTH }, (_, i) =>
    level(base + dir * i * 0.01, ...exchanges(i).map((e, j) => [e, 1000 + ((seq + i * 7 + j * 13) % 900)])));
  const bid = 25.0 + shift;
  return depthPayload({
    bids: side(bid, -1), asks: side(bid + 0.01, 1), best_bid: bid, best_ask: bid + 0.01, spread: 0.01,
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
  const depthRun = (moving) => h.page.evaluate(({ payloads, runs }) => {
    const fake = window.__fake;
    const script = [];
    const total = [];
    for (let i = 0; i < runs + 50; i++) {
      const t0 = performance.now();
      fake.emit('depth-update', payloads[i % payloads.length]);
      const t1 = performance.now();
      void document.body.offsetHeight;
      const t2 = performance.now();
      if (i >= 50) {
        script.push(t1 - t0);
        total.push(t2 - t0);
      }
    }
    return { script, total, rows: document.querySelectorAll('#book-body tr').length };
  }, { payloads: Array.from({ length: 8 }, (_, i) => payload(i + 1, moving)), runs: DEPTH_RUNS });
  const depthTimes = await depthRun(false);
  const movingTimes = await depthRun(true);

  // Fill Time & Sales first, so that every measured print also removes the oldest row.
  const tradeTimes = await h.page.evaluate(({ batches, perBatch }) => {
    const fake = window.__fake;
    let n = 0;
    const emit = () => {
      n++;
      fake.emit('trade-update', { time: '09:30:' + String(n % 60).padStart(2, '0'), price: 25 + (n % 5) / 100, size: n % 500, exchange: 'ARCA' });
    };
    for (let i = 0; i < 250; i++) emit();
    void document.body.offsetHeight;
    // A print takes less than the timer's resolution: time batches and divide.
    const script = [];
    const total = [];
    for (let b = 0; b < batches; b++) {
      let t0 = performance.now();
      for (let i = 0; i < perBatch; i++) emit();
      script.push((performance.now() - t0) / perBatch);
      void document.body.offsetHeight;
      t0 = performance.now();
      for (let i = 0; i < perBatch; i++) {
        emit();
        void document.body.offsetHeight;
      }
      total.push((performance.now() - t0) / perBatch);
    }
    return { script, total };
  }, { batches: TRADE_BATCHES, perBatch: TRADES_PER_BATCH });
  const tasRows = await h.page.locator('#tas-body tr').count();
  await h.close();

  const fmt = (x) => x.toFixed(3);
  const line = (label, xs) => {
    const st = stats(xs);
    console.log(`  ${label.padEnd(26)} median ${fmt(st.median)} ms, p95 ${fmt(st.p95)} ms, mean ${fmt(st.mean)} ms`);
  };
  console.log(`depth-update, depth ${DEPTH} x ${EXCHANGES.length} exchanges (${depthTimes.rows} rows), ${DEPTH_RUNS} runs (target <= 2 ms):`);
  line('script', depthTimes.script);
  line('script + style + layout', depthTimes.total);
  console.log(`depth-update, depth ${DEPTH} x 1-${EXCHANGES.length} exchanges, every price moving (${movingTimes.rows} rows now), ${DEPTH_RUNS} runs:`);
  line('script', movingTimes.script);
  line('script + style + layout', movingTimes.total);
  console.log(`trade-update, ${tasRows} rows kept, ${TRADE_BATCHES} batches of ${TRADES_PER_BATCH} (target <= 0.2 ms per print):`);
  line('script', tradeTimes.script);
  line('script + style + layout', tradeTimes.total);
} finally {
  await browser.close();
}

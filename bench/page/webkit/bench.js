'use strict';

// Loaded after the page script in the benchmark's copy of the page, inside the real window:
// sends the page the same events as the Chromium benchmark (render_bench.mjs) through the shell's
// own event entry, times each one with the page's clock, and hands the figures to the native side.
(function () {
  const DEPTH = 50;
  const EXCHANGES = ['ARCA', 'EDGX', 'NSDQ'];
  const WARMUP = 50;
  const TRADES_PER_BATCH = 200;
  const emit = (name, payload) => window.__quillonBridge.emit(name, payload);

  function level(price, exchanges) {
    return { price, total_size: exchanges.reduce((s, e) => s + e[1], 0), exchanges };
  }

  // A steady book: only the sizes change. A moving book: every update the prices move by a tick
  // and the levels hold one to three exchanges, so every price, size and colour band changes
  // place, as when the market runs.
  function payload(seq, moving) {
    const shift = moving ? (seq % 8) * 0.01 : 0;
    const exchanges = (i) => (moving ? EXCHANGES.slice(0, 1 + ((seq + i) % 3)) : EXCHANGES);
    const side = (base, dir) => Array.from({ length: DEPTH }, (_, i) =>
      level(base + dir * i * 0.01, exchanges(i).map((e, j) => [e, 1000 + ((seq + i * 7 + j * 13) % 900)])));
    const bid = 25.0 + shift;
    return {
      bids: side(bid, -1), asks: side(bid + 0.01, 1), spread: 0.01, best_bid: bid, best_ask: bid + 0.01,
      update_count: seq, pressure: 1 + (seq % 10) / 100, pressure_z: (seq % 7) - 3, cum100: seq % 13 - 6,
      cum20: seq % 5 - 2, cum5: seq % 3 - 1, upticks: seq % 9, downticks: seq % 4, total_volume: 1e6 + seq,
      vwap: 25.003,
    };
  }

  // WebKit's clock counts whole milliseconds: each figure is the mean of a batch of updates.
  const DEPTH_PER_BATCH = 10;

  function depthTimes(runs, moving) {
    const payloads = Array.from({ length: 8 }, (_, i) => payload(i + 1, moving));
    let n = 0;
    const one = () => emit('depth-update', payloads[n++ % payloads.length]);
    for (let i = 0; i < WARMUP; i++) {
      one();
      void document.body.offsetHeight;
    }
    const script = [];
    const total = [];
    for (let b = 0; b < Math.max(1, Math.round(runs / DEPTH_PER_BATCH)); b++) {
      // Script alone: the layout each update leaves behind is skipped by the next one, and the
      // last one's is done outside the timing.
      let t0 = performance.now();
      for (let i = 0; i < DEPTH_PER_BATCH; i++) one();
      script.push((performance.now() - t0) / DEPTH_PER_BATCH);
      void document.body.offsetHeight;
      t0 = performance.now();
      for (let i = 0; i < DEPTH_PER_BATCH; i++) {
        one();
        void document.body.offsetHeight;
      }
      total.push((performance.now() - t0) / DEPTH_PER_BATCH);
    }
    return { script, total, rows: document.querySelectorAll('#book-body tr').length };
  }

  function tradeTimes(batches) {
    let n = 0;
    const one = () => {
      n++;
      emit('trade-update', { time: '09:30:' + String(n % 60).padStart(2, '0'), price: 25 + (n % 5) / 100, size: n % 500, exchange: 'ARCA' });
    };
    for (let i = 0; i < 250; i++) one();
    void document.body.offsetHeight;
    // A print takes less than the clock's resolution: time batches and divide.
    const script = [];
    const total = [];
    for (let b = 0; b < batches; b++) {
      let t0 = performance.now();
      for (let i = 0; i < TRADES_PER_BATCH; i++) one();
      script.push((performance.now() - t0) / TRADES_PER_BATCH);
      void document.body.offsetHeight;
      t0 = performance.now();
      for (let i = 0; i < TRADES_PER_BATCH; i++) {
        one();
        void document.body.offsetHeight;
      }
      total.push((performance.now() - t0) / TRADES_PER_BATCH);
    }
    return { script, total, rows: document.querySelectorAll('#tas-body tr').length };
  }

  // The native side starts the run once the page has loaded and answered its start-up requests.
  const listening = window.bridge.listen('bench-start', (e) => {
    const depth = depthTimes(e.payload.depth_runs, false);
    const moving = depthTimes(e.payload.depth_runs, true);
    const trades = tradeTimes(e.payload.trade_batches);
    window.bridge.invoke('bench_result', {
      depth, moving, trades, width: window.innerWidth, height: window.innerHeight, agent: navigator.userAgent,
    });
  });
  window.addEventListener('load', () => { listening.then(() => window.bridge.invoke('bench_ready')); });
})();

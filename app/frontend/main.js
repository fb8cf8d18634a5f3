'use strict';

// The native side owns every piece of data; this script only keeps what it needs to redraw
// (the last levels, for depth changes) and turns events into DOM. Everything that comes from
// the feed is written as text, never parsed as markup.
(function () {
  const bridge = window.bridge;

  const MAX_TAS_ROWS = 200;
  const NUM_PRICE_COLORS = 6;
  const DEPTH_DEBOUNCE_MS = 300;

  let connected = false;
  let lastTradePrice = null;
  let lastBids = [];
  let lastAsks = [];
  let depthDebounceTimer = null;
  // From a connect until the new session announces itself, every event comes from the session
  // being replaced: it keeps forwarding until the native side has stopped it, and its last events
  // may still be queued for the page. The native side announces the new session only after the
  // old one has stopped, so everything before that announcement is old, and none of it is drawn;
  // what the old session drew stays until the announcement, which empties it (the new session
  // may have nothing to send for a while, or ever). A session that ended or was stopped announces
  // "not connected" too, possibly with events of its own still behind that, so only a running
  // session ends the wait.
  let awaitingSession = false;
  // Connects asked for and not yet answered: with two in flight the first one's session is
  // replaced by the second's, so only the last announcement ends the wait. Each connect is
  // answered after its own announcement.
  let connectsPending = 0;

  const $ = (id) => document.getElementById(id);

  const symbolInput = $('symbol-input');
  const connectBtn = $('connect-btn');
  const statusDot = $('status-dot');
  const statusText = $('status-text');
  const depthSlider = $('depth-slider');
  const depthValue = $('depth-value');
  const statsCheckbox = $('stats-checkbox');
  const aotCheckbox = $('aot-checkbox');
  const luldCheckbox = $('luld-checkbox');
  const luldDot = $('luld-dot');
  const settingsBtn = $('settings-btn');

  const settingsOverlay = $('settings-overlay');
  const settingsRemote = $('settings-remote');
  const settingsApikey = $('settings-apikey');
  const apikeyToggle = $('apikey-toggle');
  const settingsProtocol = $('settings-protocol');
  const settingsQuicUrl = $('settings-quic-url');
  const tunnelFields = $('tunnel-fields');
  const settingsTunnelQuicUrl = $('settings-tunnel-quic-url');
  const settingsTunnelHost = $('settings-tunnel-host');
  const settingsSave = $('settings-save');
  const settingsCancel = $('settings-cancel');

  const depthStatusBar = $('depth-status-bar');
  const companyInfo = $('company-info');
  const statsBar = $('stats-bar');
  const volumeBar = $('volume-bar');
  const statPressure = $('stat-pressure');
  const statZscore = $('stat-zscore');
  const statCum100 = $('stat-cum100');
  const statCum20 = $('stat-cum20');
  const statCum5 = $('stat-cum5');
  const statTicks = $('stat-ticks');
  const statVol = $('stat-vol');
  const statVwap = $('stat-vwap');
  const tobBid = $('tob-bid');
  const tobSpread = $('tob-spread');
  const tobAsk = $('tob-ask');
  const luldBar = $('luld-bar');
  const luldUp = $('luld-up');
  const luldDown = $('luld-down');
  const bookBody = $('book-body');
  const tasBody = $('tas-body');
  const spreadDisplay = $('spread-display');
  const updateCount = $('update-count');

  // ---- formats ----

  function fmtPrice(p) {
    return p >= 1 ? p.toFixed(2) : p.toFixed(4);
  }

  // The native side writes a price that is not finite as null: that one value is shown as
  // `missing`, and the rest of the event is still drawn.
  function isPrice(p) {
    return typeof p === 'number' && Number.isFinite(p);
  }

  function priceText(p, missing) {
    return isPrice(p) ? fmtPrice(p) : missing;
  }

  function fmtVolume(v) {
    if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
    if (v >= 1000) return (v / 1000).toFixed(0) + 'K';
    return v.toFixed(0);
  }

  function fmtSigned(v, decimals) {
    return (v >= 0 ? '+' : '') + v.toFixed(decimals);
  }

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  // Commands whose outcome the page does not act on.
  function fire(name, args) {
    let pending;
    try {
      pending = args === undefined ? bridge.invoke(name) : bridge.invoke(name, args);
    } catch (e) {
      return;
    }
    if (pending && typeof pending.catch === 'function') pending.catch(() => {});
  }

  // Changes the text of an element that holds only text without replacing its text node (a new
  // node is laid out from nothing; a changed one only measures its new text), and leaves an
  // unchanged text alone.
  function setText(el, text) {
    const node = el.firstChild;
    if (node && node.nodeType === Node.TEXT_NODE && node.nextSibling === null) {
      if (node.data !== text) node.data = text;
    } else {
      el.textContent = text;
    }
  }

  // A cell as td() would have made it: an empty text leaves no text node behind.
  function cellText(cell, text) {
    if (text === '') {
      if (cell.firstChild) cell.textContent = '';
    } else {
      setText(cell, text);
    }
  }

  function td(row, text, cls) {
    const cell = document.createElement('td');
    cell.textContent = text;
    if (cls) cell.className = cls;
    row.appendChild(cell);
  }

  // ---- ladder ----

  function exchangeName(entry) {
    return entry[0] ? String(entry[0]) : 'L1';
  }

  // One empty ladder row: seven cells with their classes, each holding one text node, so that a
  // cell's text is changed in place. New rows are deep copies of it.
  const LADDER_ROW = (() => {
    const tr = document.createElement('tr');
    for (const cls of ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size']) {
      const cell = document.createElement('td');
      if (cls) cell.className = cls;
      cell.appendChild(document.createTextNode(''));
      tr.appendChild(cell);
    }
    tr.cells[3].firstChild.data = '\u2502';
    return tr;
  })();

  function setCell(cell, text) {
    const node = cell.firstChild;
    if (node.data !== text) node.data = text;
  }

  // The rows already in the ladder are kept and only their changed texts and bands are written:
  // most of a refresh then lays out only the cells whose numbers moved. Rows are added or removed
  // at the end only when the number of rows changes. Nothing is read back while writing, so the
  // page lays out once, after the whole refresh.
  function renderBook(bids, asks) {
    const rows = bookBody.rows;
    const had = rows.length;
    let added = null;
    let n = 0;
    const count = Math.max(bids.length, asks.length);
    for (let i = 0; i < count; i++) {
      const bid = bids[i] || null;
      const ask = asks[i] || null;
      const bidEx = bid && Array.isArray(bid.exchanges) ? bid.exchanges : [];
      const askEx = ask && Array.isArray(ask.exchanges) ? ask.exchanges : [];
      const sub = Math.max(bidEx.length, askEx.length, 1);
      const rowClass = 'price-color-' + (i % NUM_PRICE_COLORS);
      for (let s = 0; s < sub; s++, n++) {
        const b = bidEx[s];
        const a = askEx[s];
        let tr;
        if (n < had) {
          tr = rows[n];
        } else {
          tr = LADDER_ROW.cloneNode(true);
          (added ||= document.createDocumentFragment()).appendChild(tr);
        }
        if (tr.className !== rowClass) tr.className = rowClass;
        const c = tr.cells;
        setCell(c[0], b ? String(b[1]) : '');
        setCell(c[1], b ? exchangeName(b) : '');
        setCell(c[2], bid && s === 0 ? priceText(bid.price, '') : '');
        setCell(c[4], ask && s === 0 ? priceText(ask.price, '') : '');
        setCell(c[5], a ? exchangeName(a) : '');
        setCell(c[6], a ? String(a[1]) : '');
      }
    }
    if (added) bookBody.appendChild(added);
    for (let r = had; r > n; r--) bookBody.deleteRow(-1);
  }

  function renderKeptLevels(depth) {
    renderBook(lastBids.slice(0, depth), lastAsks.slice(0, depth));
  }

  // ---- statistics ----

  function setStat(el, text, cls) {
    setText(el, text);
    const className = cls ? 'stat-value ' + cls : 'stat-value';
    if (el.className !== className) el.className = className;
  }

  function bullBear(v, bull, bear) {
    if (v > bull) return 'stat-bull';
    if (v < bear) return 'stat-bear';
    return null;
  }

  function updateStats(p) {
    setStat(statPressure, p.pressure.toFixed(2), bullBear(p.pressure, 1.05, 0.95));
    if (p.pressure_z == null) {
      setStat(statZscore, '--', null);
    } else {
      setStat(statZscore, fmtSigned(p.pressure_z, 2), bullBear(p.pressure_z, 1, -1));
    }
    setStat(statCum100, fmtSigned(p.cum100, 1), bullBear(p.cum100, 0.5, -0.5));
    setStat(statCum20, fmtSigned(p.cum20, 1), bullBear(p.cum20, 0.5, -0.5));
    setStat(statCum5, fmtSigned(p.cum5, 1), bullBear(p.cum5, 0.5, -0.5));

    const up = p.upticks;
    const down = p.downticks;
    let ticksClass = null;
    if (up > down + 2) ticksClass = 'stat-bull';
    else if (down > up + 2) ticksClass = 'stat-bear';
    setStat(statTicks, '\u2191' + up + ' \u2193' + down, ticksClass);

    // Zero means "no value yet" on the native side: keep what is shown.
    if (p.total_volume > 0) setStat(statVol, fmtVolume(p.total_volume), null);
    if (p.vwap > 0) setStat(statVwap, fmtPrice(p.vwap), null);
  }

  function resetStats() {
    for (const el of [statPressure, statZscore, statCum100, statCum20, statCum5, statTicks, statVol, statVwap]) {
      setStat(el, '--', null);
    }
  }

  function setStatsBarsVisible(visible) {
    const display = visible ? 'flex' : 'none';
    statsBar.style.display = display;
    volumeBar.style.display = display;
  }

  // ---- events ----

  function onDepthUpdate(p) {
    if (awaitingSession) return;
    lastBids = Array.isArray(p.bids) ? p.bids : [];
    lastAsks = Array.isArray(p.asks) ? p.asks : [];
    renderBook(lastBids, lastAsks);

    setText(tobBid, priceText(p.best_bid, '--'));
    setText(tobAsk, priceText(p.best_ask, '--'));
    setText(tobSpread, isPrice(p.spread) ? p.spread.toFixed(4) : '--');

    setText(updateCount, 'Updates: ' + p.update_count);
    setText(spreadDisplay, isPrice(p.spread) ? 'Spread: $' + fmtPrice(p.spread) : 'Spread: --');

    updateStats(p);
  }

  function protocolLabel(protocol) {
    if (protocol === 'quic') return 'QUIC';
    if (protocol === 'quic-tunnel') return 'Tunnel';
    return 'WebSocket';
  }

  // Back to what the page shows before any session: nothing the new session has not sent itself.
  function clearSessionView() {
    lastBids = [];
    lastAsks = [];
    renderBook(lastBids, lastAsks);
    setText(tobBid, '--');
    setText(tobAsk, '--');
    setText(tobSpread, '--');
    setText(updateCount, 'Updates: 0');
    setText(spreadDisplay, 'Spread: --');
    resetStats();
    companyInfo.textContent = '';
    hideLuldBar();
    showDepthStatus('');
  }

  function onConnectionStatus(p) {
    connected = p.connected === true;
    if (connected && awaitingSession && connectsPending <= 1) {
      awaitingSession = false;
      clearSessionView();
    }
    statusDot.className = connected ? 'connected' : 'disconnected';
    statusText.textContent = connected ? protocolLabel(p.protocol) : 'Disconnected';
    connectBtn.textContent = connected ? 'Disconnect' : 'Connect';
    connectBtn.classList.toggle('connected', connected);
    connectBtn.disabled = false;
  }

  function companyText(info) {
    const name = info.long_name == null ? '' : String(info.long_name);
    const industry = info.industry == null ? '' : String(info.industry);
    const category = info.category == null ? '' : String(info.category);
    if (industry === '' && category === '') return name;
    return name + ' | ' + industry + ' / ' + category;
  }

  function renderTrade(t) {
    if (awaitingSession) return;
    const price = isPrice(t.price) ? t.price : null;
    let cls = 'tas-flat';
    if (price !== null && lastTradePrice !== null && price !== lastTradePrice) {
      cls = price > lastTradePrice ? 'tas-up' : 'tas-down';
    }
    // A print without a price says nothing about the direction of the next one.
    if (price !== null) lastTradePrice = price;

    const time = t.time == null ? '' : String(t.time);
    const exchange = t.exchange == null ? '' : String(t.exchange);
    let tr;
    if (tasBody.rows.length >= MAX_TAS_ROWS) {
      // The oldest row would go at once: it becomes the newest instead, so that a busy tape
      // leaves no rows behind for the collector.
      tr = tasBody.rows[tasBody.rows.length - 1];
      tr.className = cls;
      const cells = tr.cells;
      cellText(cells[0], time);
      cellText(cells[1], priceText(price, ''));
      cells[1].className = cls;
      cellText(cells[2], String(t.size));
      cells[2].className = cls;
      cellText(cells[3], exchange);
    } else {
      tr = document.createElement('tr');
      tr.className = cls;
      td(tr, time);
      td(tr, priceText(price, ''), cls);
      td(tr, String(t.size), cls);
      td(tr, exchange);
    }

    tasBody.insertBefore(tr, tasBody.firstChild);
    while (tasBody.rows.length > MAX_TAS_ROWS) {
      tasBody.deleteRow(-1);
    }
  }

  function hideLuldBar() {
    luldBar.style.display = 'none';
    luldUp.textContent = '--';
    luldDown.textContent = '--';
  }

  function onLuldConnectionStatus(p) {
    const on = p.connected === true;
    luldDot.className = on ? 'luld-dot connected' : 'luld-dot disconnected';
    if (!on) hideLuldBar();
  }

  function onLuldUpdate(p) {
    if (awaitingSession) return;
    luldUp.textContent = priceText(p.limit_up, '--');
    luldDown.textContent = priceText(p.limit_down, '--');
    luldBar.style.display = 'flex';
  }

  function onDepthStatus(text) {
    if (awaitingSession) return;
    showDepthStatus(text);
  }

  function showDepthStatus(text) {
    const value = text == null ? '' : String(text);
    if (value !== '') {
      depthStatusBar.textContent = value;
      depthStatusBar.classList.remove('hidden');
    } else {
      depthStatusBar.classList.add('hidden');
      depthStatusBar.textContent = '';
    }
  }

  // ---- connect / disconnect ----

  async function connectAction() {
    const symbol = symbolInput.value.trim().toUpperCase();
    if (symbol === '') return;

    symbolInput.value = symbol;
    statusText.textContent = 'Connecting\u2026';
    connectBtn.disabled = true;

    lastTradePrice = null;
    tasBody.replaceChildren();
    resetStats();
    awaitingSession = true;
    connectsPending++;

    try {
      await bridge.invoke('connect', { symbol: symbol, depth: parseInt(depthSlider.value, 10) });
    } catch (e) {
      statusText.textContent = 'Error: ' + errorText(e);
      connectBtn.disabled = false;
    } finally {
      // A failed connect announces nothing; once every connect is answered, any session the
      // page asked for has announced itself.
      if (--connectsPending === 0) awaitingSession = false;
    }
  }

  async function disconnectAction() {
    connectBtn.disabled = true;
    try {
      await bridge.invoke('disconnect');
    } catch (e) {
      statusText.textContent = 'Error: ' + errorText(e);
    }
    connectBtn.disabled = false;
  }

  // ---- depth ----

  // Dragging fires many changes; the native side hears only the one the slider rests on.
  function scheduleSetDepth(depth) {
    if (depthDebounceTimer !== null) clearTimeout(depthDebounceTimer);
    depthDebounceTimer = setTimeout(() => {
      depthDebounceTimer = null;
      fire('set_depth', { depth: depth });
    }, DEPTH_DEBOUNCE_MS);
  }

  function onDepthSlider() {
    const depth = parseInt(depthSlider.value, 10);
    depthValue.textContent = String(depth);
    renderKeptLevels(depth);
    scheduleSetDepth(depth);
  }

  function adjustDepth(step) {
    const current = parseInt(depthSlider.value, 10);
    const min = parseInt(depthSlider.min, 10);
    const max = parseInt(depthSlider.max, 10);
    const next = Math.min(max, Math.max(min, current + step));
    if (next === current) return;
    depthSlider.value = String(next);
    depthValue.textContent = String(next);
    renderKeptLevels(next);
    scheduleSetDepth(next);
  }

  // ---- settings dialog ----

  function isSettingsOpen() {
    return !settingsOverlay.classList.contains('hidden');
  }

  function showTunnelFields(protocol) {
    tunnelFields.style.display = protocol === 'quic-tunnel' ? 'block' : 'none';
  }

  function textOrEmpty(v) {
    return v == null ? '' : String(v);
  }

  async function openSettings() {
    try {
      const s = await bridge.invoke('get_settings');
      settingsRemote.value = textOrEmpty(s.remote);
      settingsApikey.value = textOrEmpty(s.api_key);
      settingsProtocol.value = s.protocol ? String(s.protocol) : 'quic';
      settingsQuicUrl.value = textOrEmpty(s.quic_url);
      settingsTunnelQuicUrl.value = textOrEmpty(s.tunnel_quic_url);
      settingsTunnelHost.value = textOrEmpty(s.tunnel_ibkr_host);
      showTunnelFields(s.protocol);
    } catch (e) {
      console.error('get_settings failed:', e);
    }
    settingsOverlay.classList.remove('hidden');
    settingsApikey.focus();
  }

  function closeSettings() {
    settingsOverlay.classList.add('hidden');
  }

  async function saveSettings() {
    settingsSave.disabled = true;
    try {
      await bridge.invoke('save_settings', {
        remote: settingsRemote.value.trim(),
        apiKey: settingsApikey.value,
        protocol: settingsProtocol.value.trim(),
        quicUrl: settingsQuicUrl.value.trim(),
        tunnelQuicUrl: settingsTunnelQuicUrl.value.trim(),
        tunnelIbkrHost: settingsTunnelHost.value.trim(),
      });
      closeSettings();
    } catch (e) {
      window.alert('Failed to save settings: ' + errorText(e));
    } finally {
      settingsSave.disabled = false;
    }
  }

  function toggleApiKeyVisibility() {
    if (settingsApikey.type === 'password') {
      settingsApikey.type = 'text';
      apikeyToggle.title = 'Hide key';
    } else {
      settingsApikey.type = 'password';
      apikeyToggle.title = 'Show key';
    }
  }

  // ---- keyboard ----

  // Where keys are ordinary typing: the symbol field and the dialog's entry fields.
  function isEntryField(el) {
    if (!el) return false;
    if (el === symbolInput) return true;
    if (!settingsOverlay.contains(el)) return false;
    if (el.tagName === 'SELECT') return true;
    return el.tagName === 'INPUT' && (el.type === 'text' || el.type === 'password');
  }

  function onSymbolKey(e) {
    if (e.ctrlKey && e.key === 'w') {
      e.preventDefault();
      fire('close_window');
      return;
    }
    if (e.key === 'Enter') connectAction();
  }

  function onDocumentKey(e) {
    if (e.ctrlKey && e.key === ',') {
      e.preventDefault();
      openSettings();
      return;
    }
    if (e.key === 'Escape') {
      if (isSettingsOpen()) closeSettings();
      else openSettings();
      return;
    }
    if (isEntryField(document.activeElement)) return;
    if (e.key === '+' || e.key === '=') {
      adjustDepth(1);
    } else if (e.key === '-') {
      adjustDepth(-1);
    } else if (e.ctrlKey && e.key === 'w') {
      e.preventDefault();
      fire('close_window');
    }
  }

  // ---- wiring ----

  connectBtn.addEventListener('click', () => {
    if (connected) disconnectAction();
    else connectAction();
  });
  symbolInput.addEventListener('keydown', onSymbolKey);
  document.addEventListener('keydown', onDocumentKey);

  depthSlider.addEventListener('input', onDepthSlider);

  statsCheckbox.addEventListener('change', () => {
    setStatsBarsVisible(statsCheckbox.checked);
    fire('set_stats_visible', { visible: statsCheckbox.checked });
  });
  aotCheckbox.addEventListener('change', () => {
    fire('set_always_on_top', { enabled: aotCheckbox.checked });
  });
  luldCheckbox.addEventListener('change', () => {
    fire('set_luld_enabled', { enabled: luldCheckbox.checked });
    if (!luldCheckbox.checked) hideLuldBar();
  });

  settingsBtn.addEventListener('click', openSettings);
  settingsCancel.addEventListener('click', closeSettings);
  settingsSave.addEventListener('click', saveSettings);
  apikeyToggle.addEventListener('click', toggleApiKeyVisibility);
  settingsProtocol.addEventListener('change', () => showTunnelFields(settingsProtocol.value));
  settingsOverlay.addEventListener('click', (e) => {
    if (e.target === settingsOverlay) closeSettings();
  });

  bridge.listen('depth-update', (e) => onDepthUpdate(e.payload));
  bridge.listen('connection-status', (e) => onConnectionStatus(e.payload));
  bridge.listen('company-info', (e) => {
    if (!awaitingSession) companyInfo.textContent = companyText(e.payload);
  });
  bridge.listen('trade-update', (e) => renderTrade(e.payload));
  bridge.listen('luld-connection-status', (e) => onLuldConnectionStatus(e.payload));
  bridge.listen('luld-update', (e) => onLuldUpdate(e.payload));
  bridge.listen('depth-status', (e) => onDepthStatus(e.payload));

  // ---- start-up ----

  async function init() {
    try {
      const st = await bridge.invoke('get_state');
      if (st.symbol != null) symbolInput.value = String(st.symbol);
      // The slider clamps to its own range; the label shows what the native side holds.
      depthSlider.value = String(st.depth);
      depthValue.textContent = String(st.depth);
      if (st.connected === true) {
        connected = true;
        statusDot.className = 'connected';
        statusText.textContent = st.symbol ? String(st.symbol) : 'Connected';
        connectBtn.textContent = 'Disconnect';
        connectBtn.classList.add('connected');
      }
      if (st.company_info) companyInfo.textContent = companyText(st.company_info);
      statsCheckbox.checked = st.stats_visible === true;
      setStatsBarsVisible(statsCheckbox.checked);
      aotCheckbox.checked = st.always_on_top === true;
    } catch (e) {
      console.error('init failed:', e);
    }
    if (!connected) symbolInput.focus();
  }

  init();
})();

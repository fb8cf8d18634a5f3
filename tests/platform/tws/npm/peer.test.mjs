// An independent, widely used TWS API client (@stoqey/ib, a test peer only) against the fake
// gateway: what it decodes must be what the fake sent, and the fake must read its requests.
// FAKE_TWS_GATEWAY names the fake gateway program (built with the C++ tree).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { IBApi, EventName, SecType } from "@stoqey/ib";

const DEADLINE_MS = 30000;

function startGateway(args = ["--scripted"]) {
  const program = process.env.FAKE_TWS_GATEWAY;
  assert.ok(program, "FAKE_TWS_GATEWAY must name the fake gateway program");
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"] });
  const frames = [];
  const waiters = [];
  let port;
  const portKnown = new Promise((resolve, reject) => {
    child.on("error", reject);
    createInterface({ input: child.stdout }).on("line", (line) => {
      if (line.startsWith("listening ")) {
        port = Number(line.slice(10));
        resolve(port);
      } else if (line.startsWith("frame ")) {
        frames.push(line.slice(6).split("|"));
        for (const w of waiters.splice(0)) w();
      }
    });
  });
  // Resolves with the first received frame whose message id is `id`.
  const frame = (id) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no frame ${id} within the deadline`)), DEADLINE_MS);
      const look = () => {
        const f = frames.find((x) => x[0] === id);
        if (f) {
          clearTimeout(timer);
          resolve(f);
        } else {
          waiters.push(look);
        }
      };
      look();
    });
  return { child, portKnown, frame, stop: () => child.stdin.end() };
}

// Resolves with the arguments of the first `event` whose first argument is `reqId` (when given).
function once(ib, event, reqId) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${event} within the deadline`)), DEADLINE_MS);
    const handler = (...args) => {
      if (reqId !== undefined && args[0] !== reqId) return;
      clearTimeout(timer);
      ib.off(event, handler);
      resolve(args);
    };
    ib.on(event, handler);
  });
}

test("the npm client and the fake gateway understand each other", async () => {
  const gw = startGateway();
  const port = await gw.portKnown;
  const ib = new IBApi({ host: "127.0.0.1", port, clientId: 7 });
  const failures = [];
  ib.on(EventName.error, (err, code, reqId) => {
    // Session notices (id -1, 2104 and the like) are information; anything else is a failure.
    if (reqId !== -1) failures.push(`${code} ${reqId} ${err?.message ?? err}`);
  });
  try {
    const ready = once(ib, EventName.nextValidId);
    ib.connect();
    await ready;
    const start = await gw.frame("71");
    assert.equal(start[2], "7", "client id in START_API");

    const contract = { symbol: "AAPL", secType: SecType.STK, exchange: "SMART", currency: "USD" };

    // Market depth, smart depth on: both row kinds come back as the fake sent them.
    const l2 = once(ib, EventName.updateMktDepthL2, 11);
    const plain = once(ib, EventName.updateMktDepth, 11);
    ib.reqMktDepth(11, contract, 10, true);
    const depthReq = await gw.frame("10");
    assert.deepEqual([depthReq[2], depthReq[4], depthReq[5], depthReq[10], depthReq[12], depthReq[15], depthReq[16]],
                     ["11", "AAPL", "STK", "SMART", "USD", "10", "1"]);
    const [, pos, mm, op, side, price, size, smart] = await l2;
    assert.deepEqual([pos, mm, op, side, price, Number(size), smart], [0, "ARCA", 0, 1, 189.5, 300, true]);
    const [, pos2, op2, side2, price2, size2] = await plain;
    assert.deepEqual([pos2, op2, side2, price2, Number(size2)], [1, 0, 0, 189.52, 200]);

    // Tick-by-tick AllLast.
    const print = once(ib, EventName.tickByTickAllLast, 12);
    ib.reqTickByTickData(12, contract, "AllLast", 0, false);
    const tbtReq = await gw.frame("97");
    assert.deepEqual([tbtReq[1], tbtReq[3], tbtReq[14], tbtReq[15], tbtReq[16]], ["12", "AAPL", "AllLast", "0", "0"]);
    const [, kind, time, tprice, tsize, , exchange] = await print;
    assert.deepEqual([kind, Number(time), tprice, Number(tsize), exchange], [2, 1705329000, 189.51, 100, "NYSE"]);

    // Market data with generic tick 233: volume (8) and RT Volume (48).
    const volume = once(ib, EventName.tickSize, 13);
    const rtVolume = once(ib, EventName.tickString, 13);
    ib.reqMktData(13, contract, "233", false, false);
    const mdReq = await gw.frame("1");
    assert.deepEqual([mdReq[2], mdReq[3 + 1], mdReq[16], mdReq[17], mdReq[18]], ["13", "AAPL", "233", "0", "0"]);
    const [, vfield, vvalue] = await volume;
    assert.deepEqual([vfield, Number(vvalue)], [8, 138951]);
    const [, sfield, svalue] = await rtVolume;
    assert.deepEqual([sfield, svalue], [48, "189.51;100;1705329000000;138951;189.4987;true"]);

    // Contract details: one record, then the end marker.
    const details = once(ib, EventName.contractDetails, 14);
    const end = once(ib, EventName.contractDetailsEnd, 14);
    ib.reqContractDetails(14, contract);
    const cdReq = await gw.frame("9");
    assert.deepEqual([cdReq[2], cdReq[4], cdReq[5]], ["14", "AAPL", "STK"]);
    const [, record] = await details;
    assert.deepEqual([record.longName, record.industry, record.category, record.contract.conId],
                     ["APPLE INC", "Technology", "Computers", 265598]);
    await end;

    // And its cancels are read too.
    ib.cancelMktDepth(11, true);
    ib.cancelTickByTickData(12);
    ib.cancelMktData(13);
    assert.deepEqual((await gw.frame("11")).slice(2), ["11", "1"]);
    assert.deepEqual(await gw.frame("98"), ["98", "12"]);
    assert.equal((await gw.frame("2"))[2], "13");
    assert.deepEqual(failures, []);
  } finally {
    ib.disconnect();
    gw.stop();
  }
});

// The gateway's depth rows are a list per side: an insert moves the rows from its position down,
// a delete moves the rows below it up, an update or insert past the end adds the row at the end,
// and a side holds at most the rows asked for. The viewer keeps them so (its own test reads the
// same feed); this client hands over every row as decoded, and these few lines keep the list.
function applyRow(book, numRows, position, operation, side, price, size, marketMaker) {
  const rows = side === 1 ? book.bids : book.asks;
  const row = { price, size: Number(size), exchange: marketMaker ?? "" };
  if (operation === 2) {
    if (position < rows.length) rows.splice(position, 1);
  } else if (position >= rows.length) {
    if (rows.length < numRows) rows.push(row);
  } else if (operation === 0) {
    rows.splice(position, 0, row);
    if (rows.length > numRows) rows.pop();
  } else {
    rows[position] = row;
  }
}

test("the npm client reads the gateway's list moves as the viewer does", async () => {
  const gw = startGateway(["--depth-list"]);
  const port = await gw.portKnown;
  const ib = new IBApi({ host: "127.0.0.1", port, clientId: 8 });
  const failures = [];
  ib.on(EventName.error, (err, code, reqId) => {
    if (reqId !== -1) failures.push(`${code} ${reqId} ${err?.message ?? err}`);
  });
  const FEED_ROWS = 24;  // the frames of the gateway's depth_list_feed
  const book = { bids: [], asks: [] };
  let rows = 0;
  let allIn;
  const done = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${rows} of ${FEED_ROWS} depth rows within the deadline`)),
                             DEADLINE_MS);
    allIn = () => {
      if (++rows === FEED_ROWS) {
        clearTimeout(timer);
        resolve();
      }
    };
  });
  ib.on(EventName.updateMktDepth, (reqId, position, operation, side, price, size) => {
    if (reqId !== 21) return;
    applyRow(book, 10, position, operation, side, price, size, undefined);
    allIn();
  });
  ib.on(EventName.updateMktDepthL2, (reqId, position, marketMaker, operation, side, price, size) => {
    if (reqId !== 21) return;
    applyRow(book, 10, position, operation, side, price, size, marketMaker);
    allIn();
  });
  try {
    const ready = once(ib, EventName.nextValidId);
    ib.connect();
    await ready;
    ib.reqMktDepth(21, { symbol: "ABAT", secType: SecType.STK, exchange: "SMART", currency: "USD" }, 10, true);
    await done;
    // What the viewer's book holds after the same feed (its depth subscription test).
    const text = (rows) => rows.map((r) => `${r.price.toFixed(3)} ${r.exchange} ${r.size}`);
    assert.deepEqual(text(book.asks), ["12.350 NSDQ 400", "12.380 IEX 900", "12.400 NSDQ 250", "12.450  300"]);
    assert.deepEqual(text(book.bids), [
      "12.310 IEX 500", "12.300 NSDQ 100", "12.280 NSDQ 300", "12.275 BATS 333", "12.270 ARCA 400",
      "12.260 NSDQ 500", "12.250 ARCA 600", "12.240 NSDQ 700", "12.230 ARCA 800", "12.100  10",
    ]);
    assert.deepEqual(failures, []);
  } finally {
    ib.disconnect();
    gw.stop();
  }
});

// market-sim: the providers' paging rules, one price path behind every timeframe, the
// forming candle, both live streams, faults and the control API.
//
// Most cases freeze the simulator's clock at a fixed moment so that every candle is
// known in advance.

import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { MessageQueue } from './lib/queue.mjs';
import { WsClient } from './lib/ws.mjs';
import { startSim } from './lib/sim.mjs';

const T0 = 1710498600;        // 2024-03-15T10:30:00Z, a Friday
const NOW = T0 + 17;
const AUTH = { Authorization: 'Bearer test-token' };

const oandaTime = (s) => new Date(s * 1000).toISOString().replace(/\.\d{3}Z$/, '.000000000Z');
const secondsOf = (text) => Date.parse(text) / 1000;
const num = Number;
// Decimal texts as exact integers (same number of decimals on both sides).
const units = (text) => BigInt(text.replace('.', ''));

async function getJson(url, headers = {}) {
  const res = await fetch(url, { headers });
  const text = await res.text();
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    body = text;
  }
  return { status: res.status, body, text };
}

const qs = (params) => new URLSearchParams(Object.entries(params).map(([k, v]) => [k, String(v)])).toString();
const klines = (sim, params) => getJson(`${sim.binanceRest}/klines?${qs(params)}`);
const candles = (sim, instrument, params, headers = AUTH) =>
  getJson(`${sim.oandaRest}/instruments/${instrument}/candles?${qs(params)}`, headers);

// A pricing stream read line by line into a queue. node:http tells a stream that ends
// with its last chunk from one that is cut off.
function openPriceStream(sim, instruments, headers = AUTH) {
  return new Promise((resolve, reject) => {
    const req = http.get(`${sim.oandaStream}/accounts/acc-1/pricing/stream?instruments=${instruments}`, { headers },
      (res) => {
        const queue = new MessageQueue();
        let buf = '';
        res.setEncoding('utf8');
        res.on('data', (chunk) => {
          buf += chunk;
          let i;
          while ((i = buf.indexOf('\n')) >= 0) {
            const line = buf.slice(0, i);
            buf = buf.slice(i + 1);
            if (!line || res.statusCode !== 200) continue;
            try { queue.push(JSON.parse(line)); } catch { queue.push(line); }
          }
        });
        res.on('end', () => queue.close({ ended: true }));
        res.on('error', (err) => queue.close({ error: String(err) }));
        resolve({ status: res.statusCode, queue, close: () => req.destroy() });
      });
    req.on('error', (err) => reject(err));
  });
}

async function waitForStreams(sim, count) {
  for (let i = 0; i < 100; ++i) {
    const state = await sim.control('/state');
    if (state.streams.length === count) return state.streams;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`market-sim never had ${count} open streams`);
}

// Aggregates consecutive candles given as [open, high, low, close, volume] texts.
function aggregate(rows) {
  return {
    open: rows[0][0],
    high: Math.max(...rows.map((r) => num(r[1]))),
    low: Math.min(...rows.map((r) => num(r[2]))),
    close: rows[rows.length - 1][3],
    volume: rows.reduce((s, r) => s + units(r[4]), 0n),
  };
}
const klineRow = (k) => [k[1], k[2], k[3], k[4], k[5]];
const candleRow = (c) => [c.mid.o, c.mid.h, c.mid.l, c.mid.c, String(c.volume)];

describe('Binance klines', () => {
  let sim;
  before(async () => {
    sim = await startSim({ tickMs: 1000 });
    await sim.control('/clock', { now: NOW });
  });
  after(() => sim.stop());

  const M = 60;
  const cases = [
    { name: 'plain request: the latest, forming last', q: { limit: 5 }, first: T0 - 4 * M, count: 5 },
    { name: 'default limit', q: {}, first: T0 - 499 * M, count: 500 },
    { name: 'limit above 1000 is capped', q: { limit: 1500 }, first: T0 - 999 * M, count: 1000 },
    { name: 'start and end are inclusive', q: { startTime: (T0 - 600) * 1000, endTime: (T0 - 360) * 1000 },
      first: T0 - 600, count: 5 },
    { name: 'end one millisecond before an open leaves it out',
      q: { startTime: (T0 - 600) * 1000, endTime: (T0 - 360) * 1000 - 1 }, first: T0 - 600, count: 4 },
    { name: 'start one millisecond after an open skips it',
      q: { startTime: (T0 - 600) * 1000 + 1, endTime: (T0 - 360) * 1000 }, first: T0 - 540, count: 4 },
    { name: 'start only: the first `limit` from it', q: { startTime: (T0 - 600) * 1000, limit: 3 },
      first: T0 - 600, count: 3 },
    { name: 'end only: the latest `limit` up to it', q: { endTime: (T0 - 600) * 1000, limit: 3 },
      first: T0 - 720, count: 3 },
    { name: 'a range reaching now stops at the forming kline', q: { startTime: (T0 - 120) * 1000, limit: 10 },
      first: T0 - 120, count: 3 },
    { name: 'start after now gives nothing', q: { startTime: (T0 + 120) * 1000 }, count: 0 },
    { name: 'before the history gives nothing', q: { endTime: 1262304000000 }, count: 0 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { status, body } = await klines(sim, { symbol: 'BTCUSDT', interval: '1m', ...c.q });
      assert.equal(status, 200);
      assert.equal(body.length, c.count);
      body.forEach((k, i) => {
        assert.equal(k[0], (c.first + i * M) * 1000);
        assert.equal(k[6], k[0] + M * 1000 - 1, 'close time');
      });
    });
  }

  test('a kline is [open time, five decimal texts, close time, ...] with a consistent range', async () => {
    const { body } = await klines(sim, { symbol: 'ETHUSDT', interval: '1h', limit: 50 });
    for (const k of body) {
      assert.ok(k.length >= 7);
      for (const v of k.slice(1, 6)) assert.match(v, /^\d+\.\d{8}$/);
      const [o, h, l, c] = k.slice(1, 5).map(num);
      assert.ok(l <= Math.min(o, c) && h >= Math.max(o, c), JSON.stringify(k));
    }
    // consecutive klines join: each opens at the previous close
    for (let i = 1; i < body.length; ++i) assert.equal(body[i][1], body[i - 1][4]);
    // a realistic level
    assert.ok(num(body[0][1]) > 300 && num(body[0][1]) < 40000);
  });

  test('errors answer 400 with the exchange\'s code', async () => {
    const table = [
      [{ interval: '1m' }, -1102],
      [{ symbol: 'FOOUSDT', interval: '1m' }, -1121],
      [{ symbol: 'EUR_USD', interval: '1m' }, -1121],
      [{ symbol: 'BTCUSDT', interval: '2h' }, -1120],
      [{ symbol: 'BTCUSDT', interval: '1m', limit: 'abc' }, -1100],
      [{ symbol: 'BTCUSDT', interval: '1m', startTime: 2000, endTime: 1000 }, -1023],
    ];
    for (const [q, code] of table) {
      const { status, body } = await klines(sim, q);
      assert.equal(status, 400, JSON.stringify(q));
      assert.equal(body.code, code, JSON.stringify(q));
      assert.equal(typeof body.msg, 'string');
    }
  });

  test('exchangeInfo lists pairs of other quote assets and states too', async () => {
    const { status, body } = await getJson(`${sim.binanceRest}/exchangeInfo`);
    assert.equal(status, 200);
    const symbols = body.symbols;
    const btc = symbols.find((s) => s.symbol === 'BTCUSDT');
    assert.deepEqual([btc.status, btc.baseAsset, btc.quoteAsset, btc.pricePrecision], ['TRADING', 'BTC', 'USDT', 2]);
    assert.ok(symbols.some((s) => s.quoteAsset !== 'USDT' && s.status === 'TRADING'));
    assert.ok(symbols.some((s) => s.quoteAsset === 'USDT' && s.status !== 'TRADING'));
    assert.ok(symbols.some((s) => s.quoteAsset === 'USDT' && s.status === 'TRADING' && !('pricePrecision' in s)));
    for (const name of ['BTCUSDT', 'ETHUSDT', 'SOLUSDT'])
      assert.ok(symbols.some((s) => s.symbol === name && s.status === 'TRADING'), name);
  });
});

describe('OANDA candles', () => {
  let sim;
  before(async () => {
    sim = await startSim({ tickMs: 1000 });
    await sim.control('/clock', { now: NOW });
  });
  after(() => sim.stop());

  const M5 = 300;
  const cases = [
    { name: 'latest, the forming one last', q: { count: 3 }, times: [T0 - 600, T0 - 300, T0] },
    { name: 'from, includeFirst True', q: { from: oandaTime(T0 - 3000), count: 3, includeFirst: 'True' },
      times: [T0 - 3000, T0 - 2700, T0 - 2400] },
    { name: 'from, includeFirst False', q: { from: oandaTime(T0 - 3000), count: 3, includeFirst: 'False' },
      times: [T0 - 2700, T0 - 2400, T0 - 2100] },
    { name: 'from inside a candle takes the candle covering it', q: { from: oandaTime(T0 - 2990), count: 2 },
      times: [T0 - 3000, T0 - 2700] },
    { name: 'from inside a candle, includeFirst False', q: { from: oandaTime(T0 - 2990), count: 2, includeFirst: 'False' },
      times: [T0 - 2700, T0 - 2400] },
    { name: 'from as Unix seconds', q: { from: String(T0 - 3000), count: 1 }, times: [T0 - 3000] },
    { name: 'to includes a candle opening exactly at it', q: { to: oandaTime(T0 - 3000), count: 2 },
      times: [T0 - 3300, T0 - 3000] },
    { name: 'to inside a candle', q: { to: oandaTime(T0 - 2990), count: 2 }, times: [T0 - 3300, T0 - 3000] },
    { name: 'from and to: everything between', q: { from: oandaTime(T0 - 1500), to: oandaTime(T0 - 600) },
      times: [T0 - 1500, T0 - 1200, T0 - 900, T0 - 600] },
    { name: 'a page reaching now ends with the forming candle', q: { from: oandaTime(T0 - 600), count: 10 },
      times: [T0 - 600, T0 - 300, T0] },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { status, body } = await candles(sim, 'EUR_USD', { granularity: 'M5', price: 'M', ...c.q });
      assert.equal(status, 200, JSON.stringify(body));
      assert.equal(body.instrument, 'EUR_USD');
      assert.equal(body.granularity, 'M5');
      assert.deepEqual(body.candles.map((k) => secondsOf(k.time)), c.times);
      for (const k of body.candles) {
        assert.match(k.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000000000Z$/);
        assert.equal(k.complete, secondsOf(k.time) + M5 <= NOW);
        for (const v of Object.values(k.mid)) assert.match(v, /^\d\.\d{5}$/);
        assert.ok(Number.isInteger(k.volume));
      }
    });
  }

  test('default count is 500; 5000 is the most', async () => {
    assert.equal((await candles(sim, 'XAU_USD', { granularity: 'M1' })).body.candles.length, 500);
    assert.equal((await candles(sim, 'XAU_USD', { granularity: 'M1', count: 5000 })).body.candles.length, 5000);
  });

  test('bid and ask lie half a spread around mid', async () => {
    const { body } = await candles(sim, 'USD_JPY', { granularity: 'H1', count: 5, price: 'BMA' });
    for (const k of body.candles) {
      assert.deepEqual(Object.keys(k).slice(3), ['bid', 'mid', 'ask']);
      for (const f of ['o', 'h', 'l', 'c']) {
        assert.match(k.bid[f], /^\d+\.\d{3}$/);
        assert.ok(Math.abs(num(k.ask[f]) - num(k.bid[f]) - 0.014) < 1e-9);
        assert.ok(Math.abs((num(k.ask[f]) + num(k.bid[f])) / 2 - num(k.mid[f])) < 1e-9);
      }
    }
  });

  test('errors answer 400 with an errorMessage', async () => {
    const table = [
      ['EUR_USD', { granularity: 'M5', count: 5001 }],
      ['EUR_USD', { granularity: 'M5', count: 0 }],
      ['EUR_USD', { granularity: 'H2' }],
      ['EUR_USD', { count: 5 }],
      ['EUR_USD', { granularity: 'M5', price: 'X' }],
      ['EUR_USD', { granularity: 'M5', from: oandaTime(NOW + 3600) }],
      ['EUR_USD', { granularity: 'M5', to: oandaTime(NOW + 3600) }],
      ['EUR_USD', { granularity: 'M5', from: 'yesterday' }],
      ['EUR_USD', { granularity: 'M5', from: oandaTime(T0 - 3000), to: oandaTime(T0), count: 3 }],
      ['EUR_USD', { granularity: 'M5', from: oandaTime(T0 - 3000), includeFirst: 'maybe' }],
      ['EUR_USD', { granularity: 'M1', from: oandaTime(T0 - 6000 * 60), to: oandaTime(T0) }],
      ['BTCUSDT', { granularity: 'M5' }],
    ];
    for (const [instrument, q] of table) {
      const { status, body } = await candles(sim, instrument, q);
      assert.equal(status, 400, `${instrument} ${JSON.stringify(q)}`);
      assert.equal(typeof body.errorMessage, 'string');
    }
  });

  test('every OANDA route needs a bearer token', async () => {
    const urls = [
      `${sim.oandaRest}/instruments/EUR_USD/candles?granularity=M1`,
      `${sim.oandaRest}/accounts/acc-1/instruments`,
      `${sim.oandaStream}/accounts/acc-1/pricing/stream?instruments=EUR_USD`,
    ];
    for (const url of urls)
      for (const headers of [{}, { Authorization: 'Bearer ' }, { Authorization: 'Basic abc' }]) {
        const { status, body } = await getJson(url, headers);
        assert.equal(status, 401, `${url} ${JSON.stringify(headers)}`);
        assert.match(body.errorMessage, /authorization/i);
      }
  });

  test('the account instrument list', async () => {
    const { status, body } = await getJson(`${sim.oandaRest}/accounts/acc-1/instruments`, AUTH);
    assert.equal(status, 200);
    const byName = Object.fromEntries(body.instruments.map((i) => [i.name, i]));
    const expect = { EUR_USD: ['CURRENCY', -4], GBP_USD: ['CURRENCY', -4], USD_JPY: ['CURRENCY', -2],
                     XAU_USD: ['METAL', -2], SPX500_USD: ['CFD', 0] };
    for (const [name, [type, pip]] of Object.entries(expect)) {
      assert.equal(byName[name].type, type, name);
      assert.equal(byName[name].pipLocation, pip, name);
      assert.equal(typeof byName[name].displayName, 'string');
    }
    const some = await getJson(`${sim.oandaRest}/accounts/acc-1/instruments?instruments=EUR_USD,XAU_USD`, AUTH);
    assert.deepEqual(some.body.instruments.map((i) => i.name).sort(), ['EUR_USD', 'XAU_USD']);
    assert.equal((await getJson(`${sim.oandaRest}/accounts//instruments`, AUTH)).status, 400);
  });
});

describe('one price path behind every timeframe', () => {
  let sim;
  before(async () => {
    sim = await startSim({ tickMs: 1000 });
    await sim.control('/clock', { now: NOW });
  });
  after(() => sim.stop());

  const binancePairs = [
    ['1h', '5m', 12, 3600],
    ['1d', '1h', 24, 86400],
    ['1w', '1d', 7, 604800],
    ['15m', '1m', 15, 900],
  ];
  for (const [big, small, n, len] of binancePairs) {
    test(`Binance ${big} klines aggregate their ${small} klines`, async () => {
      const start = (Math.floor((T0 - 345600) / len) * len + 345600 - 3 * len) * 1000;
      const bigs = (await klines(sim, { symbol: 'SOLUSDT', interval: big, startTime: start, limit: 3 })).body;
      const smalls = (await klines(sim, { symbol: 'SOLUSDT', interval: small, startTime: start, limit: 3 * n })).body;
      assert.equal(bigs.length, 3);
      assert.equal(smalls.length, 3 * n);
      bigs.forEach((k, i) => {
        const agg = aggregate(smalls.slice(i * n, (i + 1) * n).map(klineRow));
        assert.equal(k[1], agg.open);
        assert.equal(num(k[2]), agg.high);
        assert.equal(num(k[3]), agg.low);
        assert.equal(k[4], agg.close);
        assert.equal(units(k[5]), agg.volume);
      });
    });
  }

  test('OANDA H1 candles aggregate their M5 candles', async () => {
    const from = oandaTime(T0 - 1800 - 5 * 3600);
    const h1 = (await candles(sim, 'GBP_USD', { granularity: 'H1', from, count: 4 })).body.candles;
    const m5 = (await candles(sim, 'GBP_USD', { granularity: 'M5', from, count: 48 })).body.candles;
    assert.equal(secondsOf(h1[0].time), secondsOf(m5[0].time));
    h1.forEach((k, i) => {
      const agg = aggregate(m5.slice(i * 12, (i + 1) * 12).map(candleRow));
      assert.equal(k.mid.o, agg.open);
      assert.equal(num(k.mid.h), agg.high);
      assert.equal(num(k.mid.l), agg.low);
      assert.equal(k.mid.c, agg.close);
      assert.equal(BigInt(k.volume), agg.volume);
    });
  });

  test('the forming candle is the aggregate of the path up to now', async () => {
    // H1 of 10:00 at 10:30:17: the M5 candles of 10:00 to 10:30, the last one forming
    const h1 = (await candles(sim, 'EUR_USD', { granularity: 'H1', count: 1 })).body.candles[0];
    const m5 = (await candles(sim, 'EUR_USD', { granularity: 'M5', from: oandaTime(T0 - 1800) })).body.candles;
    assert.equal(h1.complete, false);
    assert.equal(m5.length, 7);
    assert.equal(m5[6].complete, false);
    const agg = aggregate(m5.map(candleRow));
    assert.deepEqual([h1.mid.o, num(h1.mid.h), num(h1.mid.l), h1.mid.c, BigInt(h1.volume)],
                     [agg.open, agg.high, agg.low, agg.close, agg.volume]);

    const k1h = (await klines(sim, { symbol: 'BTCUSDT', interval: '1h', limit: 1 })).body[0];
    const k1m = (await klines(sim, { symbol: 'BTCUSDT', interval: '1m', startTime: (T0 - 1800) * 1000, limit: 60 })).body;
    assert.equal(k1m.length, 31);
    const kagg = aggregate(k1m.map(klineRow));
    assert.deepEqual([k1h[1], num(k1h[2]), num(k1h[3]), k1h[4], units(k1h[5])],
                     [kagg.open, kagg.high, kagg.low, kagg.close, kagg.volume]);
  });

  test('a forming candle grows into the complete one', async () => {
    const before = (await candles(sim, 'XAU_USD', { granularity: 'M1', count: 1 })).body.candles[0];
    await sim.control('/clock', { now: T0 + 65 });
    try {
      const page = (await candles(sim, 'XAU_USD', { granularity: 'M1', from: oandaTime(T0), count: 2 })).body.candles;
      const done = page[0];
      assert.equal(before.complete, false);
      assert.equal(done.complete, true);
      assert.equal(page[1].complete, false);
      assert.equal(done.time, before.time);
      assert.equal(done.mid.o, before.mid.o);
      assert.equal(page[1].mid.o, done.mid.c);
      assert.ok(num(done.mid.h) >= num(before.mid.h) && num(done.mid.l) <= num(before.mid.l));
      assert.ok(done.volume >= before.volume);
    } finally {
      await sim.control('/clock', { now: NOW });
    }
  });

  test('control times outside 1970-2100 or no number are refused, the clock unchanged', async () => {
    for (const now of [Date.now(), -5, 'inf', 'NaN', '3000-01-01T00:00:00Z']) {
      const res = await fetch(`${sim.base}/control/clock`, { method: 'POST', body: JSON.stringify({ now }) });
      assert.equal(res.status, 400, `now = ${now}`);
      assert.match((await res.json()).error, /time out of range/, `now = ${now}`);
    }
    const res = await fetch(`${sim.base}/control/tick`, { method: 'POST', body: JSON.stringify({ instrument: 'BTCUSDT', price: 1, time: 1e15 }) });
    assert.equal(res.status, 400);
    assert.equal((await sim.control('/state')).now_ms, NOW * 1000);
  });

  test('the same request gives the same answer; another seed another path', async () => {
    const q = { symbol: 'BTCUSDT', interval: '4h', endTime: (T0 - 86400) * 1000, limit: 20 };
    const a = await klines(sim, q);
    const b = await klines(sim, q);
    assert.equal(a.text, b.text);
    const other = await startSim({ seed: 2 });
    try {
      await other.control('/clock', { now: NOW });
      const c = await klines(other, q);
      assert.equal(c.body.length, 20);
      assert.notEqual(c.text, a.text);
    } finally {
      await other.stop();
    }
  });
});

describe('live streams', () => {
  let sim;
  before(async () => {
    sim = await startSim({ tickMs: 50 });
    await sim.control('/clock', { now: NOW });
  });
  after(() => sim.stop());

  test('OANDA pricing stream: PRICE lines at the forming candle\'s price, then heartbeats', async () => {
    const stream = await openPriceStream(sim, 'EUR_USD,USD_JPY');
    try {
      assert.equal(stream.status, 200);
      const seen = new Set();
      for (let i = 0; i < 4; ++i) {
        const line = await stream.queue.nextOfType('PRICE');
        seen.add(line.instrument);
        assert.equal(line.time, oandaTime(NOW));
        assert.equal(line.bids.length >= 1 && line.asks.length >= 1, true);
        const digits = line.instrument === 'USD_JPY' ? 3 : 5;
        assert.match(line.bids[0].price, new RegExp(`^\\d+\\.\\d{${digits}}$`));
        assert.match(line.asks[0].price, new RegExp(`^\\d+\\.\\d{${digits}}$`));
        const m1 = (await candles(sim, line.instrument, { granularity: 'M1', count: 1 })).body.candles[0];
        const mid = (num(line.bids[0].price) + num(line.asks[0].price)) / 2;
        assert.ok(Math.abs(mid - num(m1.mid.c)) < 1e-9, `${line.instrument} ${mid} vs ${m1.mid.c}`);
      }
      assert.deepEqual([...seen].sort(), ['EUR_USD', 'USD_JPY']);
      const hb = await stream.queue.nextOfType('HEARTBEAT', 8000);
      assert.match(hb.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$/);
    } finally {
      stream.close();
    }
    await waitForStreams(sim, 0);
  });

  test('OANDA stream refuses unknown instruments', async () => {
    for (const list of ['', 'EUR_XXX', 'EUR_USD,BTCUSDT']) {
      const stream = await openPriceStream(sim, list);
      assert.equal(stream.status, 400, list);
    }
  });

  test('Binance kline stream: the forming kline at every tick, the final one at its end', async () => {
    const ws = await WsClient.open(`${sim.binanceWs}/btcusdt@kline_1m`);
    try {
      const ev = await ws.next();
      const rest = (await klines(sim, { symbol: 'BTCUSDT', interval: '1m', limit: 1 })).body[0];
      assert.equal(ev.e, 'kline');
      assert.equal(ev.E, NOW * 1000);
      assert.equal(ev.s, 'BTCUSDT');
      assert.deepEqual([ev.k.t, ev.k.T, ev.k.s, ev.k.i, ev.k.x], [T0 * 1000, T0 * 1000 + 59999, 'BTCUSDT', '1m', false]);
      assert.deepEqual([ev.k.o, ev.k.h, ev.k.l, ev.k.c, ev.k.v], rest.slice(1, 6));

      await sim.control('/clock', { now: T0 + 61 });
      const final = await ws.nextMatching((m) => m.k.x === true);
      const next = await ws.next();
      const done = (await klines(sim, { symbol: 'BTCUSDT', interval: '1m', startTime: T0 * 1000, limit: 2 })).body;
      assert.equal(final.k.t, T0 * 1000);
      assert.deepEqual([final.k.o, final.k.h, final.k.l, final.k.c, final.k.v], done[0].slice(1, 6));
      assert.equal(next.k.t, (T0 + 60) * 1000);
      assert.equal(next.k.x, false);
      assert.deepEqual([next.k.o, next.k.c], [done[1][1], done[1][4]]);
    } finally {
      await ws.close();
      await sim.control('/clock', { now: NOW });
    }
  });

  test('Binance stream names must be lower-case symbol@kline_interval', async () => {
    for (const name of ['BTCUSDT@kline_1m', 'btcusdt@kline_2h', 'foousdt@kline_1m', 'btcusdt@trade', '']) {
      await assert.rejects(WsClient.open(`${sim.binanceWs}/${name}`), (err) => err.status === 400, name);
    }
  });
});

describe('control API', () => {
  let sim;
  before(async () => {
    sim = await startSim({ tickMs: 50 });
  });
  after(() => sim.stop());

  const okM1 = () => candles(sim, 'EUR_USD', { granularity: 'M1', count: 2 });
  const routes = [
    ['oanda_candles', okM1, 'errorMessage'],
    ['oanda_instruments', () => getJson(`${sim.oandaRest}/accounts/acc-1/instruments`, AUTH), 'errorMessage'],
    ['binance_klines', () => klines(sim, { symbol: 'BTCUSDT', interval: '1m', limit: 2 }), 'msg'],
    ['binance_exchange_info', () => getJson(`${sim.binanceRest}/exchangeInfo`), 'msg'],
  ];

  test('a fault answers its status once, in the provider\'s error form', async () => {
    for (const [route, call, key] of routes) {
      await sim.control('/fault', { route, status: 503 });
      const first = await call();
      const second = await call();
      assert.equal(first.status, 503, route);
      assert.equal(typeof first.body[key], 'string', route);
      assert.equal(second.status, 200, route);
    }
  });

  test('faults queue per route; times -1 lasts until reset', async () => {
    await sim.control('/fault', { route: 'oanda_candles', status: 503, times: 2 });
    await sim.control('/fault', { route: 'oanda_candles', status: 400 });
    const seen = [];
    for (let i = 0; i < 4; ++i) seen.push((await okM1()).status);
    assert.deepEqual(seen, [503, 503, 400, 200]);

    await sim.control('/fault', { route: 'binance_klines', status: 502, times: -1 });
    for (let i = 0; i < 3; ++i) assert.equal((await klines(sim, { symbol: 'BTCUSDT', interval: '1m' })).status, 502);
    await sim.reset();
    assert.equal((await klines(sim, { symbol: 'BTCUSDT', interval: '1m' })).status, 200);
  });

  test('a fault can replace the body, JSON or plain text', async () => {
    await sim.control('/fault', { route: 'oanda_candles', status: 200, body: { instrument: 'EUR_USD' } });
    await sim.control('/fault', { route: 'oanda_candles', status: 500, body: 'upstream\nbroken' });
    const a = await okM1();
    const b = await okM1();
    assert.deepEqual([a.status, a.body], [200, { instrument: 'EUR_USD' }]);
    assert.deepEqual([b.status, b.text], [500, 'upstream\nbroken']);
  });

  test('a delayed request is pending in the log while other requests go on', async () => {
    await sim.reset();
    await sim.control('/fault', { route: 'binance_klines', delay_ms: 1500 });
    const slow = klines(sim, { symbol: 'BTCUSDT', interval: '1m', limit: 1 });
    let pending;
    for (let i = 0; i < 50 && !pending; ++i) {
      pending = (await sim.requests('binance_klines')).requests.find((r) => r.status === 0);
      if (!pending) await new Promise((r) => setTimeout(r, 20));
    }
    assert.ok(pending, 'the delayed request is logged before it is answered');
    assert.equal((await okM1()).status, 200);
    assert.equal((await slow).status, 200);
    assert.equal((await sim.requests('binance_klines')).requests[0].status, 200);
  });

  test('stream faults refuse the connection', async () => {
    await sim.control('/fault', { route: 'binance_ws', status: 503 });
    await assert.rejects(WsClient.open(`${sim.binanceWs}/btcusdt@kline_1m`), (err) => err.status === 503);
    await sim.control('/fault', { route: 'oanda_stream', status: 502 });
    assert.equal((await openPriceStream(sim, 'EUR_USD')).status, 502);
  });

  test('fixed candles replace the generated ones and page like them', async () => {
    await sim.reset();
    const list = [
      { time: '2024-03-15T07:00:00Z', open: '1.25000', high: '1.25100', low: '1.24900', close: '1.25050', volume: 10 },
      { time: T0 - 9000, open: 1.2505, high: 1.2512, low: 1.2501, close: 1.251, volume: 11 },
      { time: T0 - 5400, open: '1.25100', high: '1.25200', low: '1.25000', close: '1.25150', volume: 12,
        complete: false },
    ];
    const answer = await sim.control('/candles', { instrument: 'EUR_USD', timeframe: 'H1', candles: [...list].reverse() });
    assert.equal(answer.count, 3);
    const latest = (await candles(sim, 'EUR_USD', { granularity: 'H1', count: 2 })).body.candles;
    assert.deepEqual(latest.map((k) => [secondsOf(k.time), k.mid.o, k.mid.c, k.volume, k.complete]),
                     [[T0 - 9000, '1.2505', '1.251', 11, true], [T0 - 5400, '1.25100', '1.25150', 12, false]]);
    const older = (await candles(sim, 'EUR_USD', { granularity: 'H1', to: oandaTime(T0 - 9000), count: 5 })).body;
    assert.deepEqual(older.candles.map((k) => k.mid.h), ['1.25100', '1.2512']);
    // other timeframes stay generated
    assert.equal((await candles(sim, 'EUR_USD', { granularity: 'M5', count: 3 })).body.candles.length, 3);

    await sim.control('/candles', { instrument: 'BTCUSDT', timeframe: '1h', candles: [
      { time: T0 - 7200, open: '100.5', high: '101', low: '99', close: '100', volume: 3 },
      { time: T0 - 3600, open: '100', high: '102', low: '100', close: '101.5', volume: 4 },
    ] });
    const k = (await klines(sim, { symbol: 'BTCUSDT', interval: '1h', endTime: (T0 - 3600) * 1000 - 1 })).body;
    assert.deepEqual(k.map((r) => r.slice(0, 7)),
                     [[(T0 - 7200) * 1000, '100.5', '101', '99', '100', '3.00000000', (T0 - 3600) * 1000 - 1]]);

    await sim.control('/candles', { instrument: 'EUR_USD', timeframe: 'H1', candles: null });
    const again = (await candles(sim, 'EUR_USD', { granularity: 'H1', count: 2 })).body.candles;
    assert.notEqual(secondsOf(again[1].time), T0 - 5400);
    assert.equal(again[1].complete, false);
  });

  test('pushed ticks reach the streams of their instrument', async () => {
    await sim.reset();
    await sim.control('/ticks', { interval_ms: 0 });    // no generated ticks in between
    const prices = await openPriceStream(sim, 'EUR_USD');
    const ws = await WsClient.open(`${sim.binanceWs}/ethusdt@kline_5m`);
    try {
      await prices.queue.nextOfType('PRICE');            // the snapshot on connecting
      await waitForStreams(sim, 2);
      const a = await sim.control('/tick', { instrument: 'EUR_USD', bid: '1.25010', ask: 1.25025, time: NOW });
      assert.equal(a.delivered, 1);
      const line = await prices.queue.next();
      assert.deepEqual([line.type, line.instrument, line.time, line.bids[0].price, line.asks[0].price],
                       ['PRICE', 'EUR_USD', oandaTime(NOW), '1.25010', '1.25025']);

      const b = await sim.control('/tick', { instrument: 'ETHUSDT', price: 3456.78, time: NOW, closed: true });
      assert.equal(b.delivered, 1);
      const ev = await ws.next();
      assert.deepEqual([ev.E, ev.k.t, ev.k.i, ev.k.c, ev.k.x], [NOW * 1000, (T0) * 1000, '5m', '3456.78000000', true]);
      assert.ok(num(ev.k.h) >= 3456.78 && num(ev.k.l) <= 3456.78);

      assert.equal((await sim.control('/tick', { instrument: 'GBP_USD', bid: 1, ask: 2 })).delivered, 0);
    } finally {
      prices.close();
      await ws.close();
      await sim.control('/ticks', { interval_ms: 50 });
    }
  });

  test('drop ends the streams, closing them or cutting them off', async () => {
    await sim.reset();
    for (const abort of [false, true]) {
      const prices = await openPriceStream(sim, 'XAU_USD');
      const ws = await WsClient.open(`${sim.binanceWs}/solusdt@kline_1h`);
      await waitForStreams(sim, 2);
      // only one kind
      const onlyWs = await sim.control('/drop', { route: 'binance_ws', abort });
      assert.equal(onlyWs.dropped, 1);
      const closed = await ws.closed;
      assert.equal(closed.code, abort ? 1006 : 1001);
      await waitForStreams(sim, 1);
      assert.equal((await sim.control('/drop', { abort })).dropped, 1);
      const end = await prices.queue.ended();
      assert.equal('ended' in end, !abort, JSON.stringify(end));
      await waitForStreams(sim, 0);
    }
  });

  test('a reset fault cuts an answer after half its body, or a stream before it opens', async () => {
    await sim.reset();
    for (const body of [undefined, '{"candles": [']) {
      const fault = { route: body ? 'oanda_candles' : 'binance_klines', reset: true };
      if (body) Object.assign(fault, { status: 200, body });
      await sim.control('/fault', fault);
      const got = await new Promise((resolve) => {
        const url = body ? `${sim.oandaRest}/instruments/EUR_USD/candles?count=5` : `${sim.binanceRest}/klines?symbol=BTCUSDT&interval=1m&limit=50`;
        const req = http.get(url, { headers: AUTH }, (res) => {
          let text = '';
          res.on('data', (d) => { text += d; });
          const length = Number(res.headers['content-length']);
          res.on('end', () => resolve({ ended: true, text, length }));
          res.on('error', (err) => resolve({ error: err.code, text, length }));
          res.on('aborted', () => resolve({ error: 'aborted', text, length }));
        });
        req.on('error', (err) => resolve({ error: err.code, text: '' }));
      });
      assert.ok(got.error, `the answer is cut off: ${JSON.stringify(got).slice(0, 200)}`);
      // At most half of the answer arrives (the reset may also drop what the client had not
      // read yet, the header included).
      const whole = body ? body.length : got.length || 0;
      assert.ok(got.text.length <= Math.floor(whole / 2), `${got.text.length} of ${whole} characters`);
    }
    await sim.control('/fault', { route: 'binance_ws', reset: true });
    await assert.rejects(WsClient.open(`${sim.binanceWs}/btcusdt@kline_1m`));
    assert.equal((await klines(sim, { symbol: 'BTCUSDT', interval: '1m', limit: 2 })).status, 200, 'one request only');
  });

  test('raw texts go out on the open streams as they are', async () => {
    await sim.reset();
    await sim.control('/ticks', { interval_ms: 0 });
    const prices = await openPriceStream(sim, 'EUR_USD');
    const ws = await WsClient.open(`${sim.binanceWs}/btcusdt@kline_1m`);
    try {
      await prices.queue.nextOfType('PRICE');
      await waitForStreams(sim, 2);
      assert.equal((await sim.control('/raw', { route: 'oanda_stream', text: '{"type":"PRICE",' })).delivered, 1);
      assert.equal(await prices.queue.next(), '{"type":"PRICE",');
      assert.equal((await sim.control('/raw', { text: 'not json' })).delivered, 2);
      assert.equal(await ws.next(), 'not json');
      assert.equal(await prices.queue.next(), 'not json');
    } finally {
      prices.close();
      await ws.close();
      await sim.control('/ticks', { interval_ms: 50 });
    }
  });

  test('the request log tells which provider requests were made', async () => {
    await sim.reset();
    assert.deepEqual(await sim.requests(), { total: 0, by_route: {}, requests: [] });
    await klines(sim, { symbol: 'BTCUSDT', interval: '1m', limit: 3 });
    await candles(sim, 'EUR_USD', { granularity: 'H4', count: 2 });
    await candles(sim, 'EUR_USD', { granularity: 'H4', count: 2 }, {});
    await getJson(`${sim.base}/v1/nothing`);
    await sim.control('/state');
    const log = await sim.requests();
    assert.equal(log.total, 4);
    assert.deepEqual(log.by_route, { binance_klines: 1, oanda_candles: 2, unknown: 1 });
    assert.deepEqual(log.requests.map((r) => [r.method, r.route, r.path, r.query, r.authorization, r.status]), [
      ['GET', 'binance_klines', '/api/v3/klines', { symbol: 'BTCUSDT', interval: '1m', limit: '3' }, false, 200],
      ['GET', 'oanda_candles', '/v3/instruments/EUR_USD/candles', { granularity: 'H4', count: '2' }, true, 200],
      ['GET', 'oanda_candles', '/v3/instruments/EUR_USD/candles', { granularity: 'H4', count: '2' }, false, 401],
      ['GET', 'unknown', '/v1/nothing', {}, false, 404],
    ]);
    assert.equal((await sim.requests('oanda_candles')).requests.length, 2);
    await sim.control('/requests', undefined, { method: 'DELETE' });
    assert.equal((await sim.requests()).total, 0);
  });

  test('reset clears faults, fixed candles and the frozen clock', async () => {
    await sim.control('/fault', { route: 'oanda_candles', status: 503, times: -1 });
    await sim.control('/candles', { instrument: 'EUR_USD', timeframe: 'M1', candles: [] });
    await sim.control('/clock', { now: NOW });
    let state = await sim.control('/state');
    assert.deepEqual([Object.keys(state.faults), state.fixed_candles.length, state.clock_frozen, state.now_ms],
                     [['oanda_candles'], 1, true, NOW * 1000]);
    await sim.reset();
    state = await sim.control('/state');
    assert.deepEqual([Object.keys(state.faults), state.fixed_candles.length, state.clock_frozen],
                     [[], 0, false]);
    assert.equal((await okM1()).body.candles.length, 2);
  });

  test('malformed control requests are refused', async () => {
    const table = [
      ['POST', '/control/fault', JSON.stringify({ route: 'nope', status: 500 }), 400],
      ['POST', '/control/fault', JSON.stringify({ route: 'oanda_candles', status: 42 }), 400],
      ['POST', '/control/fault', 'not json', 400],
      ['POST', '/control/fault', '[1]', 400],
      ['POST', '/control/candles', JSON.stringify({ instrument: 'NOPE', timeframe: 'M1', candles: [] }), 400],
      ['POST', '/control/candles', JSON.stringify({ instrument: 'EUR_USD', timeframe: 'H2', candles: [] }), 400],
      ['POST', '/control/candles',
       JSON.stringify({ instrument: 'EUR_USD', timeframe: 'M1', candles: [{ time: 1, open: 1, high: 1, low: 1 }] }), 400],
      ['POST', '/control/tick', JSON.stringify({ instrument: 'EUR_USD', bid: 1 }), 400],
      ['POST', '/control/clock', '{}', 400],
      ['POST', '/control/drop', JSON.stringify({ route: 'oanda_candles' }), 400],
      ['GET', '/control/nothing', undefined, 404],
      ['GET', '/control/fault', undefined, 404],
    ];
    for (const [method, path, body, status] of table) {
      const res = await fetch(sim.base + path, { method, body });
      assert.equal(res.status, status, `${method} ${path} ${body}`);
      assert.equal(typeof (await res.json()).error, 'string');
    }
  });
});

describe('the process', () => {
  test('SIGTERM and SIGINT end it with status 0', async () => {
    for (const signal of ['SIGTERM', 'SIGINT']) {
      const sim = await startSim();
      const exited = new Promise((resolve) => sim.process.once('exit', (code, sig) => resolve({ code, sig })));
      sim.process.kill(signal);
      assert.deepEqual(await exited, { code: 0, sig: null });
    }
  });

  test('a bad command line is refused with status 2', async () => {
    const { spawnSync } = await import('node:child_process');
    for (const args of [[], ['--port'], ['--port', '70000'], ['--port', '0', '--bogus', '1'], ['--port', '0', '--tick-ms', 'x']]) {
      const r = spawnSync(process.env.MARKET_SIM, args, { encoding: 'utf8' });
      assert.equal(r.status, 2, args.join(' '));
      assert.match(r.stderr, /usage: market-sim/);
    }
  });
});

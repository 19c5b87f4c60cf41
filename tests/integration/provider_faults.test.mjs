// Provider faults injected through market-sim while the server opens a chart, pages back,
// follows a live stream and bulk-loads a backtest: 5xx answers, time-outs, connections
// reset mid-answer and mid-stream, malformed JSON. The server answers with its error
// messages (or the documented empty answers) and goes on serving: it never hangs, never
// crashes, and a provider failure is never passed off as a market without candles.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { SIM_CONFIG, startSim } from './lib/sim.mjs';
import { startServer } from './lib/server.mjs';

const CONFIG = {
  ...SIM_CONFIG,
  default_instrument: 'BTCUSDT',
  // One server answers every case of this file, each asking the provider again for
  // candles an earlier case fetched: the local store would answer those instead.
  candle_store: false,
};
const LIMIT_MS = 4000;   // the subscription's time limit in this file: more than OANDA's three attempts

let sim;
let srv;
before(async () => {
  sim = await startSim({ tickMs: 100 });
  srv = await startServer({ sim, config: CONFIG, env: { BRIVANTA_TEST_SUBSCRIBE_TIMEOUT_MS: String(LIMIT_MS) } });
});
after(async () => {
  const exit = srv ? await srv.stop() : null;
  await sim.stop();
  if (exit) {
    assert.deepEqual(exit, { code: 0, signal: null },
      `the server ends normally after every fault\n${srv.errLines.slice(-40).join('\n')}`);
  }
});

const ROUTE = { oanda: 'oanda_candles', binance: 'binance_klines' };
const INSTRUMENT = { oanda: 'EUR_USD', binance: 'ETHUSDT' };
const PROVIDER = { oanda: 'OANDA', binance: 'Binance' };
const MALFORMED = '{"candles": [{"time": ';
const unreachable = (p) => new RegExp(`^Proveedor no disponible: ${PROVIDER[p]} no entregó el historial de ${INSTRUMENT[p]} \\(.+\\)$`);

// The first answer to a subscription other than a live tick of an earlier one.
async function subscribeAnswer(ws, instrument, timeframe = 'M5') {
  ws.send({ type: 'subscribe', instrument, timeframe });
  for (;;) {
    const m = await ws.next(20000);
    if (m.type !== 'candle_update') return m;
  }
}

async function faults(list) {
  await sim.reset();
  for (const f of list) await sim.control('/fault', f);
}

describe('subscription', () => {
  const cases = [];
  for (const p of ['oanda', 'binance']) {
    const route = ROUTE[p];
    // OANDA tries gateway failures, failed connections and bodies three times; Binance once.
    const tries = p === 'oanda' ? 3 : 1;
    cases.push(
      { name: `${p}: 503`, p, faults: [{ route, status: 503, times: tries }], error: unreachable(p), requests: tries },
      { name: `${p}: 500`, p, faults: [{ route, status: 500, times: 3 }], error: unreachable(p), requests: 1 },
      { name: `${p}: malformed JSON`, p, faults: [{ route, status: 200, body: MALFORMED, times: tries }], error: unreachable(p), requests: tries },
      { name: `${p}: reset mid-page`, p, faults: [{ route, reset: true, times: tries }], error: unreachable(p), requests: tries },
      { name: `${p}: no answer within the limit`, p, faults: [{ route, delay_ms: LIMIT_MS + 1500 }],
        error: new RegExp(`^Timeout loading ${INSTRUMENT[p]}$`), requests: 1 },
      { name: `${p}: a real empty answer is no failure`, p,
        faults: [{ route, status: 200, body: p === 'oanda' ? { instrument: 'EUR_USD', granularity: 'M5', candles: [] } : [] }],
        candles: 0, requests: 1 },
    );
  }
  cases.push({ name: 'oanda: one 503 then a good answer', p: 'oanda', faults: [{ route: 'oanda_candles', status: 503 }],
    candles: 500, requests: 2 });

  for (const c of cases) {
    test(c.name, async () => {
      await faults(c.faults);
      const ws = await srv.ws();
      try {
        const m = await subscribeAnswer(ws, INSTRUMENT[c.p]);
        if (c.error) {
          assert.equal(m.type, 'error', JSON.stringify(m).slice(0, 200));
          assert.match(m.message, c.error);
          assert.doesNotMatch(m.message, /sim-key/);
        } else {
          assert.equal(m.type, 'history', JSON.stringify(m).slice(0, 200));
          assert.equal(m.candles.length, c.candles);
        }
        assert.equal((await sim.requests()).by_route[ROUTE[c.p]], c.requests, 'provider requests');
        // The connection goes on: the next subscription, without faults, opens the chart.
        await sim.reset();
        const again = await subscribeAnswer(ws, INSTRUMENT[c.p]);
        assert.equal(again.type, 'history');
        assert.equal(again.candles.length, 500);
      } finally {
        ws.close();
      }
    });
  }
});

describe('history paging', () => {
  // A failed page is the documented empty answer, is not cached, and the next request
  // for the same page is served.
  const kinds = [
    ['503', (route) => ({ route, status: 503 })],
    ['malformed JSON', (route) => ({ route, status: 200, body: MALFORMED })],
    ['reset mid-page', (route) => ({ route, reset: true })],
  ];
  for (const p of ['oanda', 'binance']) {
    test(`${p}: ${kinds.map((k) => k[0]).join(', ')}`, async () => {
      await sim.reset();
      const ws = await srv.ws();
      try {
        const history = await subscribeAnswer(ws, INSTRUMENT[p]);
        assert.equal(history.type, 'history');
        const count = 100;
        for (const [name, fault] of kinds) {
          await sim.control('/fault', fault(ROUTE[p]));
          // A page of its own: the cache key is the instrument, timeframe and bound.
          const before = history.candles[kinds.findIndex((k) => k[0] === name)].time;
          ws.send({ type: 'load_more', instrument: INSTRUMENT[p], timeframe: 'M5', before_time: before, count });
          const empty = await ws.nextOfType('historical_data', 20000);
          assert.deepEqual([empty.candles, empty.has_more], [[], false], name);
          ws.send({ type: 'load_more', instrument: INSTRUMENT[p], timeframe: 'M5', before_time: before, count });
          const page = await ws.nextOfType('historical_data', 20000);
          assert.equal(page.candles.length, count, `${name}: the page is asked again, not taken from the cache`);
          assert.equal(page.has_more, true);
        }
      } finally {
        ws.close();
      }
    });
  }
});

describe('live stream', () => {
  // Ticks resume after each fault, in time order, on the same connection.
  const kinds = {
    oanda: [
      ['reset mid-stream', () => sim.control('/drop', { route: 'oanda_stream', abort: true })],
      ['malformed line', () => sim.control('/raw', { route: 'oanda_stream', text: '{"type":"PRICE","time":' })],
      ['503 on reconnecting', async () => {
        await sim.control('/fault', { route: 'oanda_stream', status: 503 });
        await sim.control('/drop', { route: 'oanda_stream' });
      }],
      ['reset on reconnecting', async () => {
        await sim.control('/fault', { route: 'oanda_stream', reset: true });
        await sim.control('/drop', { route: 'oanda_stream' });
      }],
    ],
    binance: [
      ['reset mid-stream', () => sim.control('/drop', { route: 'binance_ws', abort: true })],
      ['malformed message', () => sim.control('/raw', { route: 'binance_ws', text: '{"e":"kline","k":' })],
      ['503 on reconnecting', async () => {
        await sim.control('/fault', { route: 'binance_ws', status: 503 });
        await sim.control('/drop', { route: 'binance_ws' });
      }],
    ],
  };
  for (const p of ['oanda', 'binance']) {
    test(`${p}: ${kinds[p].map((k) => k[0]).join(', ')}`, async () => {
      await sim.reset();
      const ws = await srv.ws();
      try {
        assert.equal((await subscribeAnswer(ws, INSTRUMENT[p], 'M1')).type, 'history');
        let last = (await ws.nextOfType('candle_update', 5000)).tick.time;
        for (const [name, inject] of kinds[p]) {
          await inject();
          // Whatever was already on its way may still come; then, within the reconnect
          // pauses, new ticks (and the candles the outage missed, merged).
          const until = Date.now() + 15000;
          let fresh = 0;
          while (fresh < 2) {
            assert.ok(Date.now() < until, `${name}: the stream resumes`);
            const m = await ws.next(Math.max(1, until - Date.now()));
            if (m.type === 'history_merge') continue;
            assert.equal(m.type, 'candle_update', `${name}: ${JSON.stringify(m).slice(0, 200)}`);
            assert.ok(m.tick.time >= last, `${name}: ticks stay in time order`);
            if (m.tick.time > last) fresh += 1;
            last = m.tick.time;
          }
        }
        assert.ok(srv.lines.some((l) => /Stream error/.test(l)), 'the failures are logged');
      } finally {
        ws.close();
      }
    });
  }
});

describe('backtest bulk load', () => {
  // More than one page of M1: OANDA pages hold 5000 candles, Binance pages 1000.
  const day = (n) => new Date(Date.now() - n * 86400e3).toISOString().slice(0, 10);
  const FROM = { EUR_USD: day(5), ETHUSDT: day(2) };
  async function load(ws, instrument) {
    ws.send({ type: 'backtest_start', instrument, timeframe: 'M1', from_date: FROM[instrument], balance: 1000 });
    for (;;) {
      const m = await ws.next(60000);
      if (m.type === 'backtest_progress' || m.type === 'candle_update') continue;
      return m;
    }
  }
  const firstPage = [
    ['503', (route) => [{ route, status: 503, times: 2 }]],
    ['malformed JSON', (route) => [{ route, status: 200, body: MALFORMED }]],
    ['reset mid-page', (route) => [{ route, reset: true }]],
  ];
  // A failure after the first page: the session holds the pages before it.
  const laterPage = [
    ['503 on page 2', (route) => [{ route, delay_ms: 1 }, { route, status: 503, times: 2 }]],
    ['reset on page 2', (route) => [{ route, delay_ms: 1 }, { route, reset: true }]],
    ['malformed page 2', (route) => [{ route, delay_ms: 1 }, { route, status: 200, body: MALFORMED }]],
  ];
  for (const p of ['oanda', 'binance']) {
    test(`${p}: failures of the first page and of a later one`, async () => {
      const ws = await srv.ws();
      try {
        for (const [name, f] of firstPage) {
          await faults(f(ROUTE[p]));
          const m = await load(ws, INSTRUMENT[p]);
          // The provider's failure, never taken for a period without candles.
          assert.equal(m.type, 'error', name);
          assert.equal(m.code, 'backtest_load_failed', name);
          assert.match(m.message, new RegExp(`^Error cargando backtest: Proveedor no disponible: ${PROVIDER[p]} no entregó el historial de ${INSTRUMENT[p]} \\(.+\\)$`), name);
        }
        // A provider that answers with no candles: the period has none.
        await faults([{ route: ROUTE[p], status: 200, body: p === 'oanda' ? '{"candles": []}' : '[]' }]);
        const m = await load(ws, INSTRUMENT[p]);
        assert.deepEqual(m, { type: 'error', message: 'No se encontraron datos para este periodo', code: 'backtest_load_failed' });
        const pageSize = p === 'oanda' ? 5000 : 1000;
        for (const [name, f] of laterPage) {
          await faults(f(ROUTE[p]));
          const m = await load(ws, INSTRUMENT[p]);
          assert.equal(m.type, 'backtest_loaded', `${name}: ${JSON.stringify(m).slice(0, 200)}`);
          assert.equal(m.total_candles, pageSize, `${name}: the pages before the failure`);
          await ws.nextOfType('replay_window', 20000);
          ws.send({ type: 'backtest_stop' });
          await ws.nextOfType('backtest_stopped', 10000);
        }
        assert.ok(srv.lines.some((l) => new RegExp(`^Error loading ${PROVIDER[p]} candles: `).test(l)));
      } finally {
        ws.close();
      }
    });
  }
});

test('the server still answers after every fault', async () => {
  await sim.reset();
  const r = await srv.get('/api/config/status');
  assert.equal(r.status, 200);
  const ws = await srv.ws();
  assert.equal((await subscribeAnswer(ws, 'BTCUSDT')).type, 'history');
  ws.close();
});

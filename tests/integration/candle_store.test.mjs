// The local candle store against market-sim: a stored range is read locally and the
// provider is asked only for what is missing and for the forming candle; a forming
// candle is never stored; a stored range loads offline; the store can be turned off,
// measured and cleared; live history pages come from it after a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { SIM_CONFIG, simForFile, startSim } from './lib/sim.mjs';
import { startBacktest } from './lib/replay.mjs';
import { startServer } from './lib/server.mjs';

// Half past a minute: the H1 candle of 12:00 is forming.
const NOW = '2026-12-01T12:30:30Z';
const FORMING = Date.parse('2026-12-01T12:00:00Z') / 1000;

const sim = simForFile({ tickMs: 0, now: NOW });

// A backtest start through to its first window: { progress, loaded, batch }, or
// { error } when the load fails.
async function load(ws, msg) {
  const started = await startBacktest(ws, { balance: 1000, ...msg }, { orError: true });
  if (started.error) return started;
  // Every load is a replay of its own: compared without the name it gets.
  for (const x of [started.loaded, started.batch]) assert.match(String(x.session_id), /^[0-9a-f]{16}$/);
  const { session_id: a, ...loaded } = started.loaded;
  const { session_id: b, ...window } = started.batch;
  return { progress: started.progress, loaded, batch: window };
}

// The provider's candle requests since the last call, each as the time it starts from
// (Unix seconds): OANDA `from`, Binance `startTime`.
async function takeRequests() {
  const log = await sim.requests();
  await sim.control('/requests', undefined, { method: 'DELETE' });
  return log.requests
    .filter((r) => r.route === 'oanda_candles' || r.route === 'binance_klines')
    .map((r) => (r.route === 'oanda_candles' ? Date.parse(r.query.from) / 1000 : Number(r.query.startTime) / 1000));
}

const CASES = [
  { provider: 'OANDA', instrument: 'EUR_USD' },
  { provider: 'Binance', instrument: 'BTCUSDT' },
];

for (const { provider, instrument } of CASES) {
  test(`${provider}: a second load reads the stored range and asks only for the forming candle`, async () => {
    const srv = await startServer({ sim, config: SIM_CONFIG });
    try {
      const ws = await srv.ws();
      await takeRequests();
      const first = await load(ws, { instrument, timeframe: 'H1', from_date: '2026-11-20' });
      const firstAsked = await takeRequests();
      assert.ok(firstAsked.length >= 2, 'the first load pages through the provider');

      const second = await load(ws, { instrument, timeframe: 'H1', from_date: '2026-11-20' });
      assert.deepEqual(await takeRequests(), [FORMING], 'one request, for the forming candle');
      assert.deepEqual(second.loaded, first.loaded);
      assert.deepEqual(second.batch, first.batch, 'same candles, same indicators');
      assert.ok(second.progress.length >= 1, 'progress for the stored range and the page fetched');
      assert.match(srv.lines.join('\n'), /\[STORE\] \d+ candles read locally from 2025-11-20T00:00:00/);

      // A range that overlaps the store: only the part before it is fetched.
      const wider = await load(ws, { instrument, timeframe: 'H1', from_date: '2026-10-01' });
      const asked = await takeRequests();
      const storedFrom = Date.parse('2025-11-20T00:00:00Z') / 1000;
      assert.equal(asked[0], Date.parse('2025-10-01T00:00:00Z') / 1000);
      assert.ok(asked.slice(0, -1).every((t) => t < storedFrom), `only the missing part: ${asked}`);
      assert.equal(asked.at(-1), FORMING);

      // The same as a server without a store gives.
      const fresh = await startServer({ sim, config: { ...SIM_CONFIG, candle_store: false } });
      try {
        const reference = await load(await fresh.ws(), { instrument, timeframe: 'H1', from_date: '2026-10-01' });
        assert.deepEqual(wider.loaded, reference.loaded);
        assert.deepEqual(wider.batch, reference.batch);
      } finally {
        await fresh.stop();
      }
      await takeRequests();
    } finally {
      await srv.stop();
    }
  });

  test(`${provider}: a forming candle is never stored`, async () => {
    const srv = await startServer({ sim, config: SIM_CONFIG });
    try {
      const ws = await srv.ws();
      await load(ws, { instrument, timeframe: 'H1', from_date: '2026-11-25' });
      // The 12:00 candle has ended and the 13:00 one forms: 12:00 is fetched again,
      // with its final prices.
      await sim.control('/clock', { now: '2026-12-01T13:10:00Z' });
      await takeRequests();
      const again = await load(ws, { instrument, timeframe: 'H1', from_date: '2026-11-25' });
      const asked = await takeRequests();
      assert.equal(asked[0], FORMING, `from the formerly forming candle on: ${asked}`);
      assert.ok(asked.length <= 2);
      const fresh = await startServer({ sim, config: { ...SIM_CONFIG, candle_store: false } });
      try {
        const reference = await load(await fresh.ws(), { instrument, timeframe: 'H1', from_date: '2026-11-25' });
        assert.deepEqual(again.batch, reference.batch);
        assert.equal(again.loaded.total_candles, reference.loaded.total_candles);
      } finally {
        await fresh.stop();
      }
    } finally {
      await sim.control('/clock', { now: NOW });
      await takeRequests();
      await srv.stop();
    }
  });
}

test('offline: a stored range loads without the provider, an unstored one fails with its error', async () => {
  const own = await startSim({ tickMs: 0 });
  await own.control('/clock', { now: NOW });
  const srv = await startServer({ sim: own, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    const online = await load(ws, { instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-20' });
    const btc = await load(ws, { instrument: 'BTCUSDT', timeframe: 'H1', from_date: '2026-11-20' });
    await own.stop();

    const offline = await load(ws, { instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-20' });
    assert.equal(offline.error, undefined, JSON.stringify(offline.error));
    // Everything but the forming candle, which only the provider has.
    assert.equal(offline.loaded.total_candles, online.loaded.total_candles - 1);
    assert.deepEqual(offline.batch.candles, online.batch.candles);
    assert.deepEqual(offline.batch.indicators, online.batch.indicators);
    const offlineBtc = await load(ws, { instrument: 'BTCUSDT', timeframe: 'H1', from_date: '2026-11-20' });
    assert.equal(offlineBtc.loaded.total_candles, btc.loaded.total_candles - 1);

    const missing = await load(ws, { instrument: 'GBP_USD', timeframe: 'H1', from_date: '2026-11-20' });
    assert.equal(missing.error.code, 'backtest_load_failed');
    assert.match(missing.error.message, /Proveedor no disponible: OANDA no entreg/);
  } finally {
    await srv.stop();
    await own.stop().catch(() => {});
  }
});

test('the store can be turned off, measured and cleared', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const empty = (await srv.get('/api/store')).json;
    assert.equal(empty.enabled, true);
    const ws = await srv.ws();
    await load(ws, { instrument: 'ETHUSDT', timeframe: 'H1', from_date: '2026-11-20' });
    await takeRequests();
    await load(ws, { instrument: 'ETHUSDT', timeframe: 'H1', from_date: '2026-11-20' });
    assert.equal((await takeRequests()).length, 1);
    const full = (await srv.get('/api/store')).json;
    assert.ok(full.size_bytes > empty.size_bytes, JSON.stringify([empty, full]));

    // Cleared: the next load pages through the provider again.
    const cleared = await srv.post('/api/store/clear', {});
    assert.equal(cleared.json.status, 'success');
    assert.ok(cleared.json.size_bytes < full.size_bytes);
    await load(ws, { instrument: 'ETHUSDT', timeframe: 'H1', from_date: '2026-11-20' });
    assert.ok((await takeRequests()).length > 1);

    // Off: nothing is read from it, and the setting is kept in config.json.
    assert.equal((await srv.post('/api/config/save', { candle_store: false })).json.status, 'success');
    assert.equal((await srv.get('/api/store')).json.enabled, false);
    await load(ws, { instrument: 'ETHUSDT', timeframe: 'H1', from_date: '2026-11-20' });
    assert.ok((await takeRequests()).length > 1);
    assert.equal((await srv.post('/api/config/save', { candle_store: true })).json.status, 'success');
    assert.equal((await srv.get('/api/store')).json.enabled, true);
    assert.equal((await srv.get('/api/store/clear')).status, 405);
  } finally {
    await srv.stop();
  }
});

test('live history pages fetched once come from the store after a restart', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'brivanta-store-'));
  try {
    let srv = await startServer({ sim, config: SIM_CONFIG, cwd: dir });
    let first;
    let before_time;
    try {
      const ws = await srv.ws();
      ws.send({ type: 'subscribe', instrument: 'XAU_USD', timeframe: 'M15' });
      const history = await ws.nextOfType('history', 15000);
      before_time = history.candles[0].time;
      await takeRequests();
      ws.send({ type: 'load_more', before_time, count: 300 });
      first = await ws.nextOfType('historical_data', 15000);
      assert.equal(first.candles.length, 300);
      assert.equal((await takeRequests()).length, 1);
    } finally {
      await srv.stop();
    }
    assert.ok(existsSync(join(dir, 'candles.sqlite3')));
    srv = await startServer({ cwd: dir });
    try {
      const ws = await srv.ws();
      ws.send({ type: 'subscribe', instrument: 'XAU_USD', timeframe: 'M15' });
      await ws.nextOfType('history', 15000);
      await takeRequests();
      ws.send({ type: 'load_more', before_time, count: 300 });
      const again = await ws.nextOfType('historical_data', 15000);
      assert.deepEqual(again.candles, first.candles);
      assert.deepEqual(again.indicators, first.indicators);
      assert.deepEqual(await takeRequests(), [], 'no provider request');
      // Older than what is stored: the provider again.
      ws.send({ type: 'load_more', before_time: first.candles[0].time, count: 300 });
      assert.equal((await ws.nextOfType('historical_data', 15000)).candles.length, 300);
      assert.equal((await takeRequests()).length, 1);
    } finally {
      await srv.stop();
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// Live charts end to end through brivanta-server against market-sim: subscription,
// drawings, ticks, history paging with its cache, the time limit and the refusal while a
// replay session exists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SIM_CONFIG, simForFile } from './lib/sim.mjs';
import { startServer } from './lib/server.mjs';

const CONFIG = { ...SIM_CONFIG, default_instrument: 'BTCUSDT' };

const sim = simForFile({ tickMs: 100 });

test('subscribe sends history, the saved drawings right after it, then ticks', async () => {
  const drawings = '[{"name": "segment", "points": [1, 2]}]';
  const srv = await startServer({ sim, config: CONFIG, files: { 'drawings/EUR_USD.json': drawings } });
  try {
    const ws = await srv.ws();
    ws.send({ type: 'subscribe', instrument: 'EUR/USD', timeframe: 'M5' });
    const history = await ws.next(15000);
    assert.equal(history.type, 'history');
    assert.equal(history.instrument, 'EUR_USD');
    assert.equal(history.timeframe, 'M5');
    assert.equal(history.candles.length, 500);
    assert.deepEqual(Object.keys(history.candles[0]), ['time', 'open', 'high', 'low', 'close', 'volume']);
    assert.deepEqual(Object.keys(history.indicators), ['rsi', 'stoch_k', 'stoch_d', 'raw']);
    for (const k of ['rsi', 'stoch_k', 'stoch_d']) {
      assert.equal(history.indicators.raw[k].length, 500);
      assert.equal(history.indicators[k].length, 500, 'filled: one point per row');
      assert.equal(history.indicators[k][499].time, history.candles[499].time);
    }
    // The drawings follow the history directly.
    const d = await ws.next();
    assert.deepEqual(d, { type: 'drawings_loaded', instrument: 'EUR_USD', drawings: JSON.parse(drawings), is_backtest: false });
    const u = await ws.nextOfType('candle_update', 5000);
    assert.deepEqual(Object.keys(u), ['type', 'instrument', 'candle', 'indicators_update', 'tick']);
    assert.deepEqual(Object.keys(u.tick), ['time', 'bid', 'ask', 'spread']);
    assert.deepEqual(Object.keys(u.indicators_update), ['rsi', 'stoch_k', 'stoch_d']);
    assert.ok(u.candle.time >= history.candles[499].time);
    await srv.waitForLine(/^\[SERVER\] Drawings auto-loaded for EUR_USD$/);
    const i = srv.lines.indexOf('[SERVER] Subscribing: EUR_USD');
    assert.deepEqual(srv.lines.slice(i - 1, i + 5), ['', '[SERVER] Subscribing: EUR_USD', '[SERVER] Fetching candles...',
      '[Oanda] Getting candles for EUR_USD (Attempt 1)...', '[SERVER] Received 500 candles.',
      '[SERVER] History sent to queue.']);

    // A Binance pair: ten-member ticks, and the old stream stops.
    ws.send({ type: 'change_timeframe', instrument: 'ETHUSDT', timeframe: 'M1' });
    const h2 = await ws.nextOfType('history', 15000);
    assert.equal(h2.instrument, 'ETHUSDT');
    const u2 = await ws.nextOfType('candle_update', 5000);
    assert.equal(u2.instrument, 'ETHUSDT');
    assert.deepEqual(Object.keys(u2.tick), ['time', 'open', 'high', 'low', 'close', 'volume', 'is_closed', 'bid', 'ask', 'spread']);
    for (let n = 0; n < 5; ++n) assert.equal((await ws.nextOfType('candle_update', 5000)).instrument, 'ETHUSDT');
  } finally {
    await srv.stop();
  }
});

test('history paging: a miss asks the provider, the same page again is a cache hit', async () => {
  const srv = await startServer({ sim, config: CONFIG });
  try {
    const ws = await srv.ws();
    ws.send({ type: 'subscribe', instrument: 'SOLUSDT', timeframe: 'M15' });
    const history = await ws.nextOfType('history', 15000);
    const before_time = history.candles[0].time;
    await sim.control('/requests', undefined, { method: 'DELETE' });

    ws.send({ type: 'load_more', before_time, count: 300 });
    const page = await ws.nextOfType('historical_data', 15000);
    assert.equal(page.instrument, 'SOLUSDT');
    assert.equal(page.candles.length, 300);
    assert.equal(page.has_more, true);
    assert.deepEqual(Object.keys(page.candles[0]), ['time', 'open', 'high', 'low', 'close', 'volume', 'complete']);
    assert.ok(page.candles.every((c) => c.time < before_time && c.complete === true));
    assert.equal(page.candles[299].time, before_time - 900);
    assert.deepEqual(Object.keys(page.indicators), ['rsi', 'stoch_k', 'stoch_d'], 'incremental: no raw');
    assert.equal(page.indicators.rsi.length, 300);
    await srv.waitForLine(new RegExp(`^\\[Cache MISS\\] Fetching 300 candles before ${before_time} for SOLUSDT$`));
    const asked = (await sim.requests('binance_klines')).requests;
    assert.equal(asked.length, 1);
    assert.equal(asked[0].query.endTime, String(before_time * 1000 - 1));

    ws.send({ type: 'load_more', before_time, count: 500 });
    const again = await ws.nextOfType('historical_data', 15000);
    assert.deepEqual(again.candles, page.candles);
    assert.equal(again.has_more, false, 'has_more compares with this request\'s count');
    await srv.waitForLine(new RegExp(`^\\[Cache HIT\\] SOLUSDT_M15_${before_time}$`));
    assert.equal((await sim.requests('binance_klines')).requests.length, 1, 'no second provider request');

    // A real with a zero fraction is another key.
    ws.send(`{"type": "load_more", "before_time": ${before_time}.0, "count": 300}`);
    await ws.nextOfType('historical_data', 15000);
    await srv.waitForLine(new RegExp(`^\\[Cache MISS\\] Fetching 300 candles before ${before_time}\\.0 for SOLUSDT$`));

    // Without before_time: no answer at all.
    ws.send({ type: 'load_more', count: 300 });
    await ws.settled('candle_update');
  } finally {
    await srv.stop();
  }
});

test('OANDA paging: every full page says has_more, back to the start of the history', async () => {
  // market-sim answers like OANDA: the candle that opens exactly at `to` comes back too.
  const start = Date.UTC(2024, 0, 1) / 1000;
  const candles = Array.from({ length: 25 }, (_, i) => ({
    time: start + i * 3600, open: '1.1', high: '1.2', low: '1.0', close: '1.15', volume: 10 + i,
  }));
  await sim.control('/candles', { instrument: 'EUR_USD', timeframe: 'H1', candles });
  const srv = await startServer({ sim, config: CONFIG });
  try {
    const ws = await srv.ws();
    const got = [];
    let before_time = start + 24 * 3600;
    for (const expected of [{ n: 10, more: true }, { n: 10, more: true }, { n: 4, more: false }, { n: 0, more: false }]) {
      ws.send({ type: 'load_more', instrument: 'EUR_USD', timeframe: 'H1', before_time, count: 10 });
      const page = await ws.nextOfType('historical_data', 15000);
      assert.equal(page.candles.length, expected.n, `page before ${before_time}`);
      assert.equal(page.has_more, expected.more, `page before ${before_time}`);
      assert.ok(page.candles.every((c) => c.time < before_time));
      if (page.candles.length) before_time = page.candles[0].time;
      got.unshift(...page.candles.map((c) => c.time));
    }
    assert.deepEqual(got, candles.slice(0, 24).map((c) => c.time), 'every candle before the first bound, once');
  } finally {
    await sim.control('/candles', { instrument: 'EUR_USD', timeframe: 'H1', candles: null });
    await srv.stop();
  }
});

// The limit is ten seconds (a unit test holds that); here it is shortened to keep the test quick.
// The chart asks again after a pause (the live feed's back-off); here the pause is long enough
// that only the late answer of the first request could bring a history.
test('a provider slower than the time limit gives the timeout error and no history from the late answer', async () => {
  const srv = await startServer({ sim, config: CONFIG,
    env: { BRIVANTA_TEST_SUBSCRIBE_TIMEOUT_MS: '500', BRIVANTA_TEST_RECONNECT_MS: '30000' } });
  try {
    await sim.control('/fault', { route: 'binance_klines', delay_ms: 1500, times: 1 });
    await sim.control('/requests', undefined, { method: 'DELETE' });
    const ws = await srv.ws();
    ws.send({ type: 'subscribe', instrument: 'BNBUSDT', timeframe: 'M5' });
    const m = await ws.next(15000);
    assert.deepEqual(m, { type: 'error', message: 'Timeout loading BNBUSDT', code: 'subscribe_timeout' });
    // The late answer is dropped: once the provider has sent it, still no history.
    for (const end = Date.now() + 10000; (await sim.requests('binance_klines')).requests[0]?.status === 0;) {
      assert.ok(Date.now() < end, 'the held request was never answered');
      await new Promise((r) => setTimeout(r, 20));
    }
    await ws.settled();
  } finally {
    await sim.control('/fault', { route: 'binance_klines', clear: true });
    await srv.stop();
  }
});

test('a provider failure is reported at once with its own text', async () => {
  const srv = await startServer({ sim, config: CONFIG });
  try {
    await sim.control('/fault', { route: 'binance_klines', status: 500, times: 1 });
    const ws = await srv.ws();
    const t0 = Date.now();
    ws.send({ type: 'subscribe', instrument: 'BNBUSDT', timeframe: 'M5' });
    const m = await ws.next(15000);
    assert.equal(m.type, 'error');
    assert.ok(Date.now() - t0 < 5000, `error after ${Date.now() - t0} ms`);
    assert.notEqual(m.message, 'Timeout loading BNBUSDT');
    assert.match(m.message, /500/);
    await srv.waitForLine(/^\[SERVER\] Error: /);
    assert.ok(srv.lines.includes(`[SERVER] Error: ${m.message}`), srv.lines.join('\n'));
  } finally {
    await sim.control('/fault', { route: 'binance_klines', clear: true });
    await srv.stop();
  }
});

test('an unknown timeframe is refused with its code, the provider is not asked and the chart shown goes on', async () => {
  const srv = await startServer({ sim, config: CONFIG });
  try {
    const ws = await srv.ws();
    ws.send({ type: 'subscribe', instrument: 'BTCUSDT', timeframe: 'M1' });
    const history = await ws.nextOfType('history', 15000);
    await sim.control('/requests', undefined, { method: 'DELETE' });
    for (const timeframe of ['m1', 'M2', '']) {
      ws.send({ type: 'change_timeframe', instrument: 'BTCUSDT', timeframe });
      assert.deepEqual(await ws.nextOfType('error', 5000),
        { type: 'error', message: `Temporalidad no válida: ${timeframe}`, code: 'timeframe_invalid' });
    }
    // A page naming one: the error, then the empty page any failed page request gets.
    ws.send({ type: 'load_more', instrument: 'BTCUSDT', timeframe: 'X', before_time: history.candles[0].time, count: 10 });
    assert.deepEqual(await ws.nextOfType('error', 5000),
      { type: 'error', message: 'Temporalidad no válida: X', code: 'timeframe_invalid' });
    assert.equal((await ws.nextOfType('historical_data', 5000)).candles.length, 0);
    assert.equal((await sim.requests('binance_klines')).requests.length, 0);
    assert.equal((await ws.nextOfType('candle_update', 5000)).instrument, 'BTCUSDT');
  } finally {
    await srv.stop();
  }
});

test('live requests are refused while a replay session exists', async () => {
  const srv = await startServer({ sim, config: CONFIG });
  try {
    const ws = await srv.ws();
    const from = new Date(Date.now() - 20 * 86400e3).toISOString().slice(0, 10);
    ws.send({ type: 'backtest_start', instrument: 'BTCUSDT', timeframe: 'D', from_date: from, balance: 1000 });
    await ws.nextOfType('replay_window', 30000);
    ws.send({ type: 'subscribe', instrument: 'BTCUSDT', timeframe: 'M5' });
    ws.send({ type: 'load_more', before_time: 1700000000 });
    await srv.waitForLine(/^\[SERVER\] Ignoring live 'subscribe' request because backtest is active\.$/);
    await srv.waitForLine(/^\[SERVER\] Ignoring live 'load_more' request because backtest is active\.$/);
    await ws.settled();
  } finally {
    await srv.stop();
  }
});

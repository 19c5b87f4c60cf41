// Live charts through a provider outage made with market-sim's outage control: the page is
// told how each chart's feed stands (feed_status), the stream and the history are asked
// again with back-off, and once the provider is back the chart holds every candle the
// provider has, equal to the provider's; a chart opened during the outage from a stored
// range loads offline and catches up when the provider returns.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SIM_CONFIG, simForFile } from './lib/sim.mjs';
import { startServer } from './lib/server.mjs';

// Back-off of 0.1, 0.2, 0.4 ... 3 s instead of 1, 2, 4 ... 30 s.
const ENV = { BRIVANTA_TEST_RECONNECT_MS: '100' };
// Library texts that must never reach the page.
const RAW = /connection|refused|reset by peer|end of stream|timed out|HTTP status|websocket|json|asio|beast/i;

const sim = simForFile({ tickMs: 200 });

// The chart as the page holds it: history, then merges and live updates applied in order.
function applyLive(chart, m) {
  if (m.type === 'history') return m.candles.map((c) => ({ ...c }));
  if (m.type === 'history_merge') {
    const kept = m.from === null ? [] : chart.filter((c) => c.time < m.from);
    return kept.concat(m.candles.map((c) => ({ ...c })));
  }
  if (m.type === 'candle_update') {
    const last = chart.at(-1);
    if (last && last.time === m.candle.time) chart[chart.length - 1] = { ...m.candle };
    else if (!last || m.candle.time > last.time) chart.push({ ...m.candle });
  }
  return chart;
}

// The provider's newest candles as the server reads them (oldest first, the forming last).
async function providerCandles(instrument, timeframe) {
  if (instrument.includes('_')) {
    const res = await fetch(`${sim.oandaRest}/instruments/${instrument}/candles?granularity=${timeframe}&count=1000&price=M`,
      { headers: { authorization: 'Bearer sim-key' } });
    return (await res.json()).candles.map((c) => ({
      time: Date.parse(c.time) / 1000, open: Number(c.mid.o), high: Number(c.mid.h), low: Number(c.mid.l),
      close: Number(c.mid.c), volume: c.volume,
    }));
  }
  const interval = { M1: '1m', M5: '5m' }[timeframe];
  const res = await fetch(`${sim.binanceRest}/klines?symbol=${instrument}&interval=${interval}&limit=1000`);
  return (await res.json()).map((k) => ({
    time: k[0] / 1000, open: Number(k[1]), high: Number(k[2]), low: Number(k[3]), close: Number(k[4]),
    volume: Math.trunc(Number(k[5])),
  }));
}

// One chart on a socket of its own, recording what the page would apply and the feed states.
async function openChart(srv, instrument, timeframe) {
  const ws = await srv.ws({ feedStatus: true });
  const chart = { instrument, timeframe, ws, candles: [], statuses: [], merges: 0 };
  ws.send({ type: 'subscribe', instrument, timeframe });
  chart.candles = applyLive([], await ws.nextOfType('history', 20000));
  chart.pump = async (until, timeoutMs = 20000) => {
    const end = Date.now() + timeoutMs;
    for (;;) {
      if (until()) return;
      assert.ok(Date.now() < end, `${instrument} ${timeframe}: ${until} within ${timeoutMs} ms; states ${chart.statuses.map((s) => s.state)}`);
      let m;
      try { m = await ws.next(Math.max(1, end - Date.now())); } catch { continue; }
      if (m.type === 'feed_status') {
        assert.equal(m.instrument, instrument);
        assert.equal(m.timeframe, timeframe);
        chart.statuses.push(m);
      } else {
        if (m.type === 'history_merge') chart.merges += 1;
        chart.candles = applyLive(chart.candles, m);
      }
    }
  };
  return chart;
}

const lastState = (chart) => chart.statuses.at(-1)?.state;

test('an outage under M1 and M5 charts of both providers ends with every provider candle, and the states in order', async () => {
  // 65 s before a five-minute boundary ten minutes ago: the 75-s outage below skips one
  // whole M1 candle and ends the M5 candle that was forming.
  const boundary = Math.floor(Date.now() / 300000) * 300 - 600;
  const start = boundary - 65;
  await sim.reset();
  await sim.control('/clock', { now: start });
  const srv = await startServer({ sim, config: { ...SIM_CONFIG, candle_store: false }, env: ENV });
  const charts = [];
  try {
    for (const [instrument, timeframe] of [['BTCUSDT', 'M1'], ['BTCUSDT', 'M5'], ['EUR_USD', 'M1'], ['EUR_USD', 'M5']])
      charts.push(await openChart(srv, instrument, timeframe));
    // Connected, with live ticks folded into the forming candle.
    for (const c of charts) await c.pump(() => lastState(c) === 'connected' && c.candles.at(-1).volume > 0);

    await sim.control('/outage', { down: true });
    await sim.control('/clock', { now: start + 75 });
    for (const c of charts) await c.pump(() => c.statuses.filter((s) => s.state !== 'connected').length >= 3);
    // Back: each stream reconnects within its back-off and the history fills the gap.
    await sim.control('/outage', { down: false });
    for (const c of charts) await c.pump(() => lastState(c) === 'connected' && c.merges > 0);

    for (const c of charts) {
      const what = `${c.instrument} ${c.timeframe}`;
      const states = c.statuses.map((s) => s.state).filter((s, i, all) => i === 0 || s !== all[i - 1]);
      assert.match(states.join(','), /^connected,reconnecting(,down)?,connected$/, what);
      const failing = c.statuses.filter((s) => s.state !== 'connected');
      assert.deepEqual(failing.map((s) => s.attempt), failing.map((_, i) => i + 1), `${what}: attempts counted`);
      for (const s of failing) {
        assert.ok(s.retry_in > 0 && s.retry_in <= 3.6, `${what}: retry_in ${s.retry_in}`);
        assert.ok(s.reason && !RAW.test(s.reason), `${what}: reason in the page's words: ${s.reason}`);
      }

      // Every provider candle from the chart's first on, the closed ones equal.
      const provider = (await providerCandles(c.instrument, c.timeframe)).filter((p) => p.time >= c.candles[0].time);
      assert.deepEqual(c.candles.map((x) => x.time), provider.map((p) => p.time), `${what}: the candles' times`);
      assert.deepEqual(c.candles.slice(0, -1), provider.slice(0, -1), `${what}: the closed candles`);
      assert.equal(c.candles.at(-1).open, provider.at(-1).open, `${what}: the forming candle`);
      const period = c.timeframe === 'M1' ? 60 : 300;
      assert.ok(c.candles.at(-1).time > Math.floor(start / period) * period, `${what}: candles of the outage are in`);
    }
  } finally {
    for (const c of charts) c.ws.close();
    await sim.control('/outage', { down: false });
    await srv.stop();
  }
});

test('a chart opened during an outage loads from the store offline, and catches up when the provider is back', async () => {
  const now = Math.floor(Date.now() / 60000) * 60 - 1200 + 20;
  await sim.reset();
  await sim.control('/clock', { now });
  const srv = await startServer({ sim, config: SIM_CONFIG, env: ENV });
  const ws = await srv.ws({ feedStatus: true });
  try {
    ws.send({ type: 'subscribe', instrument: 'BTCUSDT', timeframe: 'M5' });
    const online = await ws.nextOfType('history', 20000);
    await srv.waitForLine(/^\[SERVER\] History sent to queue\.$/);
    // The store writes on its own thread: a later subscription of the range reads it locally.
    await new Promise((r) => setTimeout(r, 500));

    await sim.control('/outage', { down: true });
    // An unstored timeframe: the trader is told in the program's words; the feed keeps asking.
    ws.send({ type: 'change_timeframe', instrument: 'BTCUSDT', timeframe: 'M1' });
    const error = await ws.nextOfType('error', 20000);
    const reason = /^Proveedor no disponible: Binance no entregó el historial de BTCUSDT \((.+)\)$/.exec(error.message);
    assert.ok(reason && !RAW.test(reason[1]), error.message);
    const down = await ws.nextOfType('feed_status', 5000);
    assert.deepEqual([down.timeframe, down.state, down.attempt], ['M1', 'down', 1]);

    // The stored timeframe opens from the store, marked offline.
    ws.send({ type: 'change_timeframe', instrument: 'BTCUSDT', timeframe: 'M5' });
    let chart = applyLive([], await ws.nextOfType('history', 20000));
    assert.deepEqual(chart, online.candles.slice(0, -1), 'the stored candles, without the forming one');
    const offline = await ws.nextOfType('feed_status', 5000);
    assert.deepEqual([offline.timeframe, offline.state, offline.attempt], ['M5', 'offline', 1]);
    assert.ok(offline.reason && !RAW.test(offline.reason), offline.reason);

    // Back: the provider's candles since the last stored one, merged, and the stream.
    await sim.control('/clock', { now: now + 300 });
    await sim.control('/outage', { down: false });
    const merge = await ws.nextOfType('history_merge', 20000);
    assert.ok(merge.from !== null && merge.from <= chart.at(-1).time, `merged from ${merge.from}`);
    chart = applyLive(chart, merge);
    const provider = (await providerCandles('BTCUSDT', 'M5')).filter((p) => p.time >= chart[0].time);
    assert.deepEqual(chart, provider);
    const times = new Set(merge.indicators.rsi.map((p) => p.time));
    assert.deepEqual(merge.candles.map((c) => c.time).filter((t) => times.has(t)), merge.candles.map((c) => c.time),
      'the merged candles carry their indicator points');
    for (;;) {
      const s = await ws.nextOfType('feed_status', 20000);
      if (s.state === 'connected') break;
      assert.equal(s.state, 'offline');
    }
  } finally {
    ws.close();
    await sim.control('/outage', { down: false });
    await srv.stop();
  }
});

test('a stream that goes quiet is stale, and the candles it skipped are filled when it speaks again', async () => {
  const now = Math.floor(Date.now() / 60000) * 60 - 900 + 30;
  await sim.reset();
  await sim.control('/clock', { now });
  const srv = await startServer({ sim, config: { ...SIM_CONFIG, candle_store: false },
    env: { ...ENV, BRIVANTA_TEST_STALE_MS: '1000' } });
  let chart;
  try {
    chart = await openChart(srv, 'ETHUSDT', 'M1');
    await chart.pump(() => lastState(chart) === 'connected');
    await sim.control('/outage', { mute: true });
    await chart.pump(() => lastState(chart) === 'stale', 10000);
    // Two minutes pass without a tick on the stream.
    await sim.control('/clock', { now: now + 120 });
    await sim.control('/outage', { mute: false });
    await chart.pump(() => lastState(chart) === 'connected' && chart.merges > 0);
    const provider = (await providerCandles('ETHUSDT', 'M1')).filter((p) => p.time >= chart.candles[0].time);
    assert.deepEqual(chart.candles.slice(0, -1), provider.slice(0, -1));
    assert.deepEqual(chart.candles.map((c) => c.time), provider.map((p) => p.time));
  } finally {
    chart?.ws.close();
    await srv.stop();
  }
});

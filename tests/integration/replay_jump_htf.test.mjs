// Jumps to a date and time inside a replay, the higher timeframe beside it and the order
// of a trade's stop-loss and take-profit inside one candle, taken from one-minute candles.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SIM_CONFIG, simForFile } from './lib/sim.mjs';
import { startServer } from './lib/server.mjs';
import { startBacktest, untilSync } from './lib/replay.mjs';

const NOW = '2026-12-01T12:00:00Z';
const H = 3600;

const sim = simForFile({ tickMs: 0, now: NOW });

async function withServer(body) {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    await body(await srv.ws(), srv);
  } finally {
    await srv.stop();
  }
}

async function start(ws, msg) {
  return (await startBacktest(ws, msg)).batch;
}

const hits = (msgs) => msgs.filter((m) => /^trade_(sl|tp)_hit$/.test(m.type));

test('a jump forward is a forward step of that many candles; back it rewinds', async () => {
  await withServer(async (ws) => {
    const batch = await start(ws, { instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-10', balance: 10000 });
    const first = batch.candles.at(-1);
    const base = batch.current_index;
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 0.5, stop_loss: first.close - 0.0015, take_profit: first.close + 0.0200 });
    const trade = (await ws.nextOfType('trade_opened')).trade;

    // Into the middle of the candle 150 hours on: it lands on that candle.
    ws.send({ type: 'backtest_jump', time: first.time + 150 * H + 1800 });
    const byJump = await untilSync(ws);
    const jump = byJump.find((m) => m.type === 'replay_jump');
    assert.ok(jump, 'answered with replay_jump');
    assert.equal(jump.current_index, base + 150);
    assert.equal(jump.candles.at(-1).time, first.time + 150 * H);
    assert.equal(jump.clamped, false);
    assert.equal(jump.time, first.time + 150 * H + 1800);
    assert.ok(byJump.indexOf(jump) < byJump.indexOf(hits(byJump)[0]), 'the state first, then the hits');
    assert.deepEqual(hits(byJump).map((h) => h.trade.id), [trade.id]);
    assert.ok(!byJump.some((m) => m.type === 'replay_candle'), 'one message, not one per candle');
    const afterJump = byJump.at(-1);

    // Back to the start as a date text (UTC): a rewind that reopens the trade.
    const iso = new Date(first.time * 1000).toISOString().slice(0, 16).replace('T', ' ');
    ws.send({ type: 'backtest_jump', time: iso });
    const back = (await untilSync(ws)).find((m) => m.type === 'replay_jump');
    assert.equal(back.current_index, base);
    assert.deepEqual(back.open_trades.map((t) => t.id), [trade.id]);
    assert.deepEqual(back.closed_trades, []);

    // The same distance as a seek: the same account.
    ws.send({ type: 'replay_seek', index: 150, frontend_offset: base });
    const bySeek = await untilSync(ws);
    assert.deepEqual(hits(bySeek).map((h) => h.trade), hits(byJump).map((h) => h.trade));
    assert.deepEqual(bySeek.at(-1).closed_trades, afterJump.closed_trades);
    assert.equal(bySeek.at(-1).balance, afterJump.balance);
  });
});

test('a jump refuses bad times and times after the history, and clamps times before it', async () => {
  await withServer(async (ws) => {
    const batch = await start(ws, { instrument: 'EUR_USD', timeframe: 'H4', from_date: '2026-11-10', balance: 10000 });
    const cases = [
      ['not a date', 'mañana', 'replay_jump_invalid'],
      ['no time', null, 'replay_jump_invalid'],
      ['an impossible date', '2026-02-30 10:00', 'replay_jump_invalid'],
      ['an object', { t: 1 }, 'replay_jump_invalid'],
      ['after the history', '2027-01-01T00:00:00Z', 'replay_jump_after_history'],
    ];
    for (const [name, time, code] of cases) {
      ws.send({ type: 'backtest_jump', time });
      const msgs = await untilSync(ws);
      const err = msgs.find((m) => m.type === 'error');
      assert.ok(err, name);
      assert.equal(err.code, code, name);
      assert.ok(err.message.length > 10, name);
      assert.ok(!msgs.some((m) => m.type === 'replay_jump'), name);
      assert.equal(msgs.at(-1).current_index, batch.current_index, `${name}: the replay did not move`);
    }
    ws.send({ type: 'backtest_jump', time: 86400 });
    const jump = (await untilSync(ws)).find((m) => m.type === 'replay_jump');
    assert.equal(jump.current_index, 0);
    assert.equal(jump.clamped, true);
  });
});

// The aggregate of the revealed candles from `from` on.
function aggregate(candles, from) {
  const inside = candles.filter((c) => c.time >= from);
  return {
    time: from,
    open: inside[0].open,
    high: Math.max(...inside.map((c) => c.high)),
    low: Math.min(...inside.map((c) => c.low)),
    close: inside.at(-1).close,
    volume: inside.reduce((s, c) => s + c.volume, 0),
  };
}

test('the higher timeframe is made of revealed candles only and follows steps, jumps and play', async () => {
  await withServer(async (ws) => {
    await start(ws, { instrument: 'EUR_USD', timeframe: 'M15', from_date: '2026-11-20', balance: 10000 });
    ws.send({ type: 'replay_htf', timeframe: 'M5' });
    assert.equal((await ws.nextOfType('error')).code, 'replay_htf_invalid');

    ws.send({ type: 'replay_htf', timeframe: 'H4' });
    const whole = await ws.nextOfType('replay_htf');
    assert.equal(whole.timeframe, 'H4');
    let htf = whole.candles;
    const check = async (where) => {
      const state = (await untilSync(ws)).at(-1);
      const cur = state.candles.at(-1);
      const last = htf.at(-1);
      const from = Math.floor(cur.time / (4 * H)) * 4 * H;
      assert.deepEqual(last, aggregate(state.candles, from), `${where}: the forming H4 candle`);
      assert.ok(htf.every((c) => c.time <= cur.time), `${where}: nothing after the current candle`);
      return state;
    };
    await check('first view');
    const rsi = whole.indicators.rsi;
    assert.ok(rsi.length > 0 && rsi.every((p) => htf.some((c) => c.time === p.time)), 'RSI points on H4 candles');

    const merge = (m) => {
      for (const c of m.candles) {
        const i = htf.findIndex((x) => x.time === c.time);
        if (i >= 0) htf[i] = c; else htf.push(c);
      }
    };
    for (const bars of [1, 3, 17]) {
      ws.send({ type: 'replay_step', bars });
      const msgs = await untilSync(ws);
      const up = msgs.filter((m) => m.type === 'replay_htf_update');
      assert.equal(up.length, 1, `one update after a step of ${bars}`);
      merge(up[0]);
      await check(`after ${bars} steps`);
    }
    // A rewind and a jump send the whole view again.
    ws.send({ type: 'replay_step', direction: 'back', bars: 30 });
    htf = (await untilSync(ws)).find((m) => m.type === 'replay_htf').candles;
    const state = await check('after a rewind');
    ws.send({ type: 'backtest_jump', time: state.candles.at(-1).time + 20 * H });
    htf = (await untilSync(ws)).find((m) => m.type === 'replay_htf').candles;
    await check('after a jump');

    // Play: an update follows every iteration; the pause sends the whole view.
    ws.send({ type: 'replay_play', speed: 100 });
    const played = [];
    while (played.filter((m) => m.type === 'replay_htf_update').length < 3) played.push(await ws.next(10000));
    ws.send({ type: 'replay_pause' });
    const paused = [];
    for (;;) {
      const m = await ws.next(10000);
      paused.push(m);
      if (m.type === 'replay_paused') break;
    }
    htf = paused.filter((m) => m.type === 'replay_htf').at(-1).candles;
    await check('after play');

    ws.send({ type: 'replay_htf', timeframe: null });
    const off = await ws.nextOfType('replay_htf');
    assert.equal(off.timeframe, '');
    ws.send({ type: 'replay_step' });
    assert.ok(!(await untilSync(ws)).some((m) => m.type === 'replay_htf_update'), 'no updates once turned off');
  });
});

// H1 candles of 2026-11-09 and -10 around 1.1000; the one of 2026-11-10 01:00 reaches
// 1.1060 and 1.0940, both levels of a buy with stop-loss 1.0950 and take-profit 1.1050.
const DAY0 = Date.parse('2026-11-09T00:00:00Z') / 1000;
const WIDE = DAY0 + 25 * H;
function hourCandles() {
  return Array.from({ length: 48 }, (_, i) => {
    const time = DAY0 + i * H;
    return time === WIDE
      ? { time, open: 1.1, high: 1.106, low: 1.094, close: 1.1, volume: 60 }
      : { time, open: 1.1, high: 1.1004, low: 1.0996, close: 1.1, volume: 60 };
  });
}
// Its minutes: quiet, with the take-profit (or the stop-loss) reached at 01:10 and the other
// level at 01:40.
function minuteCandles(tpFirst) {
  return Array.from({ length: 60 }, (_, m) => {
    const time = WIDE + m * 60;
    const c = { time, open: 1.1, high: 1.1002, low: 1.0998, close: 1.1, volume: 1 };
    const up = { ...c, high: 1.106 };
    const down = { ...c, low: 1.094 };
    if (m === 10) return tpFirst ? up : down;
    if (m === 40) return tpFirst ? down : up;
    return c;
  });
}

test('stop-loss and take-profit in one candle: ordered by its one-minute candles, fetched once', async () => {
  await sim.control('/candles', { instrument: 'EUR_USD', timeframe: 'H1', candles: hourCandles() });
  const minuteRequests = async () => (await sim.requests('oanda_candles')).requests.filter((r) => r.query.granularity === 'M1');
  try {
    const cases = [
      ['take-profit first', true, 'trade_tp_hit', 1.105, 'm1'],
      ['stop-loss first', false, 'trade_sl_hit', 1.095, 'm1'],
      ['no minute candles (provider failure): fixed rule', null, 'trade_sl_hit', 1.095, 'fixed'],
    ];
    // A server of its own per case: each one keeps the minutes it fetched in its own store.
    for (const [name, tpFirst, type, exit, rule] of cases) {
      await withServer(async (ws) => {
        if (tpFirst === null) {
          await sim.control('/candles', { instrument: 'EUR_USD', timeframe: 'M1', candles: null });
        } else {
          await sim.control('/candles', { instrument: 'EUR_USD', timeframe: 'M1', candles: minuteCandles(tpFirst) });
        }
        const batch = await start(ws, { instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-10', balance: 10000 });
        assert.equal(batch.candles.at(-1).time, WIDE - H, name);
        await sim.control('/requests', undefined, { method: 'DELETE' });
        if (tpFirst === null) await sim.control('/fault', { route: 'oanda_candles', status: 503, times: 3 });
        ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 1, stop_loss: 1.095, take_profit: 1.105 });
        const trade = (await ws.nextOfType('trade_opened')).trade;
        ws.send({ type: 'replay_step' });
        const msgs = await untilSync(ws);
        const hit = hits(msgs);
        assert.equal(hit.length, 1, name);
        assert.equal(hit[0].type, type, name);
        assert.equal(hit[0].trade.id, trade.id, name);
        assert.equal(hit[0].trade.exit_price, exit, name);
        assert.equal(hit[0].trade.exit_rule, rule, name);
        assert.equal(msgs.at(-1).closed_trades[0].exit_rule, rule, name);
        const asked = (await minuteRequests()).length;
        assert.ok(asked >= 1, `${name}: the minutes were asked for`);
        // Back and over the candle again: the minutes are not fetched twice.
        ws.send({ type: 'replay_step', direction: 'back', bars: 1 });
        assert.equal((await untilSync(ws)).at(-1).open_trades[0].exit_rule, undefined, name);
        ws.send({ type: 'replay_step' });
        assert.equal(hits(await untilSync(ws))[0].trade.exit_rule, rule, name);
        assert.equal((await minuteRequests()).length, asked, `${name}: fetched once`);
        await sim.control('/fault', { route: 'oanda_candles', clear: true });
      });
    }
  } finally {
    await sim.control('/candles', { instrument: 'EUR_USD', timeframe: 'H1', candles: null });
    await sim.control('/candles', { instrument: 'EUR_USD', timeframe: 'M1', candles: null });
  }
});

// The replay never shows or trades on prices from after the replayed moment (the end of
// the current candle), and never places or loses an order behind the trader's back:
// orders with a price wait for a later candle, timeframe changes stand on candles that
// have ended, a forward seek is a step, rewinds take back later orders, orders survive a
// timeframe change and a saved session, and numbers that are not finite are refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SIM_CONFIG, simForFile } from './lib/sim.mjs';
import { lineAfter, startServer } from './lib/server.mjs';
import { startBacktest, untilSync } from './lib/replay.mjs';

const NOW = '2026-12-01T12:00:00Z';
const TF_SECONDS = { M1: 60, M5: 300, M15: 900, M30: 1800, H1: 3600, H4: 14400, D: 86400, W: 604800 };

const sim = simForFile({ tickMs: 1000, now: NOW });

async function withBacktest(msg, body) {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    const { batch } = await startBacktest(ws, msg);
    await body(ws, batch, srv);
  } finally {
    await srv.stop();
  }
}

// The candles and indicator points a message carries.
function timesIn(m) {
  const candles = [];
  if (m.candle) candles.push(m.candle);
  if (Array.isArray(m.candles)) candles.push(...m.candles);
  const points = [];
  for (const set of [m.indicators, m.all_indicators]) {
    if (!set || typeof set !== 'object') continue;
    for (const key of ['rsi', 'stoch_k', 'stoch_d']) {
      const v = set[key];
      if (Array.isArray(v)) points.push(...v);
      else if (v && typeof v === 'object') points.push(v);
    }
  }
  return { candles: candles.map((c) => c.time), points: points.map((p) => p.time) };
}

// Nothing in `msgs` starts after the current candle `current` of a session of timeframe
// `tf`, so nothing holds a price from after the moment current + length.
function assertNothingLater(msgs, current, where) {
  for (const m of msgs) {
    const { candles, points } = timesIn(m);
    for (const t of [...candles, ...points]) {
      assert.ok(t <= current, `${where}: ${m.type} carries ${new Date(t * 1000).toISOString()} after the current candle ${new Date(current * 1000).toISOString()}`);
    }
  }
}

function lastCandle(rewind) {
  return rewind.candles[rewind.candles.length - 1];
}

async function changeTimeframe(ws, tf) {
  ws.send({ type: 'backtest_change_timeframe', timeframe: tf });
  const msgs = [];
  for (;;) {
    const m = await ws.next(60000);
    if (m.type === 'candle_update' || m.type === 'backtest_progress') continue;
    msgs.push(m);
    if (m.type === 'backtest_timeframe_changed') return msgs;
  }
}

test('orders with a price inside the current candle stay pending and fill on the next candle that reaches them', async () => {
  await withBacktest({ instrument: 'EUR_USD', timeframe: 'M15', from_date: '2026-11-20', balance: 10000 }, async (ws, batch) => {
    const cur = batch.candles.at(-1);
    const below = (cur.low + cur.close) / 2;
    const above = (cur.close + cur.high) / 2;
    const cases = [
      ['buy limit under the close', 'BUY', below],
      ['buy stop over the close', 'BUY', above],
      ['sell limit over the close', 'SELL', above],
      ['sell stop under the close', 'SELL', below],
      ['at the candle high', 'SELL', cur.high],
      ['at the candle low', 'BUY', cur.low],
    ];
    const orders = [];
    for (const [name, direction, price] of cases) {
      ws.send({ type: 'trade_open', direction, lot_size: 0.1, entry_price: price });
      const opened = await ws.nextOfType('trade_opened');
      assert.equal(opened.trade.status, 'pending', name);
      assert.equal(opened.trade.entry_price, price, name);
      assert.ok(!opened.open_trades.some((t) => t.id === opened.trade.id), name);
      orders.push({ name, price, id: opened.trade.id });
    }
    // Step until each has filled: it fills on the first revealed candle whose range holds
    // its price, at its price and with that candle's time.
    const fills = new Map();
    for (let n = 0; n < 400 && fills.size < orders.length; ++n) {
      ws.send({ type: 'replay_step' });
      const step = await ws.nextOfType('replay_candle');
      const c = step.candle;
      for (const o of orders) {
        if (fills.has(o.id)) continue;
        const open = step.open_trades.find((t) => t.id === o.id) || step.closed_trades.find((t) => t.id === o.id);
        const reaches = c.low <= o.price && o.price <= c.high;
        assert.equal(!!open, reaches, `${o.name}: filled ${!!open} on a candle that ${reaches ? 'reaches' : 'misses'} ${o.price}`);
        if (open) {
          assert.equal(open.entry_time, c.time, o.name);
          assert.equal(open.entry_price, o.price, o.name);
          fills.set(o.id, c.time);
        }
      }
    }
    assert.equal(fills.size, orders.length, 'every order filled within the steps');
  });
});

// What the trader sees of the account: the balance and the three lists in id order.
function account(m) {
  const sorted = (list) => [...(list || [])].sort((x, y) => (x.id < y.id ? -1 : 1));
  return { balance: m.balance, open: sorted(m.open_trades), pending: sorted(m.pending_trades), closed: sorted(m.closed_trades) };
}

test('a timeframe change is a change of view: the clock and the account stay as they were', async () => {
  await withBacktest({ instrument: 'EUR_USD', timeframe: 'M15', from_date: '2026-11-20', balance: 10000 }, async (ws) => {
    // A trade opened and closed, one left open and an order, all before 17:15 M15.
    ws.send({ type: 'replay_seek', index: 65, frontend_offset: (await untilSync(ws)).at(-1).current_index });
    let state = (await untilSync(ws)).at(-1);
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 1 });
    const first = (await ws.nextOfType('trade_opened')).trade;
    ws.send({ type: 'replay_step', bars: 2 });
    await untilSync(ws);
    ws.send({ type: 'trade_close', trade_id: first.id });
    await ws.nextOfType('trade_closed');
    ws.send({ type: 'trade_open', direction: 'SELL', lot_size: 0.5 });
    const sell = (await ws.nextOfType('trade_opened')).trade;
    ws.send({ type: 'replay_step', bars: 2 });
    state = (await untilSync(ws)).at(-1);
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 0.1, entry_price: lastCandle(state).close - 0.05 });
    await ws.nextOfType('trade_opened');
    state = (await untilSync(ws)).at(-1);
    assert.equal(lastCandle(state).time, Date.parse('2026-11-20T17:15:00Z') / 1000);
    const clock = Date.parse('2026-11-20T17:30:00Z') / 1000;
    assert.equal(state.clock, clock);
    const before = account(state);
    const close = lastCandle(state).close;

    // Each change: the chart's last candle (forming above M15), the same clock and account;
    // a probe (a rewind of no candle) shows the same account too.
    const cases = [
      ['H1', '2026-11-20T17:00:00Z'],
      ['H4', '2026-11-20T16:00:00Z'],
      ['M15', '2026-11-20T17:15:00Z'],
      ['M5', '2026-11-20T17:25:00Z'],   // finer: loaded, standing on the clock
      ['H1', '2026-11-20T17:00:00Z'],
      ['M5', '2026-11-20T17:25:00Z'],
    ];
    for (const [tf, last] of cases) {
      const msgs = await changeTimeframe(ws, tf);
      const batch = msgs.at(-1);
      assert.equal(batch.timeframe, tf);
      assert.equal(batch.clock, clock, `${tf}: the clock stays`);
      assert.equal(batch.candles.at(-1).time, Date.parse(last) / 1000, tf);
      assert.equal(batch.candles.at(-1).close, close, `${tf}: the last price is the clock's`);
      assert.deepEqual(account(batch), before, `${tf}: the account stays`);
      assertNothingLater(msgs, Date.parse(last) / 1000, tf);
      ws.send({ type: 'replay_step', direction: 'back', bars: 0 });
      const probe = (await untilSync(ws)).at(-1);
      assert.equal(probe.clock, clock, `${tf}: the probe keeps the clock`);
      assert.deepEqual(account(probe), before, `${tf}: the probe shows the same account`);
    }

    // A trade opened now is dated after the earlier ones, also on a higher timeframe.
    await changeTimeframe(ws, 'H1');
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 0.1 });
    const later = (await ws.nextOfType('trade_opened')).trade;
    assert.ok(later.entry_time >= sell.entry_time, 'not stamped before the trades already open');
    // A step on H1 ends the forming 17:00 candle: the clock goes to 18:00, on M5 candles.
    ws.send({ type: 'replay_step', bars: 1 });
    const stepped = (await untilSync(ws)).at(-1);
    assert.equal(stepped.clock, Date.parse('2026-11-20T18:00:00Z') / 1000);
    assert.equal(lastCandle(stepped).time, Date.parse('2026-11-20T17:00:00Z') / 1000);
  });
});

test('a command sent for another replay, or overtaken while it waited, is dropped', async () => {
  await withBacktest({ instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-10', balance: 10000 }, async (ws, batch, srv) => {
    const old = (await untilSync(ws)).at(-1);
    assert.match(old.session_id, /^[0-9a-f]{16}$/);
    ws.send({ type: 'backtest_start', instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-10', balance: 5000 });
    await ws.nextOfType('backtest_loaded', 60000);
    const fresh = await ws.nextOfType('replay_window', 10000);
    assert.notEqual(fresh.session_id, old.session_id);
    const cases = [
      ['a step', { type: 'replay_step', bars: 3 }],
      ['a seek', { type: 'replay_seek', index: 40, frontend_offset: 0 }],
      ['a jump', { type: 'backtest_jump', time: fresh.candles.at(-1).time + 20 * 3600 }],
      ['an order', { type: 'trade_open', direction: 'BUY', lot_size: 1 }],
    ];
    for (const [what, cmd] of cases) {
      const from = srv.lines.length;
      ws.send({ ...cmd, session_id: old.session_id });
      const got = await untilSync(ws);
      const now = got.at(-1);
      assert.equal(now.current_index, fresh.current_index, what);
      assert.deepEqual(now.open_trades, [], what);
      assert.ok(!got.some((m) => m.type === 'replay_candle' || m.type === 'trade_opened'), what);
      await lineAfter(srv, /dropped: it was sent for replay/, from);
    }

    // A step that waits for one-minute candles from a slow provider, overtaken by a load.
    const cur = fresh.candles.at(-1);
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 1, stop_loss: cur.close - 0.00001, take_profit: cur.close + 0.00001 });
    await ws.nextOfType('trade_opened');
    await sim.control('/fault', { route: 'oanda_candles', delay_ms: 1500, times: 1 });
    const from = srv.lines.length;
    ws.send({ type: 'replay_step', bars: 1 });
    await new Promise((r) => setTimeout(r, 300));
    const other = await srv.ws();
    other.send({ type: 'backtest_start', instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-12', balance: 700 });
    await other.nextOfType('replay_window', 60000);
    const after = (await untilSync(other)).at(-1);
    await new Promise((r) => setTimeout(r, 1500));
    const settled = (await untilSync(other)).at(-1);
    assert.equal(settled.current_index, after.current_index, 'the old step never moved the new replay');
    assert.equal(settled.balance, 700);
    await lineAfter(srv, /dropped: another replay was loaded/, from);
  });
});

test('a forward seek closes a trade at its stop-loss exactly like the same number of steps', async () => {
  await withBacktest({ instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-10', balance: 10000 }, async (ws, batch) => {
    const cur = batch.candles.at(-1);
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 0.5, stop_loss: cur.close - 0.0015, take_profit: cur.close + 0.0200 });
    const trade = (await ws.nextOfType('trade_opened')).trade;
    const N = 150;
    ws.send({ type: 'replay_seek', index: N, frontend_offset: batch.current_index });
    const bySeek = await untilSync(ws);
    const seekHits = bySeek.filter((m) => /^trade_(sl|tp)_hit$/.test(m.type));
    assert.equal(seekHits.length, 1, 'the seek tested the trade on every candle it passed');
    assert.equal(seekHits[0].type, 'trade_sl_hit');
    assert.equal(bySeek.filter((m) => m.type === 'replay_candle').length, N);
    const afterSeek = bySeek.at(-1);

    ws.send({ type: 'replay_step', direction: 'back', bars: N });
    const rw = (await untilSync(ws)).at(-1);
    assert.equal(rw.current_index, batch.current_index);
    assert.deepEqual(rw.open_trades.map((t) => t.id), [trade.id]);
    const stepHits = [];
    for (let k = 0; k < N; ++k) {
      ws.send({ type: 'replay_step' });
      stepHits.push(...(await untilSync(ws)).filter((m) => /^trade_(sl|tp)_hit$/.test(m.type)));
    }
    const afterSteps = (await untilSync(ws)).at(-1);
    assert.deepEqual(stepHits.map((h) => h.trade), seekHits.map((h) => h.trade));
    assert.equal(afterSteps.balance, afterSeek.balance);
    assert.deepEqual(afterSteps.closed_trades, afterSeek.closed_trades);
    assert.equal(afterSteps.current_index, afterSeek.current_index);
  });
});

test('rewinds take back later orders; orders survive a timeframe change and a saved session', async () => {
  await withBacktest({ instrument: 'EUR_USD', timeframe: 'M15', from_date: '2026-11-20', balance: 10000 }, async (ws, batch) => {
    const start = batch.current_index;
    ws.send({ type: 'replay_step', bars: 5 });
    const at5 = (await untilSync(ws)).at(-1);
    const c = lastCandle(at5);
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 0.2, entry_price: c.close - 0.05, stop_loss: c.close - 0.06 });
    const order = (await ws.nextOfType('trade_opened')).trade;

    ws.send({ type: 'replay_step', direction: 'back', bars: 3 });
    const back = (await untilSync(ws)).at(-1);
    assert.equal(back.current_index, start + 2);
    assert.deepEqual(back.pending_trades, [], 'an order placed later is taken back by the rewind');
    ws.send({ type: 'replay_step', bars: 3 });
    const again = (await untilSync(ws)).at(-1);
    assert.deepEqual(again.pending_trades.map((t) => t.id), [order.id], 'placed again on its own candle');

    const msgs = await changeTimeframe(ws, 'H1');
    const tfBatch = msgs.at(-1);
    const afterTf = (await untilSync(ws)).at(-1);
    // The H1 candle now shown ended no later than the M15 candle where the order was
    // placed; the order waits until the replay reaches that time again.
    const carried = [...tfBatch.pending_trades, ...afterTf.pending_trades].map((t) => t.id);
    ws.send({ type: 'replay_step', bars: 2 });
    const later = (await untilSync(ws)).at(-1);
    assert.deepEqual(later.pending_trades.map((t) => t.id), [order.id], `carried over the timeframe change (${carried})`);

    ws.send({ type: 'backtest_save', drawings: [] });
    const saved = await ws.nextOfType('backtest_saved');
    ws.send({ type: 'backtest_load', filename: saved.filename });
    const loaded = await ws.nextOfType('backtest_loaded_session', 20000);
    assert.deepEqual(loaded.pending_trades.map((t) => t.id), [order.id]);
    assert.deepEqual(loaded.pending_trades[0], later.pending_trades[0]);

    // The trader's start date, not the first day of the preloaded history, is listed.
    ws.send({ type: 'backtest_list_sessions' });
    const listed = (await ws.nextOfType('sessions_list')).sessions.find((s) => s.filename === saved.filename);
    assert.equal(listed.target_date, '2026-11-20');
  });
});

test('an order with a number that is not finite, or another direction, is refused and the session still saves and loads', async () => {
  await withBacktest({ instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-20', balance: 10000 }, async (ws) => {
    const cases = [
      ['lot size "nan"', '{"type":"trade_open","direction":"BUY","lot_size":"nan"}', /lot_size/],
      ['lot size "inf"', '{"type":"trade_open","direction":"BUY","lot_size":"inf"}', /lot_size/],
      ['lot size "1e400"', '{"type":"trade_open","direction":"BUY","lot_size":"1e400"}', /lot_size/],
      ['stop-loss "-inf"', '{"type":"trade_open","direction":"SELL","lot_size":0.1,"stop_loss":"-inf"}', /stop_loss/],
      ['entry price "nan"', '{"type":"trade_open","direction":"SELL","lot_size":0.1,"entry_price":"nan"}', /entry_price/],
      ['risk "inf"', '{"type":"trade_open","direction":"BUY","lot_size":0.1,"risk_percent":"inf"}', /risk_percent/],
      ['direction "buy"', '{"type":"trade_open","direction":"buy","lot_size":0.1}', /BUY o SELL/],
      ['direction "HOLD"', '{"type":"trade_open","direction":"HOLD","lot_size":0.1}', /BUY o SELL/],
    ];
    for (const [name, text, re] of cases) {
      ws.send(text);
      const err = await ws.nextOfType('error');
      assert.match(err.message, /^Orden no válida: /, name);
      assert.match(err.message, re, name);
    }
    ws.send({ type: 'trade_open', direction: 'SELL', lot_size: 0.1 });
    await ws.nextOfType('trade_opened');
    const state = (await untilSync(ws)).at(-1);
    assert.equal(state.open_trades.length, 1, 'nothing refused was kept');

    ws.send({ type: 'backtest_save', drawings: [] });
    const saved = await ws.nextOfType('backtest_saved');
    ws.send({ type: 'backtest_load', filename: saved.filename });
    const loaded = await ws.nextOfType('backtest_loaded_session', 20000);
    assert.equal(loaded.open_trades.length, 1);
  });
});

test('saving over another backtest\'s file asks first; the same backtest saves again silently', async () => {
  await withBacktest({ instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-20', balance: 10000 }, async (ws, batch, srv) => {
    ws.send({ type: 'backtest_save', drawings: [] });
    const first = await ws.nextOfType('backtest_saved');
    ws.send({ type: 'backtest_save', drawings: [] });
    assert.equal((await ws.nextOfType('backtest_saved')).filename, first.filename);

    // Another backtest of the same instrument, timeframe and dates: a different session.
    ws.send({ type: 'backtest_start', instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-20', balance: 500 });
    await ws.nextOfType('replay_window', 60000);
    ws.send({ type: 'backtest_save', drawings: [] });
    assert.deepEqual(await ws.nextOfType('backtest_save_conflict'), { type: 'backtest_save_conflict', filename: first.filename });
    ws.send({ type: 'backtest_load', filename: first.filename });
    const kept = await ws.nextOfType('backtest_loaded_session', 20000);
    assert.equal(kept.initial_balance, 10000, 'the file was not replaced');

    ws.send({ type: 'backtest_start', instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-20', balance: 500 });
    await ws.nextOfType('replay_window', 60000);
    ws.send({ type: 'backtest_save', drawings: [], overwrite: true });
    assert.equal((await ws.nextOfType('backtest_saved')).filename, first.filename);
    ws.send({ type: 'backtest_load', filename: first.filename });
    assert.equal((await ws.nextOfType('backtest_loaded_session', 20000)).initial_balance, 500);
  });
});

// A small deterministic generator, so a failing sequence can be replayed.
function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

test('random steps, seeks, rewinds, timeframe changes and orders: one clock, no future, the same account as the replay had', async () => {
  const seed = Number(process.env.BRIVANTA_PROPERTY_SEED || 20261216);
  const rand = rng(seed);
  const pick = (arr) => arr[Math.floor(rand() * arr.length)];
  const int = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));
  await withBacktest({ instrument: 'EUR_USD', timeframe: 'M15', from_date: '2026-11-18', balance: 10000 }, async (ws) => {
    let tf = 'M15';
    let state = (await untilSync(ws)).at(-1);
    const log = [];
    // The account each moment last had in the replay as it went (a rewind cuts off what
    // lies after the moment it goes back to).
    const seen = new Map();
    const remember = (st) => seen.set(st.clock, JSON.stringify(account(st)));
    remember(state);
    for (let n = 0; n < 160; ++n) {
      const cur = lastCandle(state);
      const before = state;
      const forming = state.clock < cur.time + TF_SECONDS[tf];
      const r = rand();
      let action;
      if (r < 0.3) action = { type: 'replay_step', bars: int(1, 6) };
      else if (r < 0.42) action = { type: 'replay_step', direction: 'back', bars: int(0, 8) };
      else if (r < 0.54) action = { type: 'replay_seek', index: int(-10, 20), frontend_offset: state.current_index };
      else if (r < 0.6) action = { type: 'backtest_change_timeframe', timeframe: pick(['M5', 'M15', 'H1', 'H4'].filter((t) => t !== tf)) };
      else if (r < 0.72) {
        const dir = pick(['BUY', 'SELL']);
        const sign = dir === 'BUY' ? 1 : -1;
        action = { type: 'trade_open', direction: dir, lot_size: pick([0.01, 0.1, 1]),
          stop_loss: rand() < 0.8 ? cur.close - sign * (0.0002 + rand() * 0.003) : null,
          take_profit: rand() < 0.8 ? cur.close + sign * (0.0002 + rand() * 0.003) : null };
      } else if (r < 0.82) {
        const dir = pick(['BUY', 'SELL']);
        action = { type: 'trade_open', direction: dir, lot_size: 0.1, entry_price: cur.close + (rand() - 0.5) * 0.004,
          stop_loss: rand() < 0.5 ? cur.close - (dir === 'BUY' ? 1 : -1) * 0.004 : null };
      } else if (r < 0.85) {
        // A page of older history, also when asked for beyond the cursor.
        action = { type: 'backtest_load_more_history', current_offset: state.current_index + int(-300, 300), count: int(1, 400) };
      } else if (r < 0.88 && state.open_trades.length) {
        action = { type: 'trade_close', trade_id: pick(state.open_trades).id };
      } else if (r < 0.91 && state.open_trades.some((t) => t.lot_size >= 0.2)) {
        action = { type: 'trade_partial_close', trade_id: state.open_trades.find((t) => t.lot_size >= 0.2).id, lot_size: 0.1 };
      } else if (r < 0.94 && state.open_trades.length) {
        action = { type: 'trade_modify', trade_id: pick(state.open_trades).id, take_profit: null };
      } else if (state.pending_trades.length) {
        action = { type: 'trade_cancel_pending', trade_id: pick(state.pending_trades).id };
      } else {
        action = { type: 'replay_step', bars: 1 };
      }
      log.push(JSON.stringify(action));
      const where = `seed ${seed}, action ${n}: ${log.slice(-4).join(' | ')}`;
      let msgs;
      if (action.type === 'backtest_change_timeframe') {
        msgs = await changeTimeframe(ws, action.timeframe);
        msgs.push(...await untilSync(ws));
      } else {
        ws.send(action);
        msgs = await untilSync(ws);
      }
      state = msgs.at(-1);
      const now = lastCandle(state).time;
      const newTf = action.type === 'backtest_change_timeframe' ? action.timeframe : tf;
      // Nothing later than the clock reaches the page.
      assertNothingLater(msgs, now, where);
      assert.ok(now < state.clock && state.clock <= now + TF_SECONDS[newTf], `${where}: the clock lies in the last candle`);
      for (const t of [...state.open_trades, ...state.pending_trades, ...state.closed_trades]) {
        assert.ok(t.entry_time < state.clock && (t.exit_time ?? 0) < state.clock, `${where}: trade ${t.id} after the clock`);
      }
      // Where the replay stands after the command.
      if (action.type === 'backtest_change_timeframe') {
        assert.equal(state.clock, before.clock, `${where}: a timeframe change moved the clock`);
        assert.deepEqual(account(state), account(before), `${where}: a timeframe change touched the account`);
      } else if (action.type === 'replay_step' && action.direction === 'back') {
        assert.equal(state.current_index, Math.max(0, before.current_index - action.bars), where);
        assert.ok(state.clock <= before.clock, where);
      } else if (action.type === 'replay_step') {
        assert.equal(state.current_index, Math.min(state.total - 1, before.current_index + action.bars - (forming ? 1 : 0)), where);
      } else if (action.type === 'replay_seek') {
        assert.equal(state.current_index, Math.max(0, Math.min(state.total - 1, before.current_index + action.index)), where);
      } else {
        assert.equal(state.current_index, before.current_index, where);
        assert.equal(state.clock, before.clock, where);
      }
      // A rewind gives the account the replay had at that moment.
      if (state.clock < before.clock || (action.type === 'replay_step' && action.direction === 'back')) {
        if (seen.has(state.clock)) assert.equal(JSON.stringify(account(state)), seen.get(state.clock), `${where}: rewound account`);
        for (const k of [...seen.keys()]) if (k > state.clock) seen.delete(k);
      }
      remember(state);
      // The balance is the initial balance plus what the closed trades made.
      const closedSum = state.closed_trades.reduce((s, t) => s + (t.pnl_usd ?? 0), 0);
      assert.ok(Math.abs(state.balance - (10000 + closedSum)) < 1e-6, `${where}: balance ${state.balance} vs ${10000 + closedSum}`);
      for (const m of msgs) {
        if (m.type === 'error' && !/^trade_(modify|partial_close)_refused$/.test(m.code)) assert.fail(`${where}: ${m.message}`);
      }
      tf = newTf;
    }
  });
});

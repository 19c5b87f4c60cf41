// Managing open trades and trading costs through brivanta-server against market-sim:
// trade_modify (levels, pending entry, trailing stop, refusals), break-even, partial
// close, tags, spread and commission from config.json, the journal columns of the CSV,
// the settings route, and session files with every new member and of the earlier form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { SIM_CONFIG, simForFile } from './lib/sim.mjs';
import { startBacktest } from './lib/replay.mjs';
import { startServer } from './lib/server.mjs';

const COSTS = { spread_pips: { forex_major: 1.0 }, commission_per_lot: { forex_major: 3.5 } };
const CONFIG = { ...SIM_CONFIG, trading_costs: COSTS };
const NOW = '2026-12-01T12:00:00Z';
const EVENT_KEYS = ['type', 'trade', 'balance', 'open_trades', 'pending_trades', 'closed_trades', 'stats', 'session_id'];
const round8 = (v) => Number(v.toFixed(8));

const sim = simForFile({ tickMs: 1000, now: NOW });

async function stepOne(ws) {
  ws.send({ type: 'replay_step' });
  return (await ws.nextOfType('replay_candle')).candle;
}

async function refused(ws, msg, code) {
  ws.send(msg);
  const m = await ws.nextOfType('error');
  assert.equal(m.code, code, JSON.stringify(m));
  assert.ok(typeof m.message === 'string' && m.message.length > 0);
  return m;
}

test('costs, levels, break-even, partial close, tags, CSV and session files', async () => {
  const srv = await startServer({ sim, config: CONFIG });
  try {
    const costs = (await srv.get('/api/config/costs')).json;
    assert.deepEqual(costs.trading_costs, COSTS);
    assert.deepEqual(Object.keys(costs.defaults.spread_pips), ['forex_major', 'forex_other', 'metal', 'index', 'crypto']);

    const ws = await srv.ws();
    const { loaded, batch } = await startBacktest(ws, {
      instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-20', balance: 5000 });
    assert.equal(loaded.spread_pips, 1);
    assert.equal(loaded.commission_per_lot, 3.5);
    const close = batch.candles.at(-1).close;

    // A buy fills at the ask; its entry side's commission and the spread are its costs so far.
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 1, stop_loss: round8(close - 0.005), risk_percent: 1,
      tags: ['breakout'] });
    const buy = (await ws.nextOfType('trade_opened')).trade;
    assert.equal(buy.entry_price, round8(close + 0.0001));
    assert.equal(buy.commission_usd, 3.5);
    assert.equal(buy.costs_usd, 13.5);
    assert.equal(buy.initial_stop_loss, round8(close - 0.005));
    assert.deepEqual(buy.tags, ['breakout']);
    // The sixteen members first, in their order, the new ones after them.
    assert.deepEqual(Object.keys(buy).slice(0, 16), ['id', 'instrument', 'direction', 'entry_time', 'entry_price',
      'lot_size', 'stop_loss', 'take_profit', 'exit_time', 'exit_price', 'pnl_pips', 'pnl_usd', 'status', 'result',
      'risk_percent', 'notes']);

    // Levels on the wrong side of the bid are refused and change nothing.
    const wrong = await refused(ws, { type: 'trade_modify', trade_id: buy.id, stop_loss: round8(close + 0.001) },
      'trade_modify_refused');
    assert.match(wrong.message, /lado equivocado/);
    await refused(ws, { type: 'trade_modify', trade_id: buy.id, take_profit: round8(close - 0.001) }, 'trade_modify_refused');
    await refused(ws, { type: 'trade_modify', trade_id: buy.id, entry_price: close }, 'trade_modify_refused');
    await refused(ws, { type: 'trade_modify', trade_id: 'nope', stop_loss: 1 }, 'trade_modify_refused');
    await refused(ws, { type: 'trade_modify', trade_id: buy.id, stop_loss: 'inf' }, 'trade_modify_refused');

    ws.send({ type: 'trade_modify', trade_id: buy.id, stop_loss: round8(close - 0.003), take_profit: round8(close + 0.05),
      trailing_stop_pips: 40 });
    const modified = await ws.nextOfType('trade_modified');
    assert.deepEqual(Object.keys(modified), EVENT_KEYS);
    assert.equal(modified.trade.stop_loss, round8(close - 0.003));
    assert.equal(modified.trade.take_profit, round8(close + 0.05));
    assert.equal(modified.trade.trailing_stop_pips, 40);
    assert.equal(modified.trade.initial_stop_loss, round8(close - 0.005), 'R counts from the stop it opened with');
    assert.deepEqual(modified.open_trades.map((t) => t.stop_loss), [round8(close - 0.003)]);

    // A pending order's entry moves; its levels follow the new entry.
    ws.send({ type: 'trade_open', direction: 'SELL', lot_size: 0.5, entry_price: round8(close + 0.05) });
    const order = (await ws.nextOfType('trade_opened')).trade;
    ws.send({ type: 'trade_modify', trade_id: order.id, entry_price: round8(close + 0.04), stop_loss: round8(close + 0.045) });
    const moved = await ws.nextOfType('trade_modified');
    assert.equal(moved.trade.entry_price, round8(close + 0.04));
    assert.deepEqual(moved.pending_trades.map((t) => [t.id, t.entry_price]), [[order.id, round8(close + 0.04)]]);
    await refused(ws, { type: 'trade_modify', trade_id: order.id, entry_price: round8(close + 0.046) }, 'trade_modify_refused');

    // One candle later: the trailing stop may have followed its high, never beyond 40 pips behind it.
    const c1 = await stepOne(ws);
    ws.send({ type: 'replay_sync' });
    const sync = await ws.nextOfType('replay_rewind');
    const trailed = sync.open_trades.find((t) => t.id === buy.id);
    assert.equal(trailed.stop_loss, Math.max(round8(close - 0.003), round8(c1.high - 0.004)));

    // Break-even only once the bid is beyond the entry.
    ws.send({ type: 'trade_break_even', trade_id: buy.id });
    const be = await ws.nextOfType(c1.close > buy.entry_price ? 'trade_modified' : 'error');
    if (be.type === 'trade_modified') assert.equal(be.trade.stop_loss, buy.entry_price);
    else assert.equal(be.code, 'trade_modify_refused');

    // Partial close at the bid: a closed record of 0.4 lots linked to the trade, 0.6 lots left.
    for (const lots of [0, 1, 2, -1]) {
      await refused(ws, { type: 'trade_partial_close', trade_id: buy.id, lot_size: lots }, 'trade_partial_close_refused');
    }
    ws.send({ type: 'trade_partial_close', trade_id: buy.id, lot_size: 0.4 });
    const part = await ws.nextOfType('trade_partially_closed');
    assert.deepEqual(Object.keys(part), [...EVENT_KEYS.slice(0, -1), 'remaining', 'session_id']);
    assert.equal(part.trade.parent_id, buy.id);
    assert.notEqual(part.trade.id, buy.id);
    assert.equal(part.trade.lot_size, 0.4);
    assert.equal(part.trade.exit_price, c1.close);
    assert.equal(part.trade.commission_usd, 2.8);
    assert.equal(part.trade.costs_usd, 6.8);
    const pips = Math.round((c1.close - buy.entry_price) * 100000) / 10;
    assert.equal(part.trade.pnl_pips, pips);
    assert.equal(part.trade.pnl_usd, Math.round((pips * 4 - 2.8) * 100) / 100);
    assert.equal(part.remaining.id, buy.id);
    assert.equal(part.remaining.lot_size, 0.6);
    assert.equal(part.remaining.commission_usd, 2.1);
    assert.equal(part.balance, Math.round((5000 + part.trade.pnl_usd) * 100) / 100);
    // The position is still open: its part is in the balance, the statistics count it when the rest closes.
    assert.equal(part.stats.total_trades, 0);
    assert.equal(part.stats.total_costs_usd, 0);

    ws.send({ type: 'trade_update_tags', trade_id: part.trade.id, tags: [' london ', 'scalp', 'london', ''] });
    assert.deepEqual(await ws.nextOfType('tags_updated'), { type: 'tags_updated', trade_id: part.trade.id, tags: ['london', 'scalp'] });
    await refused(ws, { type: 'trade_update_tags', trade_id: part.trade.id, tags: 'x' }, 'trade_tags_refused');
    await refused(ws, { type: 'trade_update_tags', trade_id: 'nope', tags: [] }, 'trade_tags_refused');

    // The journal columns of the CSV.
    ws.send({ type: 'backtest_export_csv' });
    const rows = (await ws.nextOfType('backtest_csv_ready')).content.split('\r\n');
    assert.match(rows[0], /,Result,Notes,Instrument,Balance,R,Costs,Tags$/);
    const cells = rows[1].split(',');
    const real = (v) => (Number.isInteger(v) ? `${v}.0` : String(v));
    assert.deepEqual(cells.slice(-5), ['EUR_USD', real(part.balance),
      part.trade.r_multiple ? real(part.trade.r_multiple) : '', '6.8', 'london scalp']);

    // A session file with every new member round-trips.
    ws.send({ type: 'backtest_save', drawings: [] });
    const saved = await ws.nextOfType('backtest_saved');
    const text = readFileSync(join(srv.dir, 'backtests', saved.filename), 'latin1');
    for (const member of ['"spread_pips": 1.0', '"commission_per_lot": 3.5', '"trailing_stop_pips": 40.0', '"trail_since": ',
      `"parent_id": "${buy.id}"`, '"tags": ["london", "scalp"]', '"initial_stop_loss": ', '"costs_usd": 6.8']) {
      assert.ok(text.includes(member), member);
    }
    ws.send({ type: 'backtest_load', filename: saved.filename });
    const ls = await ws.nextOfType('backtest_loaded_session', 10000);
    assert.equal(ls.spread_pips, 1);
    assert.equal(ls.commission_per_lot, 3.5);
    // In lists, an open trade adds what it risks at its stop-loss: the move from its entry
    // to the stop and both sides' commission.
    const rem = part.remaining;
    const risk = Math.max(0, 2 * 3.5 * rem.lot_size - (rem.stop_loss - rem.entry_price) * rem.lot_size * 100000);
    assert.deepEqual(ls.open_trades, [{ ...rem, risk_usd: Math.round(risk * 100) / 100 }]);
    assert.deepEqual(ls.closed_trades, [{ ...part.trade, tags: ['london', 'scalp'] }]);
    assert.deepEqual(ls.pending_trades, moved.pending_trades);
  } finally {
    await srv.stop();
  }
});

test('a session file of the earlier form loads, without costs', async () => {
  const srv = await startServer({ sim, config: CONFIG });
  try {
    const trade = (id, extra) => ({
      id, instrument: 'EUR_USD', direction: 'BUY', entry_time: 1700000000, entry_price: 1.1, lot_size: 0.1,
      stop_loss: 1.09, take_profit: null, exit_time: null, exit_price: null, pnl_pips: null, pnl_usd: null,
      status: 'open', result: null, risk_percent: 1.0, notes: '', ...extra,
    });
    const candles = [0, 1, 2].map((i) => ({ time: 1700000000 + 3600 * i, open: 1.1, high: 1.101, low: 1.099, close: 1.1 + 0.001 * i, volume: 1 }));
    const doc = {
      instrument: 'EUR_USD', granularity: 'H1', all_candles: candles, all_indicators: { rsi: [], stoch_k: [], stoch_d: [] },
      current_index: 1, balance: 10012.5, initial_balance: 10000.0,
      open_trades: [trade('0000aaaa')],
      closed_trades: [trade('0000bbbb', { exit_time: 1700003600, exit_price: 1.10125, pnl_pips: 12.5, pnl_usd: 12.5,
        status: 'closed', result: 'TP', notes: 'antigua' })],
      future_trades: [], from_date: '2023-11-14', created_at: '2023-11-14T00:00:00+00:00', drawings: [],
      pending_trades: [], future_pending_trades: [], target_date: '2023-11-14',
    };
    mkdirSync(join(srv.dir, 'backtests'), { recursive: true });
    writeFileSync(join(srv.dir, 'backtests', 'EUR_USD_H1_20231114.json'), JSON.stringify(doc));
    const ws = await srv.ws();
    ws.send({ type: 'backtest_load', filename: 'EUR_USD_H1_20231114.json' });
    const ls = await ws.nextOfType('backtest_loaded_session', 10000);
    assert.equal(ls.spread_pips, 0);
    assert.equal(ls.balance, 10012.5);
    assert.equal(ls.open_trades[0].costs_usd, 0);
    assert.deepEqual(ls.open_trades[0].tags, []);
    assert.equal(ls.closed_trades[0].notes, 'antigua');
    assert.equal(ls.stats.total_pnl_usd, 12.5);
    // Its trades are managed like new ones, at today's figures.
    ws.send({ type: 'trade_modify', trade_id: '0000aaaa', stop_loss: 1.095 });
    assert.equal((await ws.nextOfType('trade_modified')).trade.stop_loss, 1.095);
    await stepOne(ws);
    ws.send({ type: 'trade_close', trade_id: '0000aaaa' });
    const closed = (await ws.nextOfType('trade_closed')).trade;
    assert.equal(closed.pnl_usd, 20.0);
    assert.equal(closed.r_multiple, 0.2, 'R against the stop-loss the earlier file held');
  } finally {
    await srv.stop();
  }
});

test('trading costs are set in the settings route and checked', async () => {
  const srv = await startServer({ sim, config: { oanda: CONFIG.oanda, indicators: CONFIG.indicators } });
  try {
    assert.equal((await srv.get('/api/config/costs')).json.trading_costs, null);
    const costs = { spread_pips: { crypto: 2.5, metal: 0.3 }, commission_per_lot: { crypto: 1 },
      instruments: { BTCUSDT: { spread_pips: 5 } } };
    assert.deepEqual((await srv.post('/api/config/save', { trading_costs: costs })).json, { status: 'success' });
    const file = JSON.parse(readFileSync(join(srv.dir, 'config.json'), 'utf8'));
    assert.deepEqual(file.trading_costs, costs);
    assert.equal(file.oanda.api_key, 'sim-key', 'the rest is kept');
    for (const bad of [{ spread_pips: { crypto: -1 } }, { spread_pips: { moon: 1 } }, { spread_pips: 3 }, { other: {} },
      { instruments: { X: { spread_pips: 'a' } } }, [1]]) {
      const r = (await srv.post('/api/config/save', { trading_costs: bad })).json;
      assert.equal(r.status, 'error', JSON.stringify(bad));
    }
    assert.deepEqual((await srv.get('/api/config/costs')).json.trading_costs, costs, 'a refused change is never set');

    // A new backtest takes the instrument's own figure before its kind's.
    const ws = await srv.ws();
    const { loaded } = await startBacktest(ws, { instrument: 'BTCUSDT', timeframe: 'H4', from_date: '2026-10-01', balance: 10000 });
    assert.equal(loaded.spread_pips, 5);
    assert.equal(loaded.commission_per_lot, 1);

    assert.deepEqual((await srv.post('/api/config/save', { trading_costs: null })).json, { status: 'success' });
    assert.equal((await srv.get('/api/config/costs')).json.trading_costs, null);
  } finally {
    await srv.stop();
  }
});

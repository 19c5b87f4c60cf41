// Backtests end to end through brivanta-server against market-sim: loading with
// progress, stepping with stop-loss/take-profit hits, play and pause, rewind and seek,
// trades, sessions, CSV, timeframe change, stop, cancel, and two connections.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { SIM_CONFIG, simForFile } from './lib/sim.mjs';
import { lineAfter, startServer } from './lib/server.mjs';
import { startBacktest, untilSync } from './lib/replay.mjs';

const NOW = '2026-12-01T12:00:00Z';

const sim = simForFile({ tickMs: 1000, now: NOW });

test('a backtest loads with progress, steps, trades, rewinds and keeps its account', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    const { progress, loaded, batch } = await startBacktest(ws, {
      instrument: 'EUR/USD', timeframe: 'H1', from_date: '2026-11-20T00:00:00Z', balance: '5000' });
    assert.ok(progress.length >= 1);
    assert.ok(progress.every((p, i) => p.percent <= 99 && (i === 0 || p.count >= progress[i - 1].count)));
    assert.deepEqual(Object.keys(loaded), ['type', 'total_candles', 'instrument', 'timeframe', 'balance', 'from_date', 'target_date',
      'instrument_info', 'spread_pips', 'commission_per_lot', 'session_id', 'name', 'end_date', 'blind', 'challenge']);
    assert.deepEqual([loaded.name, loaded.end_date, loaded.blind, loaded.challenge], ['EUR_USD H1 2026-11-20', null, null, null]);
    assert.equal(loaded.spread_pips, 0, 'no trading costs without them in config.json');
    assert.equal(loaded.instrument, 'EUR_USD');
    assert.deepEqual(loaded.instrument_info,
      { provider: 'OANDA', name: 'EUR_USD', pip_size: 0.0001, contract_multiplier: 100000, is_forex: true });
    assert.equal(loaded.from_date, '2025-11-20');
    assert.equal(loaded.target_date, '2026-11-20');
    assert.equal(batch.candles.length, 501);
    const cur = batch.candles[batch.candles.length - 1];
    assert.equal(cur.time, Date.parse('2026-11-20T00:00:00Z') / 1000, 'positioned on the target date');
    assert.equal(batch.current_index, batch.global_offset + 500);
    assert.equal(batch.total, loaded.total_candles);
    assert.ok(batch.candles.every((c) => c.time <= cur.time), 'nothing from the future');
    assert.ok(batch.indicators.rsi.every((p) => p.time <= cur.time));
    assert.match(srv.lines.join('\n'), /\[SERVER\] Backtest Start: EUR_USD \| TF: H1 \| Target: 2026-11-20 \(Loading from 2025-11-20\)/);

    // Step three bars: three replay_candle messages with the end-of-step values.
    ws.send({ type: 'replay_step', bars: '3' });
    const steps = [await ws.nextOfType('replay_candle'), await ws.nextOfType('replay_candle'), await ws.nextOfType('replay_candle')];
    assert.deepEqual(steps.map((s) => s.current_index), Array(3).fill(batch.current_index + 3));
    assert.deepEqual(steps.map((s) => s.candle.time), [1, 2, 3].map((k) => cur.time + 3600 * k));
    const close = steps[2].candle.close;

    // A buy with a take-profit just above and a sell with a stop-loss just above.
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 0.1, take_profit: close + 0.0001, stop_loss: 0 });
    const buy = (await ws.nextOfType('trade_opened')).trade;
    assert.equal(buy.entry_price, close);
    assert.equal(buy.stop_loss, null);
    ws.send({ type: 'trade_open', direction: 'SELL', lot_size: 0.1, stop_loss: close + 0.0001 });
    const sell = (await ws.nextOfType('trade_opened')).trade;
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 1, entry_price: close - 0.05 });
    const pending = (await ws.nextOfType('trade_opened')).trade;
    assert.equal(pending.status, 'pending');
    ws.send({ type: 'trade_update_notes', trade_id: buy.id, notes: 'nota, con "comillas"' });
    assert.deepEqual(await ws.nextOfType('notes_updated'), { type: 'notes_updated', trade_id: buy.id });

    // Step until both hit (prices move at least a pip within a few hours).
    const hits = [];
    for (let n = 0; n < 24 && hits.length < 2; ++n) {
      ws.send({ type: 'replay_step' });
      await ws.nextOfType('replay_candle');
      // A step's hits follow its candle, before the answer to the next request.
      ws.send({ type: 'backtest_list_sessions' });
      let m;
      while ((m = await ws.next()).type !== 'sessions_list') if (m.type === 'trade_tp_hit' || m.type === 'trade_sl_hit') hits.push(m);
    }
    assert.equal(hits.length, 2);
    const byId = Object.fromEntries(hits.map((h) => [h.trade.id, h]));
    assert.equal(byId[buy.id].type, 'trade_tp_hit');
    assert.equal(byId[buy.id].trade.exit_price, close + 0.0001);
    assert.equal(byId[sell.id].type, 'trade_sl_hit');
    assert.deepEqual(Object.keys(byId[buy.id]), ['type', 'trade', 'balance', 'stats']);
    const last = hits[hits.length - 1];
    assert.equal(last.stats.total_trades, 2);

    // CSV of the two closed trades.
    ws.send({ type: 'backtest_export_csv' });
    const csv = (await ws.nextOfType('backtest_csv_ready')).content;
    const rows = csv.split('\r\n');
    assert.equal(rows[0], '#,Direction,EntryTime,EntryPrice,ExitTime,ExitPrice,Lots,StopLoss,TakeProfit,PnL_pips,PnL_usd,Result,Notes,'
      + 'Instrument,Balance,R,Costs,Tags');
    assert.equal(rows.length, 4);
    assert.equal(rows[3], '');
    assert.ok(csv.includes('"nota, con ""comillas"""'));

    // Rewind before the trades: they become future trades, the balance returns, and the
    // order placed later is taken back.
    ws.send({ type: 'replay_step', direction: 'back', bars: 30 });
    const rw = await ws.nextOfType('replay_rewind');
    assert.equal(rw.balance, 5000);
    assert.deepEqual(rw.closed_trades, []);
    assert.deepEqual(rw.pending_trades, []);
    assert.equal(rw.global_offset, Math.max(0, rw.current_index - 500), 'the window that ends at the current candle');
    assert.equal(rw.candles.length, rw.current_index + 1 - rw.global_offset);

    // Seek forward to where we were: a step of that many candles, so the trades close
    // again and the order is placed again.
    ws.send({ type: 'replay_seek', index: 30, frontend_offset: rw.current_index });
    const sk = await untilSync(ws);
    const skCandles = sk.filter((m) => m.type === 'replay_candle');
    assert.equal(skCandles.length, 30);
    assert.equal(skCandles[29].current_index, rw.current_index + 30);
    assert.equal(sk.filter((m) => /^trade_(sl|tp)_hit$/.test(m.type)).length, 2);
    assert.deepEqual(skCandles[29].pending_trades.map((t) => t.id), [pending.id]);
    // Targets beyond either end, even where offset + index leaves the integer range, stop at the ends.
    for (const [offset, index, expected] of [[9e18, 9e18, rw.total - 1], [-9e18, -9e18, 0], [5, -100, 0]]) {
      ws.send({ type: 'replay_seek', index, frontend_offset: offset });
      const sync = (await untilSync(ws)).at(-1);
      assert.equal(sync.current_index, expected, `${offset} + ${index}`);
    }
    ws.send({ type: 'replay_seek', index: rw.current_index + 30, frontend_offset: 0 });
    assert.equal((await untilSync(ws)).at(-1).current_index, rw.current_index + 30);

    ws.send({ type: 'trade_cancel_pending', trade_id: pending.id });
    const cancelled = await ws.nextOfType('trade_cancelled');
    assert.deepEqual(cancelled, { type: 'trade_cancelled', trade_id: pending.id, pending_trades: [] });
    // Cancelling an order is a trade event: the replay saves itself.
    await ws.nextOfType('backtest_autosaved');
    ws.send({ type: 'trade_close', trade_id: 'nope' });
    await ws.settled('candle_update');

    // Older history page before the window.
    ws.send({ type: 'backtest_load_more_history', current_offset: 1500, count: 300 });
    const page = await ws.nextOfType('backtest_historical_prepend');
    assert.equal(page.candles.length, 300);
    assert.equal(page.new_offset, 1200);
    assert.equal(page.has_more, true);
  } finally {
    await srv.stop();
  }
});

test('play, pause, save, list, load, delete, timeframe change and stop', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    const other = await srv.ws();
    const { batch } = await startBacktest(ws, { instrument: 'BTCUSDT', timeframe: 'H4', from_date: '2026-10-01', balance: 10000 });
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 0.5 });
    const opened = await ws.nextOfType('trade_opened');
    const open = opened.trade;
    // Open trades carry what they risk at their stop-loss, last: none without one.
    assert.deepEqual(Object.entries(opened.open_trades[0]).at(-1), ['risk_usd', null]);
    assert.equal('risk_usd' in open, false);

    ws.send({ type: 'replay_play', speed: 20 });
    const b1 = await ws.nextOfType('replay_batch', 3000);
    assert.equal(b1.candles.length, 2);
    assert.deepEqual(Object.keys(b1).slice(0, 5), ['type', 'current_index', 'global_offset', 'total', 'balance']);
    ws.send({ type: 'replay_pause' });
    const paused = await ws.nextOfType('replay_paused');
    // No play message follows the pause.
    await ws.expectSilenceExcept('candle_update', 400);

    // The other connection steers the same replay; only it gets the answer.
    other.send({ type: 'replay_step' });
    const otherStep = await other.nextOfType('replay_candle');
    assert.equal(otherStep.current_index, paused.current_index + 1);

    ws.send({ type: 'replay_play', speed: 0 });
    assert.equal((await ws.nextOfType('error')).type, 'error');

    ws.send({ type: 'backtest_save', drawings: [{ name: 'línea' }] });
    const saved = await ws.nextOfType('backtest_saved');
    assert.equal(saved.filename, 'BTCUSDT_H4_20251001.json');
    const text = readFileSync(join(srv.dir, 'backtests', saved.filename), 'latin1');
    assert.ok(/^[\x00-\x7f]*$/.test(text) && text.includes('"l\\u00ednea"') && text.startsWith('{"instrument": "BTCUSDT", "granularity": "H4", '));

    ws.send({ type: 'backtest_list_sessions' });
    const list = await ws.nextOfType('sessions_list');
    assert.deepEqual(list.sessions.map((s) => s.filename), [saved.filename]);
    assert.equal(list.sessions[0].date, '2025-10-01');

    // Timeframe change keeps the account and the open trade.
    ws.send({ type: 'backtest_change_timeframe', timeframe: 'D' });
    const tf = await ws.nextOfType('backtest_timeframe_changed', 30000);
    assert.deepEqual(Object.keys(tf), ['type', 'candles', 'indicators', 'all_indicators', 'target_date', 'from_date',
      'instrument', 'timeframe', 'current_index', 'global_offset', 'total', 'has_more_history', 'balance',
      'open_trades', 'pending_trades', 'closed_trades', 'instrument_info', 'session_id', 'clock']);
    assert.equal(tf.timeframe, 'D');
    assert.equal(tf.instrument_info.name, 'BTCUSDT');
    assert.deepEqual(tf.open_trades.map((t) => t.id), [open.id]);

    // Load the saved file back (a path is reduced to its last component).
    ws.send({ type: 'backtest_load', filename: `sub/${saved.filename}` });
    const ls = await ws.nextOfType('backtest_loaded_session', 10000);
    assert.equal(ls.granularity, 'H4');
    assert.deepEqual(ls.instrument_info,
      { provider: 'BINANCE', name: 'BTCUSDT', pip_size: 1, contract_multiplier: 1, is_forex: false });
    assert.deepEqual(ls.open_trades.map((t) => t.id), [open.id]);
    assert.deepEqual(ls.drawings, [{ name: 'línea' }]);
    assert.equal(ls.candles.length, ls.current_index + 1, 'only the revealed candles');
    ws.send({ type: 'backtest_load', filename: 'missing.json' });
    assert.deepEqual(await ws.nextOfType('error'), { type: 'error', message: 'Archivo de sesión no encontrado', code: 'backtest_session_load_failed' });
    ws.send({ type: 'backtest_load', data: {} });
    assert.deepEqual(await ws.nextOfType('error'), { type: 'error', message: 'No hay datos para cargar', code: 'backtest_session_load_failed' });
    // Files that hold no session, however long their text.
    const pad = ' \n'.repeat(60);
    for (const [name, content] of [['empty_obj.json', `{${pad}}${pad}`], ['empty_list.json', `${pad}[${pad}]`],
      ['null.json', `null${pad}`], ['zero.json', `0.${'0'.repeat(100)}`], ['blank_text.json', '""']]) {
      writeFileSync(join(srv.dir, 'backtests', name), content);
      ws.send({ type: 'backtest_load', filename: name });
      assert.deepEqual(await ws.nextOfType('error'), { type: 'error', message: 'No hay datos para cargar', code: 'backtest_session_load_failed' }, name);
      rmSync(join(srv.dir, 'backtests', name));
    }

    ws.send({ type: 'backtest_delete_session', filename: saved.filename });
    assert.deepEqual((await ws.nextOfType('sessions_list')).sessions, []);
    assert.equal(existsSync(join(srv.dir, 'backtests', saved.filename)), false);

    ws.send({ type: 'backtest_stop' });
    await ws.nextOfType('backtest_stopped');
    // Without a session the replay commands answer nothing.
    ws.send({ type: 'replay_step' });
    ws.send({ type: 'backtest_export_csv' });
    await ws.settled('candle_update');
  } finally {
    await srv.stop();
  }
});

test('a running load can be cancelled; drawings are kept apart for backtests', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    await sim.control('/fault', { route: 'binance_klines', delay_ms: 1000, times: 1 });
    await sim.control('/requests', undefined, { method: 'DELETE' });
    const firstPage = async () => (await sim.requests('binance_klines')).requests[0];
    const until = async (pred) => {
      for (const end = Date.now() + 10000; !(await pred()); await new Promise((r) => setTimeout(r, 20)))
        assert.ok(Date.now() < end, 'market-sim request log never showed the state');
    };
    ws.send({ type: 'backtest_start', instrument: 'ETHUSDT', timeframe: 'M5', from_date: '2026-11-01', balance: 100 });
    await until(async () => (await firstPage())?.status === 0);   // the provider holds the first page
    ws.send({ type: 'backtest_cancel_load' });
    assert.deepEqual(await ws.next(), { type: 'backtest_cancelled' });
    await srv.waitForLine(/^Carga de backtest cancelada por el usuario\.$/);
    // The held page is answered after the cancel; nothing of the load follows it.
    await until(async () => (await firstPage()).status !== 0);
    await ws.settled();

    ws.send({ type: 'save_drawings', instrument: 'EUR/USD', drawings: [1], is_backtest: 1 });
    assert.deepEqual(await ws.next(), { type: 'drawings_saved', instrument: 'EUR/USD', is_backtest: 1 });
    assert.equal(readFileSync(join(srv.dir, 'drawings', 'USD_bt.json'), 'utf8'), '[1]');
    ws.send({ type: 'load_drawings', instrument: 'EUR/USD', is_backtest: 1 });
    assert.deepEqual(await ws.next(), { type: 'drawings_loaded', instrument: 'EUR/USD', drawings: [1], is_backtest: true });
    ws.send({ type: 'load_drawings', instrument: 'EUR/USD' });
    assert.deepEqual(await ws.next(), { type: 'drawings_loaded', instrument: 'EUR/USD', drawings: [], is_backtest: false });
    ws.send({ type: 'save_drawings', drawings: [1] });
    await ws.settled();
  } finally {
    await srv.stop();
  }
});

test('a load that fails sends its error and writes the failure to standard error', async () => {
  const srv = await startServer({ sim, config: { ...SIM_CONFIG, indicators: { RSI: { period: 0 } } } });
  try {
    const ws = await srv.ws();
    ws.send({ type: 'backtest_start', instrument: 'BTCUSDT', timeframe: 'D', from_date: '2026-11-01', balance: 100 });
    const err = await ws.nextOfType('error', 30000);
    assert.match(err.message, /^Error cargando backtest: .*period/);
    assert.equal(err.code, 'backtest_load_failed');
    // The failure's type is readable (not the compiler's internal name).
    await srv.waitForErrLine(/^Failure in backtest load: /);
    assert.ok(srv.errLines.some((l) => /^Failure in backtest load: std::invalid_argument: .*period/.test(l)),
      srv.errLines.join('\n'));
    // Nothing was started: replay commands still answer nothing.
    ws.send({ type: 'replay_step' });
    await ws.settled('candle_update');
  } finally {
    await srv.stop();
  }
});

// A session whose play messages are large: `n` closed trades copied from one real trade.
async function loadBigSession(srv, ws, n) {
  await startBacktest(ws, { instrument: 'BTCUSDT', timeframe: 'H1', from_date: '2026-10-01', balance: 10000 });
  ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 0.1 });
  const { trade } = await ws.nextOfType('trade_opened');
  ws.send({ type: 'trade_close', trade_id: trade.id });
  await ws.nextOfType('trade_closed');
  ws.send({ type: 'backtest_save', drawings: [] });
  const { filename } = await ws.nextOfType('backtest_saved');
  const session = JSON.parse(readFileSync(join(srv.dir, 'backtests', filename), 'utf8'));
  const one = session.closed_trades[0];
  session.closed_trades = Array.from({ length: n }, (_, i) => ({ ...one, id: `T${i}` }));
  ws.send({ type: 'backtest_load', data: session });
  return ws.nextOfType('backtest_loaded_session', 20000);
}

// A line matching `re` written after the first `from` lines.
// The types of the messages a connection receives from now on.
function track(ws) {
  const types = [];
  ws.sock.on('message', (data) => types.push(JSON.parse(data.toString()).type));
  return types;
}

const pauseLine = /^\[REPLAY\] Paused at index (\d+)\. Send queue peak: (\d+) bytes\.$/;
const playEndLine = /^\[REPLAY\] Play loop ended\. Iterations: (\d+)/;

test('a page that stops reading slows the play loop instead of growing the send queue', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    const loaded = await loadBigSession(srv, ws, 3000);
    const types = track(ws);
    ws.send({ type: 'replay_play', speed: 500 });
    const first = await ws.nextOfType('replay_batch', 5000);
    const size = JSON.stringify(first).length;
    assert.ok(size > 500000, `a play message of ${size} bytes`);
    // Three seconds without reading: at the table's pace that is 60 iterations.
    const socket = ws.sock._socket;
    socket.pause();
    await new Promise((r) => setTimeout(r, 3000));
    const before = types.filter((t) => t === 'replay_batch').length;
    socket.resume();
    ws.send({ type: 'replay_pause' });
    const paused = await ws.nextOfType('replay_paused', 20000);
    const [, atPause, peak] = (await srv.waitForLine(pauseLine)).match(pauseLine);
    const iterations = Number((await srv.waitForLine(playEndLine)).match(playEndLine)[1]);
    const received = types.filter((t) => t === 'replay_batch').length;
    // Every iteration reached the page, and the stall held the loop back: what it ran
    // beyond what had been read is what the sockets' buffers hold, not the 60 of the pace.
    assert.equal(received, iterations);
    assert.ok(iterations - before < 30, `${iterations - before} iterations while the page did not read`);
    assert.equal(Number(atPause), paused.current_index);
    assert.equal(paused.current_index, loaded.current_index + 50 * iterations);
    assert.ok(Number(peak) <= 3 * size, `peak queue ${peak} bytes for messages of ${size}`);
  } finally {
    await srv.stop();
  }
});

test('a connection that never reads its answers is closed once its queue passes the bound', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    await startBacktest(ws, { instrument: 'BTCUSDT', timeframe: 'H1', from_date: '2026-10-01', balance: 10000 });
    const closed = new Promise((r) => ws.sock.once('close', r));
    ws.sock._socket.pause();
    for (let i = 0; i < 150; ++i) ws.send({ type: 'backtest_load_more_history', current_offset: 100000, count: 100000 });
    await srv.waitForLine(/^\[SERVER\] Connection not reading: \d+ messages \(\d+ bytes\) waiting; closing it\.$/, 30000);
    ws.sock._socket.resume();
    await closed;
    // The server goes on serving others.
    const other = await srv.ws();
    other.send({ type: 'backtest_list_sessions' });
    await other.nextOfType('sessions_list');
  } finally {
    await srv.stop();
  }
});

test('the latest load request wins, whichever connection asked', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const owner = await srv.ws();
    const other = await srv.ws();
    const ownerGot = track(owner);
    // A session to load from data, and one to change the timeframe of.
    await startBacktest(other, { instrument: 'BTCUSDT', timeframe: 'H4', from_date: '2026-10-01', balance: 500 });
    other.send({ type: 'backtest_save', drawings: [] });
    const { filename } = await other.nextOfType('backtest_saved');
    const saved = JSON.parse(readFileSync(join(srv.dir, 'backtests', filename), 'utf8'));
    const cases = [
      ['a new start', () => other.send({ type: 'backtest_start', instrument: 'BTCUSDT', timeframe: 'H4', from_date: '2026-10-01', balance: 500 }),
        () => other.nextOfType('replay_window', 30000)],
      ['a session load', () => other.send({ type: 'backtest_load', data: saved }),
        () => other.nextOfType('backtest_loaded_session', 10000)],
      ['a cancel', () => other.send({ type: 'backtest_cancel_load' }), () => other.nextOfType('backtest_cancelled')],
    ];
    for (const [what, newer, answer] of cases) {
      for (const running of ['start', 'timeframe change']) {
        const from = srv.lines.length;
        await sim.control('/fault', { route: 'binance_klines', delay_ms: 1500, times: 1 });
        if (running === 'start') owner.send({ type: 'backtest_start', instrument: 'ETHUSDT', timeframe: 'D', from_date: '2026-11-01', balance: 100 });
        else owner.send({ type: 'backtest_change_timeframe', timeframe: 'H1' });   // finer: a load
        await new Promise((r) => setTimeout(r, 300));
        newer();
        await answer();
        const ended = running === 'start' ? 'Carga de backtest cancelada por el usuario.' : '[SERVER] Timeframe change cancelled.';
        await lineAfter(srv, new RegExp(`^${ended.replace(/[.[\]]/g, '\\$&')}$`), from);
        // The cancelled task never replaces the session nor answers.
        await new Promise((r) => setTimeout(r, 1600));
        assert.equal(ownerGot.filter((t) => t === 'backtest_loaded' || t === 'replay_window' || t === 'backtest_timeframe_changed').length, 0,
          `${what} during a ${running}`);
        other.send({ type: 'backtest_save', drawings: [], overwrite: true });
        assert.equal((await other.nextOfType('backtest_saved')).filename, filename, `${what} during a ${running}`);
      }
    }
  } finally {
    await srv.stop();
  }
});

test('play pauses when its connection closes; a load goes on for a page that reloads', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const page = await srv.ws();
    await startBacktest(page, { instrument: 'BTCUSDT', timeframe: 'H4', from_date: '2026-10-01', balance: 1000 });
    page.send({ type: 'replay_play', speed: 10 });
    await page.nextOfType('replay_candle', 3000);
    const from = srv.lines.length;
    await page.close();
    await lineAfter(srv, /^\[REPLAY\] Play paused: the connection that started it closed\.$/, from);
    const watcher = await srv.ws();
    watcher.send({ type: 'replay_pause' });
    const at = (await watcher.nextOfType('replay_paused')).current_index;
    await new Promise((r) => setTimeout(r, 400));
    watcher.send({ type: 'replay_pause' });
    assert.equal((await watcher.nextOfType('replay_paused')).current_index, at);

    // Another connection's play is not paused by this one closing.
    watcher.send({ type: 'replay_play', speed: 10 });
    const bystander = await srv.ws();
    await bystander.close();
    await watcher.nextOfType('replay_candle', 3000);
    await watcher.nextOfType('replay_candle', 3000);
    watcher.send({ type: 'replay_pause' });
    await watcher.nextOfType('replay_paused');

    // A load whose page reloads meanwhile still replaces the session.
    await sim.control('/fault', { route: 'binance_klines', delay_ms: 800, times: 1 });
    const leaving = await srv.ws();
    leaving.send({ type: 'backtest_start', instrument: 'BTCUSDT', timeframe: 'D', from_date: '2026-11-01', balance: 700 });
    await new Promise((r) => setTimeout(r, 200));
    await leaving.close();
    await lineAfter(srv, /Backtest listo\. Ventana enviada/, from, 20000);
    watcher.send({ type: 'backtest_save', drawings: [] });
    assert.equal((await watcher.nextOfType('backtest_saved')).filename, 'BTCUSDT_D_20251101.json');
  } finally {
    await srv.stop();
  }
});

test('a saved session keeps its candles in the store and finds them there or at the provider', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    await startBacktest(ws, { instrument: 'EUR_USD', timeframe: 'M15', from_date: '2026-11-25', balance: 10000 });
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 0.1 });
    const trade = (await ws.nextOfType('trade_opened')).trade;
    ws.send({ type: 'replay_step', bars: 3 });
    ws.send({ type: 'trade_close', trade_id: trade.id });
    await ws.nextOfType('trade_closed');
    ws.send({ type: 'backtest_save', drawings: [] });
    const saved = await ws.nextOfType('backtest_saved');
    const doc = JSON.parse(readFileSync(join(srv.dir, 'backtests', saved.filename), 'utf8'));
    assert.deepEqual(Object.keys(doc).slice(-1), ['candles_ref'], 'the newest member last');
    assert.deepEqual(Object.keys(doc.candles_ref),
      ['provider', 'instrument', 'granularity', 'from', 'to', 'count', 'checksum', 'indicators']);
    assert.match(doc.candles_ref.provider, /^oanda@127\.0\.0\.1:\d+$/);
    assert.equal(doc.all_candles.length, 1, 'the last candle, which may have been forming, stays in the file');
    assert.equal('all_indicators' in doc, false, 'computed again from the candles');

    // From the store, then, once the store is cleared, from the provider with progress.
    const loads = [];
    for (const clear of [false, true]) {
      if (clear) assert.equal((await srv.post('/api/store/clear', {})).json.status, 'success');
      ws.send({ type: 'backtest_load', filename: saved.filename });
      const progress = [];
      for (;;) {
        const m = await ws.next(60000);
        if (m.type === 'backtest_loaded_session') { loads.push({ m, progress }); break; }
        if (m.type === 'backtest_progress') progress.push(m);
        else assert.equal(m.type, 'candle_update', JSON.stringify(m).slice(0, 200));
      }
    }
    assert.equal(loads[0].progress.length, 0);
    assert.ok(loads[1].progress.length >= 1);
    const { session_id: first, ...fromStore } = loads[0].m;
    const { session_id: second, ...fetched } = loads[1].m;
    assert.notEqual(first, second);
    assert.deepEqual(fetched, fromStore);
    assert.equal(fetched.stats.total_trades, 1);
    assert.equal(fetched.closed_trades[0].id, trade.id);
    assert.equal(fetched.total, doc.candles_ref.count + 1);

    // Candles that cannot be had: the load fails, saying so, and the replay stays as it was.
    assert.equal((await srv.post('/api/store/clear', {})).json.status, 'success');
    await sim.control('/fault', { route: 'oanda_candles', status: 400, times: 1000 });
    try {
      ws.send({ type: 'backtest_load', filename: saved.filename });
      const error = await ws.nextOfType('error', 60000);
      assert.equal(error.code, 'backtest_session_load_failed');
      assert.match(error.message, /^No se pudieron obtener las velas de la sesión \(EUR_USD M15 desde 2025-11-25\): Proveedor no disponible: OANDA /);
    } finally {
      await sim.control('/fault', { route: 'oanda_candles', clear: true });
    }
    const after = await untilSync(ws);
    assert.equal(after.at(-1).session_id, second);

    // A file of the earlier form, every candle and the indicator set in it, loads at once.
    const candles = [0, 1, 2].map((i) => ({ time: 1764547200 + i * 900, open: 1.1, high: 1.2, low: 1.0, close: 1.15, volume: 3 }));
    writeFileSync(join(srv.dir, 'backtests', 'old.json'), JSON.stringify({
      instrument: 'EUR_USD', granularity: 'M15', all_candles: candles, all_indicators: { rsi: [], stoch_k: [], stoch_d: [] },
      current_index: 1, balance: 10000, initial_balance: 10000, open_trades: [], closed_trades: [], future_trades: [],
      from_date: '2025-12-01', created_at: '2025-12-01T10:00:00+00:00', drawings: [] }));
    ws.send({ type: 'backtest_load', filename: 'old.json' });
    const old = await ws.nextOfType('backtest_loaded_session');
    assert.equal(old.total, 3);
    assert.deepEqual(old.candles, candles.slice(0, 2));
  } finally {
    await srv.stop();
  }
});

// Named backtests that keep themselves on disk: a trade event saves the replay (never over
// another backtest's file) and the file loads again; an end date stops the replay; a blind
// backtest starts at random inside the loaded range, far enough from both ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SIM_CONFIG, simForFile } from './lib/sim.mjs';
import { startServer } from './lib/server.mjs';
import { startBacktest, untilSync } from './lib/replay.mjs';

const NOW = '2026-12-01T12:00:00Z';
const sim = simForFile({ tickMs: 3600000, now: NOW });

async function withServer(body) {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    await body(await srv.ws(), srv);
  } finally {
    await srv.stop();
  }
}

const day = (s) => Date.parse(`${s}T00:00:00Z`) / 1000;

test('a trade event saves the named replay by itself and the file loads again', async () => {
  await withServer(async (ws) => {
    const { loaded } = await startBacktest(ws, { instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-02', balance: 10000, name: 'Ruptura de Londres' });
    assert.equal(loaded.name, 'Ruptura de Londres');
    assert.equal(loaded.blind, null);
    ws.send({ type: 'replay_step', direction: 'forward', bars: 3 });
    const quiet = await untilSync(ws);
    assert.ok(!quiet.some((m) => m.type === 'backtest_autosaved'), 'steps without a trade event save nothing');

    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 0.1 });
    await ws.nextOfType('trade_opened');
    const saved = await ws.nextOfType('backtest_autosaved');
    assert.equal(saved.filename, 'EUR_USD_H1_20251102.json');

    ws.send({ type: 'backtest_load', filename: saved.filename });
    const back = await ws.nextOfType('backtest_loaded_session', 20000);
    assert.equal(back.open_trades.length, 1);
    assert.equal(back.name, 'Ruptura de Londres');

    // Renamed, the file follows; the list shows the new name.
    ws.send({ type: 'backtest_rename', name: 'Plan B' });
    assert.equal((await ws.nextOfType('backtest_renamed')).name, 'Plan B');
    ws.send({ type: 'backtest_list_sessions' });
    const list = (await ws.nextOfType('sessions_list')).sessions;
    assert.deepEqual(list.map((s) => [s.filename, s.name]), [[saved.filename, 'Plan B']]);

    // Another backtest of the same instrument, timeframe and dates keeps its own file.
    await startBacktest(ws, { instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-02', balance: 500 });
    ws.send({ type: 'trade_open', direction: 'SELL', lot_size: 0.2 });
    assert.equal((await ws.nextOfType('backtest_autosaved')).filename, 'EUR_USD_H1_20251102_2.json');
    ws.send({ type: 'backtest_load', filename: saved.filename });
    const first = await ws.nextOfType('backtest_loaded_session', 20000);
    assert.equal(first.initial_balance, 10000, 'the first backtest\'s file was not replaced');
    assert.equal(first.name, 'Plan B');
  });
});

test('the replay stops at its end date and says so', async () => {
  await withServer(async (ws) => {
    const { loaded, batch } = await startBacktest(ws, { instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-10', end_date: '2026-11-11', balance: 10000 });
    assert.equal(loaded.end_date, '2026-11-11');
    ws.send({ type: 'replay_seek', index: batch.total + 100, frontend_offset: 0 });
    const msgs = await untilSync(ws);
    const state = msgs.at(-1);
    assert.equal(state.current_index, batch.total - 1);
    const last = state.candles.at(-1).time;
    assert.ok(last < day('2026-11-12') && last >= day('2026-11-11'), `last candle ${new Date(last * 1000).toISOString()}`);
    const ended = msgs.find((m) => m.type === 'replay_ended');
    assert.equal(ended?.reason, 'end_date');
    assert.match(ended.message, /fecha final \(2026-11-11\)/);

    // A step beyond is refused with the same notice, and nothing is revealed.
    ws.send({ type: 'replay_step', direction: 'forward', bars: 1 });
    const beyond = await untilSync(ws);
    assert.deepEqual(beyond.map((m) => m.type), ['replay_ended', 'backtest_session_info', 'replay_rewind']);
    assert.equal(beyond.at(-1).current_index, batch.total - 1);

    const { error } = await startBacktest(ws, { instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-10', end_date: '2026-11-10' }, { orError: true });
    assert.match(error.message, /fecha final \(2026-11-10\) debe ser posterior/);
  });
});

test('a blind backtest starts at random inside the range and shows its dates at the end', async () => {
  await withServer(async (ws) => {
    const starts = new Set();
    for (let i = 0; i < 2; i++) {
      const { loaded, batch } = await startBacktest(ws, { instrument: 'EUR_USD', timeframe: 'H1', balance: 10000, blind: true, end_date: '2026-10-31' });
      assert.equal(loaded.blind, 'hidden');
      assert.equal(loaded.name, 'EUR_USD H1 a ciegas');
      const current = batch.candles.at(-1).time;
      // The warm-up (a year for H1) lies before it, at least 500 candles after it.
      assert.ok(current >= day(loaded.from_date) + 365 * 86400, `start ${new Date(current * 1000).toISOString()} leaves no warm-up`);
      assert.ok(batch.current_index <= batch.total - 1 - 500, `start ${batch.current_index} of ${batch.total} leaves no room`);
      assert.ok(current < day('2026-11-01'));
      assert.equal(loaded.target_date, new Date(current * 1000).toISOString().slice(0, 10));
      starts.add(current);

      ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 0.1 });
      const saved = await ws.nextOfType('backtest_autosaved');
      assert.match(saved.filename, /^EUR_USD_H1_blind_[0-9a-f]{8}\.json$/, 'the file name tells no date');
      ws.send({ type: 'backtest_list_sessions' });
      const entry = (await ws.nextOfType('sessions_list')).sessions.find((s) => s.filename === saved.filename);
      assert.equal(entry.blind, 'hidden');

      ws.send({ type: 'backtest_reveal' });
      const revealed = await ws.nextOfType('backtest_revealed');
      assert.equal(revealed.blind, 'revealed');
      assert.equal(revealed.target_date, loaded.target_date);
      assert.equal((await ws.nextOfType('backtest_autosaved')).filename, saved.filename, 'the file keeps the dates shown');
    }
    // Two random starts among thousands of candles.
    assert.equal(starts.size, 2);
  });
});

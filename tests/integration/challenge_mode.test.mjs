// A funded-account challenge played over a backtest through brivanta-server against
// market-sim: the rules at the start (and refused ones), the largest lot, the figures
// sent as they change, a breach while stepping, the replay going on as practice after
// it, a rewind before the breach, and the challenge kept in the session file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SIM_CONFIG, simForFile } from './lib/sim.mjs';
import { startBacktest, untilSync } from './lib/replay.mjs';
import { startServer } from './lib/server.mjs';

const sim = simForFile({ tickMs: 1000, now: '2026-12-01T12:00:00Z' });
const START = { instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-20', balance: 5000 };
const RULES = { account_size: 25000, daily_loss_limit: 40, daily_loss_basis: 'equity', reset_hour: 17,
  reset_zone: 'America/New_York', max_drawdown: 1000, drawdown_kind: 'static', profit_target: 2000,
  min_trading_days: 3, max_lot: 2 };
const UPDATE_KEYS = ['type', 'session_id', 'status', 'rules', 'daily_loss', 'drawdown', 'profit', 'trading_days', 'breach'];

test('challenge rules, updates, a breach while stepping, practice after it and the session file', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    // Rules that cannot be read refuse the start, naming the member.
    for (const [challenge, named] of [[{ daily_loss_limit: 'x' }, 'daily_loss_limit'],
      [{ drawdown_kind: 'weekly' }, 'drawdown_kind'], [{ reset_zone: 'Nowhere/Land' }, 'Nowhere/Land']]) {
      const { error } = await startBacktest(ws, { ...START, challenge }, { orError: true });
      assert.equal(error.code, 'challenge_invalid');
      assert.ok(error.message.includes(named), error.message);
    }
    // A backtest without a challenge says so.
    assert.equal((await startBacktest(ws, START)).loaded.challenge, null);

    const { loaded } = await startBacktest(ws, { ...START, challenge: RULES });
    assert.equal(loaded.balance, 25000, 'the account size is the starting balance');
    assert.deepEqual(Object.keys(loaded).at(-1), 'challenge');
    assert.deepEqual(loaded.challenge.rules, { ...RULES, account_size: 25000 });
    assert.equal(loaded.challenge.state.status, 'active');

    // Above the largest lot: refused with its reason, nothing opened.
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 2.5 });
    const refused = await ws.nextOfType('error');
    assert.equal(refused.code, 'trade_open_refused');
    assert.match(refused.message, /Modo desafío: el lote 2.5 supera el máximo permitido \(2\.0\)/);

    // A trade counts a trading day: the figures are sent.
    ws.send({ type: 'trade_open', direction: 'SELL', lot_size: 2 });
    const opened = await untilSync(ws);
    const first = opened.filter((m) => m.type === 'challenge_update').at(-1);
    assert.ok(first, 'an update after the trade');
    assert.deepEqual(Object.keys(first), UPDATE_KEYS);
    assert.equal(first.trading_days, 1);
    assert.equal(first.breach, null);

    // Two lots against a loss limit of 40: the price moves at least 2 pips some candle.
    let breached = null;
    for (let i = 0; i < 60 && !breached; i++) {
      ws.send({ type: 'replay_step' });
      const msgs = await untilSync(ws);
      const updates = msgs.filter((m) => m.type === 'challenge_update');
      assert.ok(updates.length <= 1, 'one update a step at most');
      breached = updates.find((m) => m.breach);
    }
    assert.ok(breached, 'the limit was broken');
    assert.equal(breached.status, 'breached');
    assert.equal(breached.breach.rule, 'daily_loss');
    assert.equal(breached.breach.limit, 40);
    assert.ok(breached.breach.value >= 40);
    assert.equal(breached.daily_loss, breached.breach.value);
    // A page that comes back is told the challenge as it stands.
    ws.send({ type: 'replay_sync' });
    const info = await ws.nextOfType('backtest_session_info');
    assert.equal(Object.keys(info).at(-1), 'challenge');
    assert.deepEqual(info.challenge.state.breach, breached.breach);

    // Practice goes on: the state stays as it was, nothing more is sent, any lot is taken.
    ws.send({ type: 'replay_step', bars: 3 });
    assert.ok(!(await untilSync(ws)).some((m) => m.type === 'challenge_update'));
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 3 });
    await ws.nextOfType('trade_opened');

    // Kept in the session file and read back.
    ws.send({ type: 'backtest_save' });
    const saved = await ws.nextOfType('backtest_saved');
    ws.send({ type: 'backtest_load', filename: saved.filename });
    const back = await ws.nextOfType('backtest_loaded_session', 20000);
    assert.equal(Object.keys(back).at(-1), 'challenge');
    assert.equal(back.challenge.state.status, 'breached');
    assert.deepEqual(back.challenge.state.breach, breached.breach);

    // Back before the breach: the challenge is on again.
    ws.send({ type: 'replay_step', direction: 'backward', bars: 100 });
    const rewound = (await untilSync(ws)).filter((m) => m.type === 'challenge_update').at(-1);
    assert.ok(rewound, 'an update after the rewind');
    assert.equal(rewound.status, 'active');
    assert.equal(rewound.breach, null);
  } finally {
    await srv.stop();
  }
});

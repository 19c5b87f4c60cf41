// The page's replay state: which answers belong to the replay shown (by session_id), the
// commands that name it, and what the server's messages make of the clock and the account.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ReplayState } from '../../frontend/js/replay_state.js';

// A state showing replay 'A', its first window in.
function shown() {
  const s = new ReplayState();
  assert.equal(s.admits('backtest_loaded', { session_id: 'A' }), true);
  s.loaded({ balance: 1000 });
  s.enter({ instrument: 'EUR_USD', timeframe: 'H1' });
  assert.equal(s.admits('replay_window', { session_id: 'A' }), true);
  s.window({ session_id: 'A' });
  return s;
}

test('answers for another replay than the one shown are ignored; a new replay brings its name', () => {
  for (const [what, setup, type, msg, admitted, sessionAfter] of [
    ['no replay yet: any name', () => new ReplayState(), 'replay_candle', { session_id: 'X' }, true, null],
    ['an answer without a name', shown, 'replay_candle', {}, true, 'A'],
    ['a name that is not text', shown, 'replay_candle', { session_id: 7 }, true, 'A'],
    ['the replay shown', shown, 'trade_opened', { session_id: 'A' }, true, 'A'],
    ['a stale answer', shown, 'replay_candle', { session_id: 'B' }, false, 'A'],
    ['a stale error', shown, 'error', { session_id: 'B' }, false, 'A'],
    ['stale play candles', shown, 'replay_batch', { session_id: 'B' }, false, 'A'],
    ['a stale timeframe change', shown, 'backtest_timeframe_changed', { session_id: 'B' }, false, 'A'],
    ['a new load', shown, 'backtest_loaded', { session_id: 'B' }, true, 'B'],
    ['a saved session loaded', shown, 'backtest_loaded_session', { session_id: 'C' }, true, 'C'],
    ['the first window of the next load', shown, 'replay_window', { session_id: 'D' }, true, 'D'],
  ]) {
    const s = setup();
    assert.equal(s.admits(type, msg), admitted, what);
    assert.equal(s.sessionId, sessionAfter, what);
  }
});

test('replay commands name the replay shown; others and those sent before any replay do not', () => {
  const s = shown();
  for (const type of ['replay_step', 'replay_pause', 'trade_open', 'trade_modify', 'backtest_jump',
    'backtest_load_more_history', 'backtest_save', 'backtest_export_csv']) {
    assert.deepEqual(s.command({ type, x: 1 }), { type, x: 1, session_id: 'A' }, type);
  }
  for (const type of ['backtest_start', 'backtest_load', 'backtest_list_sessions', 'backtest_stop', 'backtest_cancel_load',
    'backtest_change_timeframe', 'load_drawings', 'subscribe']) {
    assert.deepEqual(s.command({ type }), { type }, type);
  }
  assert.deepEqual(new ReplayState().command({ type: 'replay_step' }), { type: 'replay_step' }, 'no replay yet');
});

test('a load starts an empty account; a timeframe change keeps it; play candles stop at a pause', () => {
  const s = new ReplayState();
  s.lists.open = [{ id: 't' }];
  s.loaded({ balance: '2500', spread_pips: 1.5, commission_per_lot: 'x' });
  assert.deepEqual([s.balance, s.initialBalance, s.spreadPips, s.commissionPerLot], [2500, 2500, 1.5, 0]);
  assert.deepEqual(s.lists, { open: [], pending: [], closed: [] }, 'a fresh load has no trades');
  s.enter({ instrument: 'EUR_USD', timeframe: 'H1' });
  s.window({ instrument: 'EUR_USD' });
  s.playing = true;
  assert.equal(s.batch(), 'play', 'batches are play candles');
  // A timeframe change names what the chart shows and keeps the account.
  s.lists.open = [{ id: 't' }];
  s.window({ instrument: 'EUR_USD', timeframe: 'M15', instrument_info: { name: 'EUR_USD', pip: 0.0001 } });
  assert.deepEqual([s.timeframe, s.playing, s.info().pip], ['M15', false, 0.0001]);
  assert.deepEqual([s.balance, s.lists.open.length], [2500, 1], 'the account is kept');
  s.pausePending = true;
  assert.equal(s.batch(), 'drop', 'play candles after a pause was asked');
  s.exit();
  assert.equal(s.batch(), 'drop', 'no replay shown');
});

test('messages set the clock and the account, and say what must be drawn again', () => {
  const trade = (id) => ({ id, lot_size: 1 });
  const s = shown();
  for (const [what, msg, changed, expect] of [
    ['the clock alone', { current_index: 5, total: 10 }, { trades: true, stats: false }, { currentIndex: 5, total: 10, balance: 1000 }],
    ['nothing new', { current_index: 'x', balance: null }, { trades: false, stats: false }, { currentIndex: 5, balance: 1000 }],
    ['a trade opened', { balance: '990.5', open_trades: [trade(1)] }, { trades: true, stats: false }, { balance: 990.5, open: 1 }],
    ['the same lists again', { open_trades: [trade(1)], pending_trades: [] }, { trades: false, stats: false }, { open: 1 }],
    ['empty statistics are not statistics', { stats: {} }, { trades: false, stats: false }, {}],
    ['closed', { open_trades: [], closed_trades: [trade(1)], stats: { trades: 1 } }, { trades: true, stats: true }, { open: 0, closed: 1 }],
    ['one more closed', { closed_trades: [trade(1), trade(2)] }, { trades: true, stats: false }, { closed: 2 }],
  ]) {
    assert.deepEqual(s.apply(msg), changed, what);
    const got = { currentIndex: s.currentIndex, total: s.total, balance: s.balance,
      open: s.lists.open.length, closed: s.lists.closed.length };
    for (const [k, v] of Object.entries(expect)) assert.equal(got[k], v, `${what}: ${k}`);
  }
  assert.deepEqual(s.stats, { trades: 1 });
  // A candle on the last one ends the play.
  s.playing = true;
  s.advanced({ current_index: 8 });
  assert.equal(s.playing, true);
  s.advanced({ current_index: 9 });
  assert.equal(s.playing, false);
  // Tags changed in place: the lists are drawn again although their key is the same.
  s.tagsUpdated({ trade_id: 2, tags: ['a'] });
  assert.deepEqual(s.lists.closed[1].tags, ['a']);
  assert.deepEqual(s.apply({}), { trades: true, stats: false });
});

test('a pause answer stops the play; with no replay shown only the cursor is taken', () => {
  const s = shown();
  s.playing = true;
  s.pausePending = true;
  assert.deepEqual(s.paused({ current_index: 3, balance: 900 }), { trades: true, stats: false });
  assert.deepEqual([s.playing, s.pausePending, s.currentIndex, s.balance], [false, false, 3, 900]);
  s.exit();
  s.pausePending = true;
  assert.equal(s.paused({ current_index: 7, balance: 1 }), null);
  assert.deepEqual([s.pausePending, s.currentIndex, s.balance], [false, 7, 900]);
});

test('history answers are matched in order; a replaced chart or a lost connection drops them', () => {
  const s = shown();
  s.expectHistory('prepend', 4);
  s.expectHistory('fill', 4);
  assert.deepEqual(s.takeHistory(), { kind: 'prepend', generation: 4 });
  s.dropHistory();
  assert.deepEqual(s.takeHistory(), { kind: 'fill', generation: -1 }, 'still taken in turn, for no chart');
  assert.equal(s.takeHistory(), undefined);
  s.expectHistory('prepend', 5);
  s.playing = true;
  assert.equal(s.connectionLost(), true);
  assert.deepEqual([s.takeHistory(), s.playing], [undefined, false]);
});

test('a saved session is paused at its current candle, kept within the candles sent', () => {
  for (const [index, count, ci] of [[4, 10, 4], [40, 10, 9], [-3, 10, 0], ['x', 10, 0]]) {
    const s = shown();
    s.playing = true;
    s.stats = { trades: 1 };
    assert.equal(s.sessionLoaded({ current_index: index, initial_balance: '500', spread_pips: 2 }, count), ci, `${index} of ${count}`);
    assert.deepEqual([s.initialBalance, s.spreadPips, s.commissionPerLot, s.playing, s.stats], [500, 2, 0, false, {}]);
  }
});

test('open trades or pending orders count only while a replay is shown', () => {
  const s = shown();
  assert.equal(s.hasOpenTrades(), false);
  s.apply({ pending_trades: [{ id: 1 }] });
  assert.equal(s.hasOpenTrades(), true);
  s.exit();
  assert.equal(s.hasOpenTrades(), false);
  assert.deepEqual(s.lists, { open: [], pending: [], closed: [] });
});

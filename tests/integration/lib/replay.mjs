// Helpers for tests that steer a backtest replay over the server's WebSocket.
import assert from 'node:assert/strict';

let syncs = 0;

// Everything a command sends, then the replay as it stands after it (the answer to a
// replay_sync, a replay_rewind), last. A notes command for no trade marks the end: it is
// always answered, after everything sent before it. Live candle updates are left out.
export async function untilSync(ws, timeoutMs = 30000) {
  const mark = `sync-${++syncs}`;
  ws.send({ type: 'replay_sync' });
  ws.send({ type: 'trade_update_notes', trade_id: mark, notes: '' });
  const out = [];
  for (;;) {
    const m = await ws.next(timeoutMs);
    if (m.type === 'notes_updated' && m.trade_id === mark) return out;
    if (m.type !== 'candle_update') out.push(m);
  }
}

// A backtest start through to its first window: { progress, loaded, batch }. Any answer
// but progress reports and live ticks before backtest_loaded fails the test; with
// `orError` an `error` answer is returned as { error } instead.
export async function startBacktest(ws, msg, { orError = false } = {}) {
  ws.send({ type: 'backtest_start', ...msg });
  const progress = [];
  for (;;) {
    const m = await ws.next(60000);
    if (m.type === 'backtest_progress') { progress.push(m); continue; }
    if (m.type === 'candle_update') continue;
    if (orError && m.type === 'error') return { error: m };
    assert.equal(m.type, 'backtest_loaded', JSON.stringify(m).slice(0, 200));
    const batch = await ws.nextOfType('replay_window', 20000);
    return { progress, loaded: m, batch };
  }
}

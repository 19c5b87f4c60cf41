// Helpers for tests that steer a backtest replay over the server's WebSocket.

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

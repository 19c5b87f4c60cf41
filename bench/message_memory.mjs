// Peak resident memory of brivanta-server while it takes one large WebSocket message, and
// the time of a large tag list, each in a fresh server:
//   BRIVANTA_SERVER=build/brivanta-server node bench/message_memory.mjs
// Messages: the largest the read limit lets through (16 MB of empty arrays, the shape
// that costs a JSON tree the most per byte), the largest drawings a type limit lets
// through in the same shape and as the page writes them, and a 0.9 MB tag list.
import { readFileSync } from 'node:fs';
import { startServer } from '../tests/integration/lib/server.mjs';

function peakKb(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}

// `n` copies of `item` joined into a JSON array's text.
const arrayOf = (item, n) => `[${new Array(n).fill(item).join(',')}]`;

const DRAWING = '{"tool":"segment","points":[{"time":1700000000,"value":1.23456}]}';
const cases = [
  { name: '16 MB save_session of empty arrays', text: `{"type":"save_session","state":${arrayOf('[]', 5592000)}}` },
  { name: 'save_drawings of empty arrays, 249,990 values', text: `{"type":"save_drawings","instrument":"X","drawings":${arrayOf('[]', 249990)}}` },
  { name: 'save_drawings, 41,000 page drawings', text: `{"type":"save_drawings","instrument":"X","drawings":${arrayOf(DRAWING, 41000)}}` },
];

async function measure(c) {
  const srv = await startServer();
  try {
    const ws = await srv.ws();
    ws.send({ type: 'backtest_list_sessions' });
    await ws.nextOfType('sessions_list');
    const before = peakKb(srv.proc.pid);
    const t0 = performance.now();
    ws.send(c.text);
    const answer = await ws.next(120000);
    const ms = performance.now() - t0;
    const after = peakKb(srv.proc.pid);
    console.log(`${c.name} (${(c.text.length / 1048576).toFixed(2)} MB): peak ${(before / 1024).toFixed(0)} -> ` +
      `${(after / 1024).toFixed(0)} MB, answer ${answer.type}${answer.code ? ` (${answer.code})` : ''} in ${ms.toFixed(0)} ms`);
  } finally {
    await srv.stop();
  }
}

async function tags() {
  const srv = await startServer();
  try {
    const ws = await srv.ws();
    const n = 120;
    const all_candles = Array.from({ length: n }, (_, i) => ({ time: 1700000000 + 60 * i, open: 1.1, high: 1.2, low: 1, close: 1.1, volume: 1 }));
    ws.send({ type: 'backtest_load', data: { instrument: 'EUR_USD', granularity: 'M1', current_index: n - 1, balance: 10000, initial_balance: 10000, all_candles, all_indicators: { rsi: [] } } });
    await ws.nextOfType('backtest_loaded_session', 10000);
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 0.1 });
    const { trade } = await ws.nextOfType('trade_opened');
    const list = Array.from({ length: 100000 }, (_, i) => `tag${i}`);   // 0.9 MB
    const text = JSON.stringify({ type: 'trade_update_tags', trade_id: trade.id, tags: list });
    const t0 = performance.now();
    ws.send(text);
    const answer = await ws.next(120000);
    console.log(`tag list of 100,000 distinct tags (${(text.length / 1048576).toFixed(2)} MB): ${answer.type} ` +
      `"${String(answer.message).slice(0, 40)}" in ${(performance.now() - t0).toFixed(0)} ms`);
  } finally {
    await srv.stop();
  }
}

if (process.argv[2] !== 'tags') for (const c of cases) await measure(c);
await tags();

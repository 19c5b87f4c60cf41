// Soak: 50 WebSocket clients on live charts (half BTCUSDT from the kline stream, half
// EUR_USD from the price stream) fed 20 ticks a second, plus one replay playing at speed
// 500, for a while. Reports, per connection, ticks lost or out of order; the server's
// resident memory over the run (from /proc); and the event loop's longest stall, seen as
// the slowest answer to GET /api/config/status asked every 10 ms, and the stalls the
// server's own loop watch reports.
//
// Every tick is pushed through market-sim's control API with a price that numbers it, so
// each connection must see 1, 2, 3, ... with no gap and no reversal.
//
//   BRIVANTA_SERVER=$PWD/build/brivanta-server MARKET_SIM=$PWD/build/market-sim \
//     NODE_PATH=$PWD/node_modules node bench/soak.mjs [SECONDS=60] [CLIENTS=50]   (absolute paths)
import { readFileSync } from 'node:fs';
import { startSim } from '../tests/integration/lib/sim.mjs';
import { startServer } from '../tests/integration/lib/server.mjs';

const SECONDS = Number(process.argv[2] ?? 60);
const CLIENTS = Number(process.argv[3] ?? 50);
const TICK_MS = 50;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const day = (n) => new Date(Date.now() - n * 86400e3).toISOString().slice(0, 10);

// Tick n as a price, and back.
const FEEDS = {
  BTCUSDT: { tick: (n) => ({ instrument: 'BTCUSDT', price: (50000 + n).toFixed(2) }), seq: (t) => Math.round(t.bid - 50000) },
  EUR_USD: {
    tick: (n) => ({ instrument: 'EUR_USD', bid: (2 + n * 1e-5).toFixed(5), ask: (2.0001 + n * 1e-5).toFixed(5) }),
    seq: (t) => Math.round((t.bid - 2) / 1e-5),
  },
};

const rss = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

const sim = await startSim({ tickMs: 0 });
const srv = await startServer({
  sim,
  config: {
    oanda: { api_key: 'soak', account_id: 'soak', environment: 'practice' },
    indicators: { RSI: { period: 14 }, STOCH: { k: 14, d: 3, smooth_k: 3 } },
  },
});
try {
  // The live charts first: live requests are refused once the replay session exists.
  const clients = [];
  let sent = 0;   // ticks pushed per instrument
  for (let i = 0; i < CLIENTS; ++i) {
    const instrument = i % 2 ? 'EUR_USD' : 'BTCUSDT';
    const ws = await srv.ws();
    const c = { ws, instrument, last: 0, lost: 0, reordered: 0, got: 0 };
    ws.send({ type: 'subscribe', instrument, timeframe: 'M1' });
    await ws.nextOfType('history', 30000);
    ws.sock.removeAllListeners('message');
    ws.sock.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m.type !== 'candle_update') return;
      const n = FEEDS[instrument].seq(m.tick);
      if (n < 1 || n > sent) return;   // the price stream's own first price
      c.got += 1;
      if (n <= c.last) c.reordered += 1;
      else c.lost += n - c.last - 1;
      c.last = Math.max(c.last, n);
    });
    clients.push(c);
  }
  for (;;) {
    const st = await sim.control('/state');
    if (st.streams.length >= CLIENTS) break;
    await sleep(50);
  }

  // The replay: M1 over 60 days, playing at speed 500 on its own connection.
  const rp = await srv.ws();
  rp.send({ type: 'backtest_start', instrument: 'BTCUSDT', timeframe: 'M1', from_date: day(60), balance: 10000 });
  const loaded = await rp.nextOfType('backtest_loaded', 180000);
  await rp.nextOfType('replay_window', 60000);
  let replayMessages = 0;
  rp.sock.removeAllListeners('message');
  rp.sock.on('message', () => { replayMessages += 1; });
  rp.send({ type: 'replay_play', speed: 500 });

  // Ticks, the prober and the memory samples, all for SECONDS.
  const end = Date.now() + SECONDS * 1000;
  const ticker = (async () => {
    let next = Date.now();
    while (Date.now() < end) {
      sent += 1;
      await Promise.all(Object.values(FEEDS).map((f) => sim.control('/tick', f.tick(sent))));
      next += TICK_MS;
      await sleep(Math.max(0, next - Date.now()));
    }
  })();
  const answers = [];
  const slow = [];   // answers over 50 ms, with the moment of the run
  const prober = (async () => {
    while (Date.now() < end) {
      const t0 = performance.now();
      await srv.get('/api/config/status');
      answers.push(performance.now() - t0);
      if (answers.at(-1) > 50) slow.push(`${((Date.now() - end) / 1000 + SECONDS).toFixed(1)} s: ${answers.at(-1).toFixed(0)} ms`);
      await sleep(10);
    }
  })();
  const memory = [];
  const sampler = (async () => {
    while (Date.now() < end) {
      memory.push(rss(srv.proc.pid));
      await sleep(1000);
    }
  })();
  await Promise.all([ticker, prober, sampler]);
  await sleep(1500);   // what is on its way arrives

  const sorted = [...answers].sort((a, b) => a - b);
  const pct = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))].toFixed(1);
  const lost = clients.reduce((s, c) => s + c.lost + (sent - c.last), 0);
  const reordered = clients.reduce((s, c) => s + c.reordered, 0);
  const settled = memory.slice(5);
  console.log(`soak: ${CLIENTS} live clients, ${SECONDS} s, ${sent} ticks per instrument (every ${TICK_MS} ms)`);
  console.log(`  ticks received: ${clients.reduce((s, c) => s + c.got, 0)} of ${sent * CLIENTS}; lost ${lost}; out of order ${reordered}`);
  console.log(`  replay: ${loaded.total_candles} M1 candles at speed 500, ${replayMessages} messages received`);
  console.log(`  server RSS MiB: start ${memory[0].toFixed(1)}, after 5 s ${settled[0]?.toFixed(1)}, max ${Math.max(...memory).toFixed(1)}, end ${memory.at(-1).toFixed(1)}`);
  console.log(`  /api/config/status every 10 ms: ${answers.length} answers, median ${pct(0.5)} ms, p99 ${pct(0.99)} ms, longest ${sorted.at(-1).toFixed(1)} ms`);
  console.log(`  answers over 50 ms: ${slow.length ? slow.join(', ') : 'none'}`);
  // The server's own view: its loop watch reports every stall of 50 ms or more.
  const stalls = srv.lines.map((l) => /Event loop stalled for (\d+) ms/.exec(l)?.[1]).filter(Boolean).map(Number);
  if (process.env.SOAK_DEBUG) srv.lines.forEach((l, i) => { if (/stalled/.test(l)) console.log("   ", srv.lines[i - 2], "/", srv.lines[i - 1], "/", l); });
  console.log(`  server loop stalls of 50 ms or more: ${stalls.length ? `${stalls.length}, longest ${Math.max(...stalls)} ms` : 'none'}`);
  for (const c of clients) c.ws.close();
  rp.close();
} finally {
  await srv.stop();
  await sim.stop();
}

// Whole-process figure: `backtest_start` → first `replay_window` for 500,000 M1 candles
// loaded from market-sim on loopback, and the server's resident memory afterwards.
//
//   BRIVANTA_SERVER=$PWD/build/brivanta-server MARKET_SIM=$PWD/build/market-sim \
//     NODE_PATH=$PWD/node_modules node bench/backtest_load.mjs [RUNS]   (absolute paths)
import { readFileSync } from 'node:fs';
import { startServer } from '../tests/integration/lib/server.mjs';
import { startSim } from '../tests/integration/lib/sim.mjs';

const runs = Number(process.argv[2] ?? 2);
const sim = await startSim();
try {
  for (let run = 1; run <= runs; ++run) {
    const srv = await startServer({ sim, config: { hide_wizard: true } });
    try {
      const ws = await srv.ws();
      // 320 days back, plus the 30-day buffer before it: more than 500,000 minutes.
      const from = new Date(Date.now() - 320 * 86400e3).toISOString().slice(0, 10);
      const t0 = performance.now();
      ws.send({ type: 'backtest_start', instrument: 'BTCUSDT', timeframe: 'M1', from_date: from, balance: 10000 });
      const loaded = await ws.nextOfType('backtest_loaded', 120000);
      const tLoaded = performance.now();
      await ws.nextOfType('replay_window', 30000);
      const tBatch = performance.now();
      const rssKb = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${srv.proc.pid}/status`, 'utf8'))[1]);
      console.log(`run ${run}: ${loaded.total_candles} candles; backtest_loaded after ${((tLoaded - t0) / 1000).toFixed(2)} s, ` +
        `first replay_window after ${((tBatch - t0) / 1000).toFixed(2)} s; server RSS ${(rssKb / 1024).toFixed(0)} MB`);
    } finally {
      await srv.stop();
    }
  }
} finally {
  await sim.stop();
}

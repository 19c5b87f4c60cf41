// Whole-process figures of the local candle store: `backtest_start` → first
// `replay_window` for 500,000 M1 candles, cold (empty store, every page from market-sim
// on loopback) and warm (every closed candle stored; the server restarted, so nothing
// is held in memory), and the store's size on disk per million M1 candles. A first run
// with the store turned off gives the figure of a load without it on the machine as it is.
//
//   BRIVANTA_SERVER=$PWD/build/brivanta-server MARKET_SIM=$PWD/build/market-sim \
//     NODE_PATH=$PWD/node_modules node bench/candle_store.mjs [INSTRUMENT] [WARM_RUNS]   (absolute paths)
import { mkdtempSync, rmSync, statSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from '../tests/integration/lib/server.mjs';
import { startSim } from '../tests/integration/lib/sim.mjs';

const instrument = process.argv[2] ?? 'BTCUSDT';
const warmRuns = Number(process.argv[3] ?? 3);
const config = { hide_wizard: true, oanda: { api_key: 'sim-key', account_id: 'sim-account', environment: 'practice' } };
// 320 days back, plus the 30-day buffer before it: more than 500,000 minutes.
const from = new Date(Date.now() - 320 * 86400e3).toISOString().slice(0, 10);

async function timedLoad(srv) {
  const ws = await srv.ws();
  const t0 = performance.now();
  ws.send({ type: 'backtest_start', instrument, timeframe: 'M1', from_date: from, balance: 10000 });
  const loaded = await ws.nextOfType('backtest_loaded', 300000);
  const tLoaded = performance.now();
  await ws.nextOfType('replay_window', 30000);
  const tBatch = performance.now();
  ws.close();
  return { total: loaded.total_candles, loaded: (tLoaded - t0) / 1000, batch: (tBatch - t0) / 1000 };
}

const fileSize = (f) => (existsSync(f) ? statSync(f).size : 0);

const sim = await startSim();
const dir = mkdtempSync(join(tmpdir(), 'brivanta-bench-store-'));
try {
  const plain = await startServer({ sim, config: { ...config, candle_store: false } });
  try {
    const off = await timedLoad(plain);
    console.log(`store off: ${off.total} candles; first replay_window after ${off.batch.toFixed(2)} s`);
  } finally {
    await plain.stop();
  }
  let srv = await startServer({ sim, config, cwd: dir });
  let total;
  try {
    const cold = await timedLoad(srv);
    total = cold.total;
    console.log(`cold: ${cold.total} ${instrument} M1 candles; backtest_loaded after ${cold.loaded.toFixed(2)} s, ` +
      `first replay_window after ${cold.batch.toFixed(2)} s`);
  } finally {
    await srv.stop();   // the store's writes end before the process does
  }
  const db = join(dir, 'candles.sqlite3');
  const bytes = fileSize(db) + fileSize(`${db}-wal`);
  const stored = total - 1;   // all but the forming candle
  console.log(`store on disk: ${(bytes / 1e6).toFixed(1)} MB for ${stored} candles = ` +
    `${(bytes / 1e6 / (stored / 1e6)).toFixed(1)} MB per million M1 candles`);

  srv = await startServer({ sim, config, cwd: dir });
  try {
    for (let run = 1; run <= warmRuns; ++run) {
      const warm = await timedLoad(srv);
      console.log(`warm ${run}: ${warm.total} candles; backtest_loaded after ${warm.loaded.toFixed(2)} s, ` +
        `first replay_window after ${warm.batch.toFixed(2)} s`);
    }
  } finally {
    await srv.stop();
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
  await sim.stop();
}

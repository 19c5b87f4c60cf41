// Starts market-sim (env MARKET_SIM, the binary) on a free port for a test.
//
//   const sim = await startSim({ tickMs: 50 });
//   sim.endpoints                    // the `endpoints` object of a config.json
//   await sim.control('/fault', { route: 'oanda_candles', status: 503 });
//   const log = await sim.control('/requests');
//   await sim.stop();
//
// One simulator for a whole test file, started before its first test and stopped after the
// last, its clock frozen at `now` when given:
//   const sim = simForFile({ tickMs: 1000, now: '2026-12-01T12:00:00Z' });

import { before, after } from 'node:test';
import { startProcess } from './process.mjs';

// A config.json for a server whose providers are the simulator: an OANDA account it
// accepts and the built-in indicators.
export const SIM_CONFIG = {
  oanda: { api_key: 'sim-key', account_id: 'sim-account', environment: 'practice' },
  indicators: { RSI: { period: 14 }, STOCH: { k: 14, d: 3, smooth_k: 3 } },
};

export async function startSim({ binary = process.env.MARKET_SIM, tickMs, seed, args = [] } = {}) {
  if (!binary) throw new Error('MARKET_SIM is not set (path of the market-sim binary)');
  const argv = ['--port', '0'];
  if (tickMs !== undefined) argv.push('--tick-ms', String(tickMs));
  if (seed !== undefined) argv.push('--seed', String(seed));
  const proc = await startProcess(binary, [...argv, ...args], {
    ready: /^market-sim listening on 127\.0\.0\.1:(\d+)$/,
    name: 'market-sim',
  });
  const port = Number(proc.match[1]);
  const base = `http://127.0.0.1:${port}`;
  const urls = {
    binanceRest: `${base}/api/v3`,
    binanceWs: `ws://127.0.0.1:${port}/ws`,
    oandaRest: `${base}/v3`,
    oandaStream: `${base}/v3`,
  };
  const endpoints = {
    binance_rest: urls.binanceRest,
    binance_ws: urls.binanceWs,
    oanda_practice_rest: urls.oandaRest,
    oanda_practice_stream: urls.oandaStream,
    oanda_live_rest: urls.oandaRest,
    oanda_live_stream: urls.oandaStream,
  };

  // Calls the control API: GET without a body, POST with one (or `method` given).
  // Resolves with the parsed answer; throws on a status other than 200.
  async function control(path, body, { method } = {}) {
    const p = path.startsWith('/control') ? path : `/control${path.startsWith('/') ? '' : '/'}${path}`;
    const res = await fetch(base + p, {
      method: method ?? (body === undefined ? 'GET' : 'POST'),
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (res.status !== 200) throw new Error(`market-sim control ${p}: ${res.status} ${text}`);
    return JSON.parse(text);
  }

  return {
    port,
    base,
    ...urls,
    endpoints,
    process: proc.child,
    lines: proc.lines,
    control,
    // The logged provider requests, optionally of one route only.
    requests: (route) => control(route ? `/requests?route=${encodeURIComponent(route)}` : '/requests'),
    reset: () => control('/reset', {}),
    // SIGTERM; resolves with { code, signal }.
    stop: () => proc.stop(),
  };
}

// The file's simulator: the object returned gets its members once the file's first test is
// about to run.
export function simForFile({ now, ...options } = {}) {
  const sim = {};
  before(async () => {
    Object.assign(sim, await startSim(options));
    if (now !== undefined) await sim.control('/clock', { now });
  });
  after(async () => { await sim.stop?.(); });
  return sim;
}

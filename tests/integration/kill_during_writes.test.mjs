// Data safety: brivanta-server is killed with SIGKILL, again and again, while a client keeps
// writing a backtest session file, drawings, session.json and config.json. Afterwards
// every file parses and holds one complete version that was written (or the one before).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startSim } from './lib/sim.mjs';
import { startServer } from './lib/server.mjs';

const KILLS = 20;
const PAD = 20000;   // characters in each version, so that a write takes more than one system call

let sim;
let dir;
before(async () => {
  sim = await startSim({ tickMs: 0 });
  dir = mkdtempSync(join(tmpdir(), 'brivanta-kill-'));
});
after(async () => {
  await sim.stop();
  rmSync(dir, { recursive: true, force: true });
});

// Version v of each kind of content: its tag and a pad whose length tells that it is whole.
const pad = (v) => `v${v}:`.padEnd(PAD, String(v % 10));
const drawingsOf = (v) => [{ name: 'segment', v, pad: pad(v) }];
const keyOf = (v) => `key-${v}-`.padEnd(200, 'x');

// The complete version a file holds, or a failure naming the file.
function versionOf(name, text) {
  let data;
  try { data = JSON.parse(text); } catch (e) { assert.fail(`${name} does not parse after a kill: ${e.message}`); }
  const check = (obj) => {
    assert.ok(obj && Number.isInteger(obj.v), `${name} holds a tagged version`);
    assert.equal(obj.pad, pad(obj.v), `${name} holds version ${obj.v} whole`);
    return obj.v;
  };
  if (name === 'config.json') {
    const v = Number(/^key-(\d+)-x+$/.exec(data.oanda.api_key)?.[1]);
    assert.equal(data.oanda.api_key, keyOf(v), `${name} holds a whole key`);
    assert.equal(data.oanda.account_id, `acct-${v}`, 'the account of the same save');
    return v;
  }
  if (name === 'session.json') return check(data);
  if (name.startsWith('drawings/')) return check(data[0]);
  assert.equal(data.instrument, 'BTCUSDT', `${name}: the session file's own members`);
  assert.ok(Array.isArray(data.candles) || Array.isArray(data.closed_trades) || 'current_index' in data, name);
  return check(data.drawings[0]);
}

test(`${KILLS} kills during saves leave every file whole`, { timeout: 120000 }, async () => {
  const config = { endpoints: sim.endpoints, oanda: { api_key: keyOf(0), account_id: 'acct-0', environment: 'practice' } };
  // One backtest session, saved once, is loaded again after every restart.
  let srv = await startServer({ sim, config, cwd: dir });
  let session;
  try {
    const ws = await srv.ws();
    await sim.control('/clock', { now: '2026-12-01T12:00:00Z' });
    ws.send({ type: 'backtest_start', instrument: 'BTCUSDT', timeframe: 'D', from_date: '2026-09-01', balance: 1000 });
    await ws.nextOfType('replay_window', 30000);
    ws.send({ type: 'backtest_save', drawings: drawingsOf(0) });
    const { filename } = await ws.nextOfType('backtest_saved', 10000);
    session = { filename, data: JSON.parse(readFileSync(join(dir, 'backtests', filename), 'utf8')) };
    ws.send({ type: 'save_drawings', instrument: 'BTCUSDT', drawings: drawingsOf(0) });
    await ws.nextOfType('drawings_saved');
    ws.send({ type: 'save_session', state: { v: 0, pad: pad(0) } });
    await ws.settled();
  } finally {
    await srv.stop();
  }
  const files = ['config.json', 'session.json', 'drawings/BTCUSDT.json', `backtests/${session.filename}`];
  const seen = Object.fromEntries(files.map((f) => [f, new Set()]));
  let version = 0;
  for (let kill = 0; kill < KILLS; ++kill) {
    srv = await startServer({ cwd: dir });
    const ws = await srv.ws();
    ws.send({ type: 'backtest_load', data: session.data });
    await ws.nextOfType('backtest_loaded_session', 10000);
    // Writes of every kind go on until the kill, a little later each round.
    let writing = true;
    const writer = (async () => {
      while (writing) {
        const v = ++version;
        try {
          ws.send({ type: 'save_drawings', instrument: 'BTCUSDT', drawings: drawingsOf(v) });
          ws.send({ type: 'save_session', state: { v, pad: pad(v) } });
          ws.send({ type: 'backtest_save', drawings: drawingsOf(v), overwrite: true });
          await srv.post('/api/config/save', { api_key: keyOf(v), account_id: `acct-${v}` });
        } catch {
          return;   // the server is gone
        }
      }
    })();
    await new Promise((r) => setTimeout(r, 30 + (kill * 17) % 200));
    srv.proc.kill('SIGKILL');
    const exit = await srv.exited;
    writing = false;
    await writer;
    assert.equal(exit.signal, 'SIGKILL');
    for (const f of files) {
      const v = versionOf(f, readFileSync(join(dir, f), 'latin1'));
      assert.ok(v <= version, `${f}: a version that was written`);
      seen[f].add(v);
    }
  }
  // The saves really ran between the kills.
  for (const f of files) assert.ok(seen[f].size >= 2, `${f} was rewritten between kills: ${[...seen[f]]}`);
});

// Hostile or unlucky input: deep nesting, oversized stored values, malformed messages,
// files that are not regular, unreadable configuration, leftovers of crashed writes.
// Each case must leave the server running and, wherever it can, the connection open
// with a clear `error` message.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, writeFileSync, mkdirSync, symlinkSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

import { startServer } from './lib/server.mjs';

const deep = (n) => '['.repeat(n) + ']'.repeat(n);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A small replay session: `n` one-minute candles.
function sessionData(n, extra = {}) {
  const all_candles = [];
  for (let i = 0; i < n; i++) all_candles.push({ time: 1700000000 + 60 * i, open: 1, high: 2, low: 0.5, close: 1.5, volume: 1 });
  return { instrument: 'EUR_USD', granularity: 'M1', current_index: n - 1, balance: 100, initial_balance: 100,
    all_candles, all_indicators: { rsi: [] }, ...extra };
}

// The connection still answers: a load_drawings comes back.
async function stillServes(ws) {
  ws.send({ type: 'load_drawings', instrument: 'PING' });
  assert.equal((await ws.nextOfType('drawings_loaded')).instrument, 'PING');
}

// Generous limits: the sanitizer build parses large texts slowly.
async function expectError(ws, re) {
  const m = await ws.nextOfType('error', 30000);
  assert.match(m.message, re);
  return m;
}

test('deeply nested messages are refused at parsing; the connection and the server go on', async () => {
  const srv = await startServer();
  try {
    const ws = await srv.ws();
    const d = deep(30000);
    const frames = [
      `{"type":"save_drawings","instrument":"X","drawings":${d}}`,
      `{"type":"backtest_save","drawings":${d}}`,
      `{"type":"save_session","state":{"a":${d}}}`,
      `{"type":"backtest_load","data":{"all_candles":${d}}}`,
      `{"type":"load_drawings","instrument":${d}}`,
    ];
    for (const f of frames) {
      ws.send(f);
      await expectError(ws, /nested deeper than 256 levels/);
      await stillServes(ws);
    }
    assert.equal(existsSync(join(srv.dir, 'drawings', 'X.json')), false);
    assert.equal(existsSync(join(srv.dir, 'session.json')), false);
    // The configuration route answers with its failure text.
    const r = await srv.post('/api/config/save', `{"api_key":${d},"account_id":"a"}`);
    assert.equal(r.status, 422);
    assert.match(r.json.detail[0].ctx.error, /nested deeper than 256 levels/);
    assert.equal(srv.proc.exitCode, null);
  } finally {
    await srv.stop();
  }
});

test('deeply nested files on disk neither crash a connect nor a listing', async () => {
  const d = deep(100000);
  const srv = await startServer({ files: {
    'session.json': d,
    'backtests/deep.json': `{"instrument":"X","closed_trades":${d}}`,
    'backtests/ok.json': JSON.stringify(sessionData(3)),
    'drawings/DEEP.json': d,
  } });
  try {
    for (let i = 0; i < 2; i++) {
      const ws = await srv.ws();
      // No session_restored for the unreadable state: the first answer is the listing.
      ws.send({ type: 'backtest_list_sessions' });
      const first = await ws.next();
      assert.equal(first.type, 'sessions_list');
      assert.deepEqual(first.sessions.map((s) => s.filename), ['ok.json']);
      ws.send({ type: 'backtest_load', filename: 'deep.json' });
      await expectError(ws, /nesting deeper than 256 levels/);
      ws.send({ type: 'load_drawings', instrument: 'DEEP' });
      assert.deepEqual((await ws.nextOfType('drawings_loaded')).drawings, []);
      ws.close();
    }
    await srv.waitForLine(/Error reading session file .*deep\.json: .*nesting deeper than 256 levels/);
  } finally {
    await srv.stop();
  }
});

test('stored values past their size or depth limits are refused and leave the files alone', async () => {
  const srv = await startServer({ config: { oanda: { api_key: 'k1', account_id: 'a1', environment: 'practice' } } });
  try {
    const ws = await srv.ws();
    const nested = (n) => JSON.parse(deep(n));
    // Within the parse limit, past the stored one: 40 levels.
    const big = Array.from({ length: 50000 }, (_, i) => ({ tool: 'segment', points: [{ time: i, value: 1.5 }] }));
    const cases = [
      { msg: { type: 'save_drawings', instrument: 'X', drawings: nested(40) }, re: /Dibujos demasiado grandes/ },
      { msg: { type: 'save_drawings', instrument: 'X', drawings: big.concat(big) }, re: /Dibujos demasiado grandes/ },
      { msg: { type: 'save_session', state: { a: nested(40) } }, re: /Estado de la interfaz demasiado grande/ },
      { msg: { type: 'save_session', state: { a: 'x'.repeat(1100000) } }, re: /Estado de la interfaz demasiado grande/ },
    ];
    for (const c of cases) {
      ws.send(c.msg);
      await expectError(ws, c.re);
    }
    assert.equal(existsSync(join(srv.dir, 'drawings', 'X.json')), false);
    assert.equal(existsSync(join(srv.dir, 'session.json')), false);
    // The page's real sizes pass: a thousand drawings, its UI state.
    ws.send({ type: 'save_drawings', instrument: 'X', drawings: big.slice(0, 1000) });
    await ws.nextOfType('drawings_saved', 30000);
    // A deep api_key: 6 KB that would be 18 MB indented.
    const before = readFileSync(join(srv.dir, 'config.json'), 'utf8');
    for (const key of [nested(40), 'k'.repeat(1200000)]) {
      const r = await srv.post('/api/config/save', { api_key: key, account_id: 'a2' });
      assert.equal(r.json.status, 'error');
      assert.match(r.json.message, /Configuración demasiado grande/);
    }
    assert.equal(readFileSync(join(srv.dir, 'config.json'), 'utf8'), before);
    // The configuration in memory kept its old key too: the next save writes it.
    assert.equal((await srv.post('/api/config/save', { hide_wizard: true })).json.status, 'success');
    assert.equal(JSON.parse(readFileSync(join(srv.dir, 'config.json'), 'utf8')).oanda.api_key, 'k1');
  } finally {
    await srv.stop();
  }
});

test('a message over the read limit ends only its connection, with close code 1009', async () => {
  const srv = await startServer();
  try {
    const ws = await srv.ws();
    const other = await srv.ws();
    ws.send(JSON.stringify({ type: 'save_session', state: { a: 'x'.repeat(17 * 1024 * 1024) } }));
    // A close frame says why (1009), unless the socket is reset while the client still sends.
    assert.ok([1009, 1006].includes((await ws.waitClosed(10000)).code));
    await srv.waitForLine(/WebSocket message over 16777216 bytes/);
    await stillServes(other);
  } finally {
    await srv.stop();
  }
});

test('history page counts are clamped', async () => {
  const srv = await startServer();
  try {
    const ws = await srv.ws();
    ws.send({ type: 'backtest_load', data: sessionData(6000) });
    await ws.nextOfType('backtest_loaded_session', 10000);
    for (const [count, len] of [[1e12, 5000], ['9999999999', 5000], [-5, 0], [10, 10]]) {
      ws.send({ type: 'backtest_load_more_history', current_offset: 6000, count });
      const m = await ws.nextOfType('backtest_historical_prepend');
      assert.equal(m.candles.length, len, String(count));
    }
  } finally {
    await srv.stop();
  }
});

test('an unparsable config.json is kept aside with a console line before a save writes a new one', async () => {
  const text = '{"oanda": {"api_key": "secret", "account_id": "a", "environment": "practice"}, "endpoints": {},}';
  const srv = await startServer({ config: text });
  try {
    const line = await srv.waitForLine(/config\.json could not be parsed/);
    const aside = readdirSync(srv.dir).filter((f) => f.startsWith('config.json.bad-'));
    assert.equal(aside.length, 1);
    assert.ok(line.includes(`kept as ${aside[0]} and the defaults are used`), line);
    assert.ok(!line.includes('secret'));
    const r = await srv.post('/api/config/save', { api_key: 'new', account_id: 'b' });
    assert.equal(r.json.status, 'success');
    assert.equal(readFileSync(join(srv.dir, aside[0]), 'utf8'), text);
    assert.equal(JSON.parse(readFileSync(join(srv.dir, 'config.json'), 'utf8')).oanda.api_key, 'new');
  } finally {
    await srv.stop();
  }
});

test('FIFOs and links among session and drawings files are skipped without blocking', async () => {
  const srv = await startServer({ files: { 'backtests/ok.json': JSON.stringify(sessionData(3)), 'outside/s.json': JSON.stringify(sessionData(4)) } });
  try {
    execFileSync('mkfifo', [join(srv.dir, 'backtests', 'x.json')]);
    mkdirSync(join(srv.dir, 'drawings'), { recursive: true });
    execFileSync('mkfifo', [join(srv.dir, 'drawings', 'F.json')]);
    symlinkSync(join(srv.dir, 'outside', 's.json'), join(srv.dir, 'backtests', 'link.json'));
    const ws = await srv.ws();
    ws.send({ type: 'backtest_list_sessions' });
    assert.deepEqual((await ws.nextOfType('sessions_list')).sessions.map((s) => s.filename), ['ok.json']);
    for (const name of ['x.json', 'link.json']) {
      ws.send({ type: 'backtest_load', filename: name });
      await expectError(ws, /not a regular file/);
    }
    ws.send({ type: 'load_drawings', instrument: 'F' });
    assert.deepEqual((await ws.nextOfType('drawings_loaded')).drawings, []);
    await srv.waitForLine(/File skipped: not a regular file: 'drawings\/F\.json'/);
  } finally {
    await srv.stop();
  }
});

test('malformed messages get an error and keep the connection', async () => {
  const srv = await startServer({ files: { 'backtests/corrupt.json': '{"instrument": "X", "all_candles": [' } });
  try {
    const ws = await srv.ws();
    ws.send({ type: 'backtest_load', data: sessionData(50) });
    await ws.nextOfType('backtest_loaded_session', 10000);
    const cases = [
      { frame: 'not json', re: /^Mensaje no válido \(JSON\)/ },
      { frame: Buffer.from('{"type":"replay_step"}'), binary: true, re: /^Mensaje binario no admitido/ },
      { frame: { type: 'replay_step', bars: 'abc' }, re: /^Error en 'replay_step': 'bars' debe ser un número entero, no 'abc'/ },
      { frame: { type: 'trade_open', lot_size: { n: 1 } }, re: /^Error en 'trade_open': 'lot_size' debe ser un número, no un objeto/ },
      { frame: { type: 'replay_htf', timeframe: 240 }, re: /^Error en 'replay_htf': 'timeframe' debe ser texto, no 240/ },
      { frame: '{"type":"replay_step","bars":1e400}', re: /^Mensaje no válido \(JSON\).*number overflow/ },
      { frame: { type: 'backtest_load', filename: 'corrupt.json' }, re: /^Error en 'backtest_load': Invalid/ },
      { frame: { type: 'save_drawings', instrument: 'a\u0000b', drawings: [] }, re: /caracteres de control/ },
      { frame: { type: 'load_drawings', instrument: 'a\u0000b' }, re: /caracteres de control/ },
      { frame: { type: 'save_drawings', instrument: 'N'.repeat(300), drawings: [] }, re: /Nombre demasiado largo \(300 bytes/ },
      { frame: { type: 'backtest_load', filename: 'x'.repeat(300) }, re: /Nombre demasiado largo/ },
    ];
    for (const c of cases) {
      if (c.binary) ws.sendRaw(c.frame, { binary: true }); else ws.send(c.frame);
      await expectError(ws, c.re);
      assert.equal(ws.closed, null);
    }
    assert.equal(existsSync(join(srv.dir, 'drawings', 'a.json')), false);
    await stillServes(ws);
  } finally {
    await srv.stop();
  }
});

test('a tiny replay speed is clamped instead of overflowing into full speed', async () => {
  const srv = await startServer();
  try {
    const ws = await srv.ws();
    ws.send({ type: 'backtest_load', data: { ...sessionData(400), current_index: 10 } });
    await ws.nextOfType('backtest_loaded_session', 10000);
    ws.send({ type: 'replay_play', speed: 1e-11 });
    await sleep(600);
    ws.send({ type: 'replay_pause' });
    const paused = await ws.nextOfType('replay_paused');
    // The first candle comes at once, the next only after ten seconds.
    assert.ok(paused.current_index <= 11, `played to ${paused.current_index}`);
    await srv.waitForLine(/Starting play loop\. Speed: 0\.1,/);
  } finally {
    await srv.stop();
  }
});

test('leftover temporaries of interrupted writes are removed at start', async () => {
  const stale = ['.config.json.tmp-99999999-0', 'backtests/.a.json.tmp-99999999-3', 'drawings/.X.json.tmp-88888888-1'];
  const files = { 'drawings/X.json': '[]', 'backtests/.hidden.json': '{}' };
  for (const f of stale) files[f] = 'half';
  const srv = await startServer({ files });
  try {
    for (const f of stale) assert.equal(existsSync(join(srv.dir, f)), false, f);
    for (const f of Object.keys(files).filter((f) => !stale.includes(f))) assert.ok(existsSync(join(srv.dir, f)), f);
    await srv.waitForLine(/Removed a leftover temporary file: .*\.config\.json\.tmp-99999999-0/);
  } finally {
    await srv.stop();
  }
});

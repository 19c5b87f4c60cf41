// Hostile values and idle connections: refused with an error that carries a code, never
// stored, never costing the page its service. Balances and lots outside their range,
// tags counted in characters, per-type message limits, a failed UI-state save, a
// configuration that is no object, and silent connections holding every place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import { startServer } from './lib/server.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A saved session of `n` EUR_USD minutes, loaded from `data` (no provider needed).
function sessionData(n) {
  const all_candles = [];
  for (let i = 0; i < n; i++) all_candles.push({ time: 1700000000 + 60 * i, open: 1.1, high: 1.2, low: 1.0, close: 1.1, volume: 1 });
  return { instrument: 'EUR_USD', granularity: 'M1', current_index: n - 1, balance: 10000, initial_balance: 10000,
    all_candles, all_indicators: { rsi: [] } };
}

async function withSession(srv) {
  const ws = await srv.ws();
  ws.send({ type: 'backtest_load', data: sessionData(50) });
  await ws.nextOfType('backtest_loaded_session', 10000);
  return ws;
}

async function expectCode(ws, msg, code, re) {
  if (typeof msg === 'string' || Buffer.isBuffer(msg)) ws.sendRaw(msg);
  else ws.send(msg);
  const m = await ws.nextOfType('error', 30000);
  assert.equal(m.code, code, JSON.stringify(m).slice(0, 300));
  if (re) assert.match(m.message, re);
  return m;
}

// The connection still answers: a load_drawings comes back.
async function stillServes(ws) {
  ws.send({ type: 'load_drawings', instrument: 'PING' });
  assert.equal((await ws.nextOfType('drawings_loaded')).instrument, 'PING');
}

test('backtest_start refuses a balance that is no finite number above 0, and loads nothing', async () => {
  const srv = await startServer();
  try {
    const ws = await srv.ws();
    for (const balance of ['nan', 'inf', '-inf', 1e308, '1e300', -5, 0]) {
      await expectCode(ws, { type: 'backtest_start', instrument: 'EUR_USD', timeframe: 'H1', from_date: '2024-01-01', balance },
        'backtest_load_failed', /^Balance inicial no válido/);
    }
    await ws.settled();
    assert.ok(!srv.lines.some((l) => l.startsWith('[SERVER] Backtest Start')), 'no load started');
  } finally {
    await srv.stop();
  }
});

test('lots outside the range and dust partial closes are refused with their codes; nothing is booked', async () => {
  const srv = await startServer();
  try {
    const ws = await withSession(srv);
    for (const lot_size of [0, -1, 1e308, 0.001, '1e400'])
      await expectCode(ws, { type: 'trade_open', direction: 'BUY', lot_size }, 'trade_open_refused', /lot/);
    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 1 });
    const { trade, balance } = await ws.nextOfType('trade_opened');
    for (let i = 0; i < 20; i++)
      await expectCode(ws, { type: 'trade_partial_close', trade_id: trade.id, lot_size: 1e-9 }, 'trade_partial_close_refused');
    await expectCode(ws, { type: 'trade_partial_close', trade_id: trade.id, lot_size: 0.995 }, 'trade_partial_close_refused');
    ws.send({ type: 'trade_close', trade_id: trade.id });
    const closed = await ws.nextOfType('trade_closed');
    assert.equal(closed.closed_trades.length, 1);
    assert.equal(closed.balance, balance);   // flat candles: no profit from anything
  } finally {
    await srv.stop();
  }
});

test('a tag is limited in characters, not bytes; a long tag list is refused at its 21st tag', async () => {
  const srv = await startServer();
  try {
    const ws = await withSession(srv);
    ws.send({ type: 'trade_open', direction: 'SELL', lot_size: 0.1 });
    const { trade } = await ws.nextOfType('trade_opened');
    const forty = 'ñ'.repeat(40);   // 80 bytes
    ws.send({ type: 'trade_update_tags', trade_id: trade.id, tags: [forty, '€uro', forty] });
    assert.deepEqual((await ws.nextOfType('tags_updated')).tags, [forty, '€uro']);
    const m = await expectCode(ws, { type: 'trade_update_tags', trade_id: trade.id, tags: ['ñ'.repeat(41)] },
      'trade_tags_refused', /^Etiqueta demasiado larga: ñ{20}\.\.\.$/);
    assert.ok(m.message);
    // Repeated tags count once; distinct ones past 20 are refused.
    ws.send({ type: 'trade_update_tags', trade_id: trade.id, tags: Array.from({ length: 5000 }, (_, i) => `t${i % 20}`) });
    assert.equal((await ws.nextOfType('tags_updated')).tags.length, 20);
    await expectCode(ws, { type: 'trade_update_tags', trade_id: trade.id, tags: Array.from({ length: 5000 }, (_, i) => `t${i}`) },
      'trade_tags_refused', /^Demasiadas etiquetas$/);
  } finally {
    await srv.stop();
  }
});

test('every error carries a code', async () => {
  const srv = await startServer();
  try {
    const ws = await withSession(srv);
    const cases = [
      [Buffer.from([1, 2, 3]), 'message_invalid'],
      ['{"type":', 'message_invalid'],
      ['[1, 2]', 'message_invalid'],
      [{ type: 5 }, 'message_invalid'],
      [{ type: 'backtest_load', filename: 'none.json' }, 'backtest_session_load_failed'],
      [{ type: 'backtest_load', data: {} }, 'backtest_session_load_failed'],
      [{ type: 'replay_play', speed: 'fast' }, 'message_invalid'],
      [{ type: 'replay_play', speed: -1 }, 'replay_speed_invalid'],
      [{ type: 'trade_open', direction: 'UP' }, 'trade_open_refused'],
      [{ type: 'trade_open', direction: 'BUY', stop_loss: 'nan' }, 'trade_open_refused'],
      [{ type: 'save_drawings', instrument: 'a\u0001b', drawings: [] }, 'save_drawings_failed'],
    ];
    for (const [msg, code] of cases) await expectCode(ws, msg, code);
    await stillServes(ws);
  } finally {
    await srv.stop();
  }
});

test('each message type has its size limit, checked before the message is parsed', async () => {
  const srv = await startServer();
  try {
    const ws = await withSession(srv);
    // Types that need a few kilobytes: refused past 1 MB whatever they carry.
    await expectCode(ws, { type: 'replay_pause', pad: 'x'.repeat(2 << 20) }, 'message_too_large', /^Mensaje demasiado grande/);
    await expectCode(ws, JSON.stringify({ type: 'trade_update_notes', notes: 'n'.repeat(12 << 20) }), 'message_too_large');
    // Drawings and UI state: their own, larger caps, in bytes and in values.
    await expectCode(ws, { type: 'save_drawings', instrument: 'X', drawings: 'd'.repeat(5 << 20) },
      'message_too_large', /^Dibujos demasiado grandes/);
    await expectCode(ws, { type: 'save_drawings', instrument: 'X', drawings: new Array(300000).fill(1) },
      'message_too_large', /^Dibujos demasiado grandes/);
    await expectCode(ws, { type: 'save_session', state: new Array(150000).fill(0) },
      'message_too_large', /^Estado de la interfaz demasiado grande/);
    assert.equal(existsSync(join(srv.dir, 'drawings', 'X.json')), false);
    assert.equal(existsSync(join(srv.dir, 'session.json')), false);
    await stillServes(ws);
    // What the page sends passes.
    ws.send({ type: 'save_drawings', instrument: 'X', drawings: new Array(2000).fill({ tool: 'segment', points: [{ time: 1, value: 1.5 }] }) });
    await ws.nextOfType('drawings_saved', 30000);
  } finally {
    await srv.stop();
  }
});

test('a UI state that cannot be saved is reported to the page', async () => {
  const srv = await startServer();
  try {
    mkdirSync(join(srv.dir, 'session.json'));   // a folder where the file goes: the write fails
    const ws = await srv.ws();
    await expectCode(ws, { type: 'save_session', state: { a: 1 } }, 'save_session_failed', /^Error en 'save_session': /);
    await stillServes(ws);
  } finally {
    await srv.stop();
  }
});

test('a config.json that is JSON but no object is kept aside, never overwritten', async () => {
  for (const text of ['[1, 2]', '"text"', '42']) {
    const srv = await startServer({ config: text });
    try {
      const aside = readdirSync(srv.dir).filter((n) => n.startsWith('config.json.bad-'));
      assert.equal(aside.length, 1, text);
      assert.equal(readFileSync(join(srv.dir, aside[0]), 'utf8'), text);
      assert.equal((await srv.post('/api/config/save', { hide_wizard: true })).json.status, 'success');
      assert.equal(readFileSync(join(srv.dir, aside[0]), 'utf8'), text);
      assert.equal(JSON.parse(readFileSync(join(srv.dir, 'config.json'), 'utf8')).hide_wizard, true);
    } finally {
      await srv.stop();
    }
  }
});

// ---------------------------------------------------------------- idle connections

function connect(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.on('error', () => {});
    sock.once('connect', () => resolve(sock));
    sock.once('error', reject);
  });
}

// Every file the page loads at start, and its first route.
async function loadPage(srv) {
  const paths = ['/frontend/index.html', '/frontend/css/app.css', '/frontend/js/main.js', '/frontend/js/ws.js',
    '/frontend/js/api.js', '/api/config/status'];
  const answers = await Promise.all(paths.map((p) => srv.get(p)));
  return answers.map((a) => a.status);
}

test('silent connections holding every place never keep the page out', async () => {
  const srv = await startServer({ env: { BRIVANTA_HEADER_TIMEOUT_MS: '120000' } });
  const held = [];
  try {
    // Raw sockets that send nothing, sockets sending a header a byte at a time, and
    // WebSockets that never send a message.
    for (let i = 0; i < 128; i++) held.push(await connect(srv.port));
    const slow = [];
    for (let i = 0; i < 64; i++) {
      const s = await connect(srv.port);
      s.write('GET /api/config/status HTTP/1.1\r\n');
      slow.push(s);
      held.push(s);
    }
    const trickle = setInterval(() => { for (const s of slow) if (!s.destroyed) s.write('X'); }, 100);
    try {
      for (let i = 0; i < 64; i++) held.push((await srv.ws()).sock);
      await sleep(200);
      for (let round = 0; round < 5; round++) assert.deepEqual(await loadPage(srv), [200, 200, 200, 200, 200, 200]);
      const ws = await srv.ws();
      await stillServes(ws);
    } finally {
      clearInterval(trickle);
    }
    await srv.waitForLine(/^\[SERVER\] Every place is taken: connections that have sent nothing are closed to make room\.$/);
  } finally {
    for (const s of held) s.destroy?.() ?? s.terminate?.();
    await srv.stop();
  }
});

test('a WebSocket that sends nothing is closed after the header time-out; one that speaks stays', async () => {
  const srv = await startServer({ env: { BRIVANTA_HEADER_TIMEOUT_MS: '500' } });
  try {
    const silent = await srv.ws();
    const talking = await srv.ws();
    talking.send({ type: 'backtest_list_sessions' });
    await talking.nextOfType('sessions_list');
    await silent.waitClosed(5000);
    await srv.waitForLine(/^\[SERVER\] WebSocket connection sent nothing in 500 ms: closed$/);
    await sleep(700);
    assert.equal(talking.closed, null);
    await stillServes(talking);
  } finally {
    await srv.stop();
  }
});

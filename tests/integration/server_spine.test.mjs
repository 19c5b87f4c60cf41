// The server spine end to end: configuration routes, UI session state, routing and the
// endpoint's failure rule, the Origin/Host guard and static files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import { startServer } from './lib/server.mjs';

test('configuration status and save round trip', async () => {
  const srv = await startServer();
  try {
    let r = await srv.get('/api/config/status');
    assert.equal(r.status, 200);
    assert.equal(r.text, '{"oanda_configured":false,"hide_wizard":false,"default_instrument":"BTCUSDT"}');
    assert.equal(existsSync(join(srv.dir, 'config.json')), false, 'no file before the first save');
    assert.ok(existsSync(join(srv.dir, 'backtests')) && existsSync(join(srv.dir, 'exports')));

    r = await srv.post('/api/config/save', { api_key: 'clave-é', account_id: '001-1', hide_wizard: 'false', other: 1 });
    assert.deepEqual(r.json, { status: 'success' });
    const text = readFileSync(join(srv.dir, 'config.json'), 'utf8');
    assert.match(text, /^\{\n  "oanda": \{\n    "api_key": "clave-\\u00e9",\n    "account_id": "001-1",/);
    assert.ok(!text.endsWith('\n'));
    assert.ok(!text.includes('other'));
    assert.equal(statSync(join(srv.dir, 'config.json')).mode & 0o777, 0o600);

    r = await srv.get('/api/config/status');
    assert.deepEqual(r.json, { oanda_configured: true, hide_wizard: true, default_instrument: 'GBP_USD' });

    r = await srv.post('/api/config/save', { api_key: null });
    assert.deepEqual(r.json, { status: 'success' });
    r = await srv.get('/api/config/status');
    assert.equal(r.json.oanda_configured, false);
    assert.equal(r.json.default_instrument, 'BTCUSDT');
  } finally {
    await srv.stop();
  }
});

test('a saved file keeps unknown members in place and adds new ones last', async () => {
  const original = '{\n  "zzz": [1, 2],\n  "oanda": {"api_key": "", "account_id": "", "environment": "live"},\n' +
    '  "indicators": {"RSI": {"period": 7}},\n  "mid": {"x": "\\u00f1"}\n}';
  const srv = await startServer({ config: original });
  try {
    const r = await srv.post('/api/config/save', { hide_wizard: 1 });
    assert.deepEqual(r.json, { status: 'success' });
    const saved = readFileSync(join(srv.dir, 'config.json'), 'utf8');
    assert.deepEqual(Object.keys(JSON.parse(saved)), ['zzz', 'oanda', 'indicators', 'mid', 'hide_wizard']);
    assert.ok(saved.includes('"x": "\\u00f1"'));
  } finally {
    await srv.stop();
  }
});

test('save refuses bodies that are no JSON object and reports write failures', async () => {
  const srv = await startServer();
  try {
    for (const body of ['[1,2]', '"text"', '{bad', '']) {
      const r = await srv.post('/api/config/save', body);
      assert.equal(r.status, 422, `body ${body}`);
      assert.ok(Array.isArray(r.json.detail));
    }
    assert.equal(existsSync(join(srv.dir, 'config.json')), false);
    // A folder in the way of config.json makes the write fail.
    const { mkdirSync } = await import('node:fs');
    mkdirSync(join(srv.dir, 'config.json'));
    const r = await srv.post('/api/config/save', { api_key: 'k', account_id: 'a' });
    assert.equal(r.status, 200);
    assert.equal(r.json.status, 'error');
    assert.ok(r.json.message.length > 0);
    // The values stay in memory.
    assert.equal((await srv.get('/api/config/status')).json.oanda_configured, true);
  } finally {
    await srv.stop();
  }
});

test('UI session state is restored first, only when set', async () => {
  for (const stored of ['{}', '[]', 'null', 'false', '0', '""', '{broken']) {
    const srv = await startServer({ files: { 'session.json': stored } });
    try {
      const ws = await srv.ws();
      ws.send({ type: 'no_such_type' });
      await ws.settled();
    } finally {
      await srv.stop();
    }
  }
  const srv = await startServer({ files: { 'session.json': '{"instrument": "EUR_USD", "panes": [1, 2]}' } });
  try {
    const ws = await srv.ws();
    const first = await ws.nextRaw();
    assert.equal(first.text, '{"type":"session_restored","state":{"instrument":"EUR_USD","panes":[1,2]}}');

    ws.send({ type: 'save_session', state: { b: 'ñ', a: [1, 2.5] } });
    ws.send({ type: 'save_session_not' });
    await ws.settled();
    const text = readFileSync(join(srv.dir, 'session.json'), 'utf8');
    assert.equal(text, '{\n  "b": "\\u00f1",\n  "a": [\n    1,\n    2.5\n  ]\n}');

    ws.send({ type: 'save_session' });   // no state: an empty object, so no restore next time
    await ws.settled();
    assert.equal(readFileSync(join(srv.dir, 'session.json'), 'utf8'), '{}');
    const ws2 = await srv.ws();
    ws2.send({ type: 'subscribe_x' });
    await ws2.settled();
  } finally {
    await srv.stop();
  }
});

test('bad frames are answered with an error and the connection goes on, with the console line', async () => {
  const srv = await startServer({ files: { 'session.json': '{"s":1}' } });
  try {
    const ws = await srv.ws();
    assert.equal((await ws.next()).type, 'session_restored');
    const cases = [
      { frame: '{"type": 5}', error: "Mensaje no válido: 'type' debe ser texto, no un número" },
      { frame: '[1, 2]', error: "Mensaje no válido: se esperaba un objeto JSON, no una lista" },
      { frame: 'not json', error: /^Mensaje no válido \(JSON\): / },
      { frame: '{"type": true}', error: "Mensaje no válido: 'type' debe ser texto, no un valor lógico" },
      { frame: Buffer.from('{"type":"x"}'), binary: true, error: 'Mensaje binario no admitido: se esperaba texto JSON' },
    ];
    for (const c of cases) {
      const before = srv.lines.length;
      // Ignored types first: falsy types and unknown texts are answered with nothing.
      for (const t of [null, 0, '', [], {}, false, 'unknown', 'BACKTEST_start'])
        ws.send({ type: t });
      ws.send({});
      if (c.binary) ws.sendRaw(c.frame, { binary: true }); else ws.send(c.frame);
      const err = await ws.next();
      assert.equal(err.type, 'error');
      if (typeof c.error === 'string') assert.equal(err.message, c.error);
      else assert.match(err.message, c.error);
      const want = `[SERVER] WebSocket Endpoint Error: ${err.message}`;
      await srv.waitForLine(new RegExp(`^${want.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
      assert.equal(ws.closed, null);
      assert.ok(!srv.lines.slice(before).includes('[SERVER] Connection finished.'));
    }
    // The same connection still works.
    ws.send({ type: 'save_session', state: { still: 'alive' } });
    await ws.settled();
    assert.equal(JSON.parse(readFileSync(join(srv.dir, 'session.json'), 'utf8')).still, 'alive');
    assert.equal((await srv.get('/api/config/status')).status, 200);
  } finally {
    await srv.stop();
  }
});

test('a request id is echoed, last, by its answers and its errors; a bad id is refused', async () => {
  const srv = await startServer();
  try {
    const ws = await srv.ws();
    const cases = [
      { frame: { type: 'load_drawings', instrument: 'X', id: 7 }, type: 'drawings_loaded', id: 7 },
      { frame: { id: 'r-1', type: 'backtest_list_sessions' }, type: 'sessions_list', id: 'r-1' },
      { frame: { type: 'backtest_start', balance: 'abc', id: 'r-2' }, type: 'error', id: 'r-2', code: 'message_invalid' },
      { frame: { type: 'backtest_start', timeframe: 'M7', id: 'r-3' }, type: 'error', id: 'r-3', code: 'timeframe_invalid' },
      { frame: { type: 'load_drawings', instrument: 'X', id: { n: 1 } }, type: 'error', id: undefined, code: 'message_invalid' },
      { frame: { type: 'load_drawings', instrument: 'X' }, type: 'drawings_loaded', id: undefined },
    ];
    for (const c of cases) {
      ws.send(c.frame);
      const msg = await ws.nextOfType(c.type);
      assert.deepEqual(msg.id, c.id, JSON.stringify(c.frame));
      if (c.id !== undefined) assert.equal(Object.keys(msg).at(-1), 'id');
      if (c.code) assert.equal(msg.code, c.code);
    }
  } finally {
    await srv.stop();
  }
});

test('a peer that disconnects ends the connection without an error line', async () => {
  const srv = await startServer();
  try {
    const ws = await srv.ws();
    const before = srv.lines.length;
    ws.close();
    await srv.waitForLine(/^\[SERVER\] Connection finished\.$/);
    // The clean-up's line and nothing else.
    assert.deepEqual(srv.lines.slice(before), ['[SERVER] Connection finished.']);
  } finally {
    await srv.stop();
  }
});

test('foreign origins and hosts are refused', async () => {
  const srv = await startServer();
  try {
    const own = `http://127.0.0.1:${srv.port}`;
    // WebSocket upgrades.
    await assert.rejects(srv.ws({ origin: 'http://evil.example' }), (e) => e.status === 403);
    await assert.rejects(srv.ws({ origin: `http://127.0.0.1:${srv.port + 1}` }), (e) => e.status === 403);
    const ok1 = await srv.ws({ origin: own });
    const ok2 = await srv.ws({ origin: `http://localhost:${srv.port}` });
    const ok3 = await srv.ws();  // no Origin: a non-browser client
    for (const s of [ok1, ok2, ok3]) s.close();
    // POST route.
    let r = await srv.post('/api/config/save', { hide_wizard: true }, { origin: 'https://evil.example' });
    assert.equal(r.status, 403);
    assert.equal(existsSync(join(srv.dir, 'config.json')), false);
    r = await srv.post('/api/config/save', { hide_wizard: true }, { origin: own });
    assert.equal(r.status, 200);
    // Host header (DNS rebinding).
    const raw = await rawRequest(srv.port, `GET /api/config/status HTTP/1.1\r\nHost: evil.example:${srv.port}\r\nConnection: close\r\n\r\n`);
    assert.match(raw, /^HTTP\/1\.1 403/);
    const good = await rawRequest(srv.port, `GET /api/config/status HTTP/1.1\r\nHost: localhost:${srv.port}\r\nConnection: close\r\n\r\n`);
    assert.match(good, /^HTTP\/1\.1 200/);
  } finally {
    await srv.stop();
  }
});

function rawRequest(port, text) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, '127.0.0.1', () => s.write(text));
    let out = '';
    s.on('data', (d) => (out += d.toString()));
    s.on('end', () => resolve(out));
    s.on('error', reject);
  });
}

test('static files are served from the page folder only', async () => {
  const srv = await startServer();
  try {
    let r = await srv.get('/frontend/index.html');
    assert.equal(r.status, 200);
    assert.match(r.headers.get('content-type'), /^text\/html/);
    assert.match(r.text, /<html/i);
    r = await srv.get('/frontend/css/app.css');
    assert.equal(r.status, 200);
    assert.match(r.headers.get('content-type'), /^text\/css/);
    for (const path of ['/frontend/', '/frontend', '/frontend/css', '/frontend/nope.html', '/', '/index.html',
      '/frontend/%2e%2e/CMakeCache.txt', '/frontend/..%2fCMakeCache.txt', '/frontend//etc/passwd',
      '/frontend/%2Fetc%2Fpasswd', '/frontend/css/..%5c..%5cCMakeCache.txt', '/frontend/%zz']) {
      const raw = await rawRequest(srv.port, `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nConnection: close\r\n\r\n`);
      assert.match(raw, /^HTTP\/1\.1 404/, path);
    }
  } finally {
    await srv.stop();
  }
});

test('the server stops with status 0 on SIGTERM and SIGINT', async () => {
  for (const sig of ['SIGTERM', 'SIGINT']) {
    const srv = await startServer();
    srv.proc.kill(sig);
    const res = await srv.exited;
    assert.equal(res.code, 0, `${sig}: ${JSON.stringify(res)}`);
    await srv.stop();
  }
});

// Starts brivanta-server in a fresh temporary folder and talks to it like the page does.
//
//   const srv = await startServer({ config: {...}, files: { 'session.json': '...' }, args: ['--data-dir', dir] });
//   await srv.get('/api/config/status');  srv.post(path, body, headers)
//   const ws = await srv.ws();  await ws.next();  await ws.nextOfType('history');  ws.send({...})
//   srv.ws({ feedStatus: true }) keeps the feed_status messages the other sockets leave out
//   srv.lines (stdout lines), await srv.waitForLine(/text/), srv.errLines, await srv.waitForErrLine(/text/)
//   await ws.settled()  (everything sent before is handled; nothing was answered)
//   await srv.stop()
//
// With `sim` (a market-sim from ./sim.mjs), config.json also points the providers at it:
//   const sim = await startSim();  const srv = await startServer({ sim, config: {...} });
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const WebSocket = require(join(process.env.NODE_PATH || join(dirname(new URL(import.meta.url).pathname), '../../../node_modules'), 'ws'));

export const SERVER_BIN = process.env.BRIVANTA_SERVER;

export async function startServer({ config, files = {}, env = {}, cwd, sim, args = [] } = {}) {
  if (!SERVER_BIN) throw new Error('BRIVANTA_SERVER is not set');
  const dir = cwd || mkdtempSync(join(tmpdir(), 'brivanta-it-'));
  // the simulator's endpoints, unless the configuration names its own
  if (sim && (config === undefined || (typeof config === 'object' && config !== null && !('endpoints' in config))))
    config = { ...(config ?? {}), endpoints: sim.endpoints };
  if (config !== undefined)
    writeFileSync(join(dir, 'config.json'), typeof config === 'string' ? config : JSON.stringify(config, null, 2));
  for (const [name, content] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, name)), { recursive: true });
    writeFileSync(join(dir, name), content);
  }
  const proc = spawn(SERVER_BIN, ['--port', '0', ...args], { cwd: dir, env: { ...process.env, ...env } });
  const lines = [];
  const errLines = [];
  const waiters = [];     // on standard output
  const errWaiters = [];  // on standard error
  function take(list, waitList, line) {
    list.push(line);
    for (const w of [...waitList]) if (w.re.test(line)) { waitList.splice(waitList.indexOf(w), 1); w.resolve(line); }
  }
  let buf = '';
  proc.stdout.on('data', (d) => {
    buf += d.toString();
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      take(lines, waiters, line);
    }
  });
  proc.stderr.on('data', (d) => { for (const line of d.toString().split('\n').filter(Boolean)) take(errLines, errWaiters, line); });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));

  function waitIn(list, waitList, re, timeoutMs) {
    const found = list.find((l) => re.test(l));
    if (found) return Promise.resolve(found);
    // Every timer is cleared once its wait ends: a pending timer keeps the test process alive.
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        const k = waitList.indexOf(w);
        if (k >= 0) { waitList.splice(k, 1); reject(new Error(`no line matching ${re} in ${timeoutMs} ms; got:\n${list.join('\n')}`)); }
      }, timeoutMs);
      const w = { re, resolve: (line) => { clearTimeout(timer); resolve(line); } };
      waitList.push(w);
    });
  }
  const waitForLine = (re, timeoutMs = 10000) => waitIn(lines, waiters, re, timeoutMs);
  const waitForErrLine = (re, timeoutMs = 10000) => waitIn(errLines, errWaiters, re, timeoutMs);

  const listenLine = await Promise.race([
    waitForLine(/^\[SERVER\] Listening on http:\/\/127\.0\.0\.1:(\d+)\//, 15000),
    exited.then((e) => { throw new Error(`server exited early ${JSON.stringify(e)}: ${errLines.join('\n')}`); }),
  ]);
  const port = Number(/:(\d+)\//.exec(listenLine)[1]);
  const base = `http://127.0.0.1:${port}`;
  const sockets = [];

  async function get(path, headers = {}) {
    const res = await fetch(base + path, { headers });
    const text = await res.text();
    let json;
    try { json = JSON.parse(text); } catch { json = undefined; }
    return { status: res.status, headers: res.headers, text, json };
  }

  async function post(path, body, headers = {}) {
    const res = await fetch(base + path, {
      method: 'POST',
      headers: { 'content-type': 'application/json', ...headers },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await res.text();
    let json;
    try { json = JSON.parse(text); } catch { json = undefined; }
    return { status: res.status, text, json };
  }

  // `feedStatus`: keep the live charts' feed_status messages, which are left out otherwise
  // (they come whenever a provider stream connects or fails, beside everything else).
  function ws({ feedStatus = false, ...options } = {}) {
    // Whole replay sessions arrive as one message; the library's 100 MiB default is too small.
    const sock = new WebSocket(`ws://127.0.0.1:${port}/ws`, { maxPayload: 1024 * 1024 * 1024, ...options });
    sockets.push(sock);
    const queue = [];
    const pending = [];
    let closed = null;
    sock.on('message', (data, isBinary) => {
      const text = data.toString();
      const msg = { text, json: JSON.parse(text) };
      if (!feedStatus && msg.json?.type === 'feed_status') return;
      const p = pending.shift();
      if (p) { clearTimeout(p.timer); p.resolve(msg); } else queue.push(msg);
    });
    sock.on('close', (code) => {
      closed = { code };
      for (const p of pending.splice(0)) { clearTimeout(p.timer); p.reject(new Error(`socket closed (${code})`)); }
    });
    const client = {
      sock,
      get closed() { return closed; },
      send(obj) { sock.send(typeof obj === 'string' ? obj : JSON.stringify(obj)); },
      sendRaw(data, opts) { sock.send(data, opts); },
      // The next message (parsed) or a rejection after timeoutMs.
      nextRaw(timeoutMs = 5000) {
        if (queue.length) return Promise.resolve(queue.shift());
        if (closed) return Promise.reject(new Error(`socket closed (${closed.code})`));
        return new Promise((resolve, reject) => {
          const p = { resolve, reject };
          p.timer = setTimeout(() => {
            const k = pending.indexOf(p);
            if (k >= 0) { pending.splice(k, 1); reject(new Error(`no message in ${timeoutMs} ms`)); }
          }, timeoutMs);
          pending.push(p);
        });
      },
      async next(timeoutMs) { return (await client.nextRaw(timeoutMs)).json; },
      // Skips messages until one of the given type arrives.
      async nextOfType(type, timeoutMs = 5000) {
        const end = Date.now() + timeoutMs;
        for (;;) {
          const left = end - Date.now();
          if (left <= 0) throw new Error(`no '${type}' message in ${timeoutMs} ms`);
          const m = await client.next(left);
          if (m.type === type) return m;
        }
      },
      // Resolves with no message when nothing arrives within ms; fails if one does.
      // Like expectSilence, but messages of type `allowed` (live ticks) may arrive.
      async expectSilenceExcept(allowed, ms = 300) {
        const end = Date.now() + ms;
        for (;;) {
          const left = end - Date.now();
          if (left <= 0) return;
          let m;
          try { m = await client.next(left); } catch (e) { if (/no message/.test(e.message)) return; throw e; }
          if (m.type !== allowed) throw new Error(`unexpected message ${JSON.stringify(m).slice(0, 200)}`);
        }
      },
      // Asks for the list of saved sessions, which the server answers in turn, and waits for
      // it: whatever was sent before has then been handled. Fails on any other message
      // before that answer, except those of type `allowed` (live ticks).
      async settled(allowed, timeoutMs = 5000) {
        client.send({ type: 'backtest_list_sessions' });
        const end = Date.now() + timeoutMs;
        for (;;) {
          const m = await client.next(Math.max(1, end - Date.now()));
          if (m.type === 'sessions_list') return m;
          if (m.type !== allowed) throw new Error(`unexpected message ${JSON.stringify(m).slice(0, 200)}`);
        }
      },
      async expectSilence(ms = 300) {
        try {
          const m = await client.next(ms);
          throw new Error(`unexpected message ${JSON.stringify(m).slice(0, 200)}`);
        } catch (e) {
          if (!/no message/.test(e.message)) throw e;
        }
      },
      waitClosed(timeoutMs = 5000) {
        if (closed) return Promise.resolve(closed);
        return new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error('socket still open')), timeoutMs);
          sock.once('close', (code) => { clearTimeout(timer); resolve({ code }); });
        });
      },
      close() { sock.close(); },
    };
    return new Promise((resolve, reject) => {
      sock.once('open', () => resolve(client));
      sock.once('unexpected-response', (req, res) => reject(Object.assign(new Error(`upgrade refused ${res.statusCode}`), { status: res.statusCode })));
      sock.once('error', reject);
    });
  }

  async function stop() {
    for (const s of sockets) try { s.terminate(); } catch {}
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    const result = await exited;
    if (!cwd) rmSync(dir, { recursive: true, force: true });
    return result;
  }

  return { proc, dir, port, base, lines, errLines, get, post, ws, waitForLine, waitForErrLine, stop, exited };
}

// A WebSocket client with a message queue for any address (market-sim's kline stream...).
// The first console line of the server from line `from` on that matches `re`, waited for.
export async function lineAfter(srv, re, from, timeoutMs = 10000) {
  for (const end = Date.now() + timeoutMs; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
    const line = srv.lines.slice(from).find((l) => re.test(l));
    if (line) return line;
  }
  throw new Error(`no line matching ${re} after line ${from}:\n${srv.lines.slice(from).join('\n')}`);
}

export { WsClient } from './ws.mjs';

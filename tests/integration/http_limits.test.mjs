// The listener and HTTP reading under hostile or unlucky clients: running out of file
// descriptors, too many connections at once, headers that never end, bodies over the limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import net from 'node:net';
import { startServer } from './lib/server.mjs';

const BODY_LIMIT = 16 * 1024 * 1024;
const MAX_CONNECTIONS = 256;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A raw connection that records what arrives and when it closes.
function connect(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const conn = { sock, data: '', closed: false, reset: false };
    conn.whenClosed = new Promise((done) => sock.on('close', () => { conn.closed = true; done(conn); }));
    sock.on('data', (d) => { conn.data += d.toString('latin1'); });
    sock.on('error', (e) => { if (e.code === 'ECONNRESET' || e.code === 'EPIPE') conn.reset = true; });
    sock.once('connect', () => resolve(conn));
    sock.once('error', reject);
  });
}

async function closedWithin(conn, ms) {
  return Promise.race([conn.whenClosed.then(() => true), sleep(ms).then(() => false)]);
}

// CPU seconds (user + system) the process has used so far.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

async function getUntilAnswered(srv, ms) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      return await srv.get('/api/config/status');
    } catch (e) {
      if (Date.now() > end) throw e;
      await sleep(50);
    }
  }
}

// The sanitizers' runtime opens descriptors of its own, so the few left to the server run out.
const SANITIZED = process.env.BRIVANTA_SANITIZED === '1';

test('out of file descriptors, the listener pauses instead of spinning and recovers', {
  skip: SANITIZED && 'the sanitizer runtime needs descriptors of its own',
}, async () => {
  const srv = await startServer();
  const conns = [];
  try {
    const pid = srv.proc.pid;
    const used = readdirSync(`/proc/${pid}/fd`).length;
    execFileSync('prlimit', ['--pid', String(pid), `--nofile=${used + 3}:${used + 3}`]);
    // Three are taken; the rest wait in the backlog while every accept fails.
    for (let i = 0; i < 10; ++i) conns.push(await connect(srv.port));
    await srv.waitForLine(/^\[SERVER\] Accepting a connection failed: Too many open files\. Retrying every 100 ms\.$/);
    const before = cpuSeconds(pid);
    await sleep(2000);
    const spent = cpuSeconds(pid) - before;
    assert.ok(spent < 0.3, `the server used ${spent} s of CPU in 2 s while out of descriptors`);
    assert.equal(srv.lines.filter((l) => l.startsWith('[SERVER] Accepting a connection failed')).length, 1,
      'one console line for the whole spell');

    for (const c of conns) c.sock.destroy();
    const r = await getUntilAnswered(srv, 20000);
    assert.equal(r.status, 200);
  } finally {
    for (const c of conns) c.sock.destroy();
    await srv.stop();
  }
});

test(`at most ${MAX_CONNECTIONS} connections are open at once; a freed place is taken again`, async () => {
  const srv = await startServer({ env: { BRIVANTA_HEADER_TIMEOUT_MS: '120000' } });
  const conns = [];
  // Connections that have sent a request's header and wait for its body: none of them is
  // silent, so none is closed to make room.
  const body = '{"hide_wizard": true}';
  const header = `POST /api/config/save HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${body.length}\r\n\r\n`;
  try {
    for (let i = 0; i < MAX_CONNECTIONS; ++i) {
      const c = await connect(srv.port);
      c.sock.write(header);
      conns.push(c);
    }
    await sleep(300);
    const extra = await connect(srv.port);
    assert.ok(await closedWithin(extra, 5000), 'the connection over the limit is closed');
    assert.equal(extra.data, '');
    await srv.waitForLine(new RegExp(`^\\[SERVER\\] Connection closed: ${MAX_CONNECTIONS} connections are open, the most allowed\\.$`));
    assert.ok(conns.every((c) => !c.closed), 'the open ones stay');

    // An open connection still gets its answer.
    conns[0].sock.write(body);
    const end = Date.now() + 5000;
    while (!conns[0].data.includes('\r\n\r\n{') && Date.now() < end) await sleep(20);
    assert.match(conns[0].data, /^HTTP\/1\.1 200 OK\r\n/);

    conns.pop().sock.destroy();
    const r = await getUntilAnswered(srv, 20000);
    assert.equal(r.status, 200);
  } finally {
    for (const c of conns) c.sock.destroy();
    await srv.stop();
  }
});

test('a header must be complete within the header time-out; a slow body has its own limit', async () => {
  const srv = await startServer({ env: { BRIVANTA_HEADER_TIMEOUT_MS: '400' } });
  const host = `Host: 127.0.0.1:${srv.port}\r\n`;
  const body = '{"hide_wizard": true}';
  const cases = [
    { name: 'nothing sent', steps: [], answer: null },
    { name: 'half a header', steps: ['GET /api/config/status HTTP/1.1\r\n', host], answer: null },
    { name: 'a header sent a byte at a time past the limit',
      steps: [...'GET /api/config/status HTTP/1.1\r\n'].map((ch) => ({ wait: 40, text: ch })), answer: null },
    { name: 'an idle connection after an answered request',
      steps: [`GET /api/config/status HTTP/1.1\r\n${host}\r\n`], answer: 200 },
    { name: 'a body arriving after the header limit',
      steps: [`POST /api/config/save HTTP/1.1\r\n${host}Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n`,
        { wait: 800, text: body }],
      answer: 200 },
  ];
  try {
    for (const c of cases) {
      const conn = await connect(srv.port);
      for (const s of c.steps) {
        if (typeof s === 'string') conn.sock.write(s);
        else { await sleep(s.wait); if (!conn.closed) conn.sock.write(s.text); }
      }
      assert.ok(await closedWithin(conn, 5000), `${c.name}: the server closes the connection`);
      if (c.answer === null) assert.equal(conn.data, '', c.name);
      else assert.match(conn.data, new RegExp(`^HTTP/1\\.1 ${c.answer} `), c.name);
    }
  } finally {
    await srv.stop();
  }
});

test('a body over 16 MiB is answered 413 Payload Too Large', async () => {
  const srv = await startServer();
  const head = (extra) => `POST /api/config/save HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\n` +
    `Content-Type: application/json\r\n${extra}\r\n`;
  const big = Buffer.alloc(BODY_LIMIT + 1, 0x20);
  const cases = [
    { name: 'announced length, no body sent', chunks: [head(`Content-Length: ${BODY_LIMIT + 1}\r\n`)], status: 413 },
    { name: 'announced length, body sent in full', chunks: [head(`Content-Length: ${BODY_LIMIT + 1}\r\n`), big], status: 413 },
    { name: 'chunked body that grows past the limit',
      chunks: [head('Transfer-Encoding: chunked\r\n'), `${big.length.toString(16)}\r\n`, big, '\r\n0\r\n\r\n'], status: 413 },
    { name: 'a body of exactly the limit reaches the route',
      chunks: [head(`Content-Length: ${BODY_LIMIT}\r\n`), big.subarray(1)], status: 422 },
  ];
  try {
    for (const c of cases) {
      const conn = await connect(srv.port);
      for (const chunk of c.chunks) if (!conn.closed) conn.sock.write(chunk);
      if (c.status === 413) {
        assert.ok(await closedWithin(conn, 10000), `${c.name}: closed after the answer`);
      } else {
        const end = Date.now() + 10000;
        while (!/\r\n\r\n\{.*\}$/s.test(conn.data) && Date.now() < end) await sleep(20);
        conn.sock.destroy();
      }
      assert.match(conn.data, new RegExp(`^HTTP/1\\.1 ${c.status} `), `${c.name}: ${conn.data.slice(0, 80)}`);
      if (c.status === 413) {
        assert.match(conn.data, /\r\nConnection: close\r\n/i, c.name);
        assert.ok(conn.data.endsWith('\r\n\r\n{"detail":"Payload Too Large"}'), c.name);
      }
    }
    assert.equal((await srv.get('/api/config/status')).status, 200, 'the server goes on');
  } finally {
    await srv.stop();
  }
});

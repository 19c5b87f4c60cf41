// A WebSocket client for any address (market-sim's kline stream, or the server's /ws),
// whose incoming messages wait in a queue.
//
//   const ws = await WsClient.open('ws://127.0.0.1:PORT/ws/btcusdt@kline_1m');
//   const ev = await ws.next();  await ws.nextOfType('history', 10000);  await ws.close();

import WebSocket from 'ws';

import { MessageQueue } from './queue.mjs';

// A WebSocket client whose incoming messages (parsed JSON, or the raw text when it is
// not JSON) wait in a queue.
export class WsClient {
  // Rejects with an Error carrying `status` when the upgrade is refused.
  static open(url, { headers, origin, timeoutMs = 5000, maxPayload = 512 * 1024 * 1024 } = {}) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url, { headers, origin, maxPayload });
      const timer = setTimeout(() => {
        ws.terminate();
        reject(new Error(`WebSocket ${url}: not open within ${timeoutMs} ms`));
      }, timeoutMs);
      const client = new WsClient(ws);
      ws.once('open', () => {
        clearTimeout(timer);
        resolve(client);
      });
      ws.once('unexpected-response', (req, res) => {
        clearTimeout(timer);
        const err = new Error(`WebSocket ${url}: upgrade refused with ${res.statusCode}`);
        err.status = res.statusCode;
        res.resume();
        ws.terminate();
        reject(err);
      });
      ws.once('error', (err) => {
        clearTimeout(timer);
        reject(err);
      });
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.queue = new MessageQueue();
    ws.on('message', (data, isBinary) => {
      const text = isBinary ? data : data.toString();
      let msg = text;
      if (!isBinary) {
        try {
          msg = JSON.parse(text);
        } catch {
          msg = text;
        }
      }
      this.queue.push(msg);
    });
    ws.on('error', () => {});
    this.closed = new Promise((resolve) => {
      ws.once('close', (code, reason) => {
        const info = { code, reason: reason.toString() };
        this.queue.close(info);
        resolve(info);
      });
    });
  }

  get messages() {
    return this.queue.all;
  }

  send(msg) {
    this.ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg));
  }

  next(timeoutMs) {
    return this.queue.next(timeoutMs);
  }

  nextOfType(type, timeoutMs) {
    return this.queue.nextOfType(type, timeoutMs);
  }

  nextMatching(pred, timeoutMs, what) {
    return this.queue.nextMatching(pred, timeoutMs, what);
  }

  // Closes and resolves with { code, reason } once closed.
  close(code = 1000) {
    if (this.ws.readyState === WebSocket.OPEN || this.ws.readyState === WebSocket.CONNECTING) this.ws.close(code);
    return this.closed;
  }
}

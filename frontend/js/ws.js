// One WebSocket to the local server's /ws, reconnecting with back-off. Incoming messages are
// dispatched by `type`; the connection state is reported to listeners.
export class Socket {
  constructor(url) {
    this.url = url;
    this.ws = null;
    this.handlers = new Map();
    this.stateListeners = new Set();
    this.state = 'connecting';
    this.attempt = 0;
    this.retryAt = 0;
    this.timer = 0;
    this.connectCount = 0;
  }

  on(type, fn) {
    if (!this.handlers.has(type)) this.handlers.set(type, new Set());
    this.handlers.get(type).add(fn);
    return () => this.handlers.get(type).delete(fn);
  }

  onState(fn) { this.stateListeners.add(fn); fn(this.state, this); }

  _setState(s) {
    this.state = s;
    for (const fn of this.stateListeners) fn(s, this);
  }

  connect() {
    clearTimeout(this.timer);
    this._setState('connecting');
    let ws;
    try {
      ws = new WebSocket(this.url);
    } catch (e) {
      this._scheduleRetry();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      this.attempt = 0;
      this.connectCount += 1;
      this._setState('open');
      this._emit('__open', { first: this.connectCount === 1 });
    };
    ws.onmessage = (ev) => {
      if (this.ws !== ws) return;
      let msg;
      try { msg = JSON.parse(ev.data); } catch { return; }
      if (!msg || typeof msg !== 'object') return;
      this._emit(msg.type, msg);
      this._emit('*', msg);
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this._emit('__close', {});
      this._scheduleRetry();
    };
    ws.onerror = () => { /* onclose follows */ };
  }

  _scheduleRetry() {
    // 0.5 s, 1 s, 2 s, 4 s, 8 s, then every 10 s, with a little jitter.
    const base = Math.min(10000, 500 * 2 ** this.attempt);
    const delay = Math.round(base * (0.85 + Math.random() * 0.3));
    this.attempt += 1;
    this.retryAt = Date.now() + delay;
    this._setState('closed');
    this.timer = setTimeout(() => this.connect(), delay);
  }

  _emit(type, msg) {
    const set = this.handlers.get(type);
    if (!set) return;
    for (const fn of [...set]) {
      try { fn(msg); } catch (e) { console.error(`handler for ${type} failed`, e); }
    }
  }

  get isOpen() { return this.ws !== null && this.ws.readyState === WebSocket.OPEN; }

  send(msg) {
    if (!this.isOpen) return false;
    this.ws.send(JSON.stringify(msg));
    return true;
  }
}

export function wsUrl() {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${proto}//${location.host}/ws`;
}

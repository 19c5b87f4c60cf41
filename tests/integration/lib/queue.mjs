// A queue of incoming messages that tests await one at a time.

export class MessageQueue {
  constructor() {
    this.items = [];      // received, not yet taken
    this.all = [];        // everything received, in order
    this.waiters = [];
    this.closed = false;
    this.closeInfo = undefined;
  }

  push(item) {
    this.all.push(item);
    this.items.push(item);
    this.#wake();
  }

  // Marks the end of input; waiting calls then fail once the queue is empty.
  close(info) {
    this.closed = true;
    this.closeInfo = info;
    this.#wake();
  }

  #wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  // The next item that satisfies `pred`; earlier items that do not are dropped.
  async nextMatching(pred, timeoutMs = 5000, what = 'a matching message') {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      while (this.items.length) {
        const item = this.items.shift();
        if (pred(item)) return item;
      }
      if (this.closed) throw new Error(`closed while waiting for ${what} (${JSON.stringify(this.closeInfo)})`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
      await new Promise((resolve) => {
        const timer = setTimeout(done, left);
        function done() { clearTimeout(timer); resolve(); }
        this.waiters.push(done);
      });
    }
  }

  next(timeoutMs = 5000) {
    return this.nextMatching(() => true, timeoutMs, 'the next message');
  }

  // The next message whose `type` member equals `type`.
  nextOfType(type, timeoutMs = 5000) {
    return this.nextMatching((m) => m && m.type === type, timeoutMs, `a message of type "${type}"`);
  }

  // Resolves when the input has ended (the items received are kept).
  async ended(timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (!this.closed) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out after ${timeoutMs} ms waiting for the end`);
      await new Promise((resolve) => {
        const timer = setTimeout(done, left);
        function done() { clearTimeout(timer); resolve(); }
        this.waiters.push(done);
      });
    }
    return this.closeInfo;
  }
}

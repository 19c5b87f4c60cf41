// Headless Chromium for the browser tests: a fresh profile per browser, a recorder of the page's
// WebSocket frames, screenshots into the build folder.
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const modules = process.env.NODE_PATH || join(dirname(new URL(import.meta.url).pathname), '../../../node_modules');
const { chromium } = require(join(modules, 'playwright-core'));

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
export const HAVE_CHROMIUM = existsSync(CHROMIUM);
export const SHOTS = process.env.BRIVANTA_E2E_SHOTS || join(tmpdir(), 'brivanta-e2e-shots');

export async function openBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'brivanta-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1440, height: 900 },
    acceptDownloads: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-default-apps', '--mute-audio'],
  });
  const external = [];
  const pageErrors = [];
  context.on('request', (r) => {
    const u = r.url();
    if (!/^(http|ws)s?:\/\/(127\.0\.0\.1|localhost)[:/]/.test(u) && !u.startsWith('data:') && !u.startsWith('blob:')) external.push(u);
  });
  async function newPage() {
    const page = await context.newPage();
    page.on('pageerror', (e) => pageErrors.push(e.message));
    page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(`console: ${m.text()}`); });
    return page;
  }
  async function close() {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  return { context, newPage, close, external, pageErrors };
}

// Records every frame of the page's /ws connections. `waitFor(type, pred)` resolves with the
// first received message of that type (from `since` on) for which pred holds.
export function recordSocket(page) {
  const received = [];
  const sent = [];
  const waiters = [];
  const check = () => {
    for (const w of [...waiters]) {
      const m = received.slice(w.since).find((x) => x.type === w.type && w.pred(x));
      if (m) { waiters.splice(waiters.indexOf(w), 1); clearTimeout(w.timer); w.resolve(m); }
    }
  };
  page.on('websocket', (ws) => {
    if (!ws.url().endsWith('/ws')) return;
    ws.on('framereceived', ({ payload }) => {
      try { received.push(JSON.parse(String(payload))); } catch { return; }
      check();
    });
    ws.on('framesent', ({ payload }) => {
      try { sent.push(JSON.parse(String(payload))); } catch { /* not JSON */ }
    });
  });
  return {
    received,
    sent,
    mark: () => received.length,
    sentOfType: (type) => sent.filter((m) => m.type === type),
    // The last command of a type as the page meant it: the name of the replay it was sent
    // for (which every replay command carries) left out.
    lastSent(type) {
      const { session_id: sid, ...msg } = sent.filter((m) => m.type === type).at(-1) ?? {};
      return msg;
    },
    receivedOfType: (type) => received.filter((m) => m.type === type),
    waitFor(type, pred = () => true, { since = 0, timeout = 15000 } = {}) {
      return new Promise((resolve, reject) => {
        const w = { type, pred, since, resolve };
        w.timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(w), 1);
          reject(new Error(`no '${type}' message within ${timeout} ms; since message ${since} of ${received.length} got [${received.map((m) => `${m.type}${m.timeframe ? `:${m.timeframe}` : ''}`).join(', ')}]; sent [${sent.slice(-8).map((m) => `${m.type}${m.timeframe ? `:${m.timeframe}` : ''}`).join(', ')}]`));
        }, timeout);
        waiters.push(w);
        check();
      });
    },
  };
}

export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

// Polls `fn` in the page until it returns a truthy value.
export async function until(page, fn, arg, { timeout = 15000, what = 'condition' } = {}) {
  try {
    return await page.waitForFunction(fn, arg, { timeout, polling: 100 });
  } catch (e) {
    throw new Error(`timed out waiting for ${what}: ${e.message.split('\n')[0]}`);
  }
}

// The page's chart as plain data: candles in seconds and the values its panes draw.
export async function chartState(page) {
  return page.evaluate(() => {
    const d = window.brivantaDebug;
    const kc = d.chart.chart;
    const list = kc.getDataList();
    const ind = (name) => kc.getIndicators({ name })[0];
    const rsi = ind('BV_RSI');
    const st = ind('BV_STOCH');
    return {
      candles: list.map((b) => ({ time: b.timestamp / 1000, open: b.open, high: b.high, low: b.low, close: b.close, volume: b.volume })),
      rsi: rsi ? rsi.result.map((r) => (r && r.rsi !== undefined ? r.rsi : null)) : null,
      k: st ? st.result.map((r) => (r && r.k !== undefined ? r.k : null)) : null,
      d: st ? st.result.map((r) => (r && r.d !== undefined ? r.d : null)) : null,
      panes: [d.paneIds.rsi, d.paneIds.stoch, d.paneIds.vol].map((id) => !!kc.getSize(id)),
    };
  });
}

// A number as the page writes it (Spanish: "43.250,5", "−12,30", "1,0745") read back.
export function pageNumber(text) {
  const t = String(text).trim().replace(/\s/g, '').replace('−', '-');
  return Number(t.includes(',') ? t.replace(/\./g, '').replace(',', '.') : t);
}

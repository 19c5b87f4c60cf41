// market-sim and brivanta-server started together for a browser test: the server's providers
// point at the simulator, so nothing leaves the machine.
import { after, before } from 'node:test';
import { startServer } from '../../integration/lib/server.mjs';
import { startSim } from '../../integration/lib/sim.mjs';
import { HAVE_CHROMIUM, openBrowser, recordSocket } from './browser.mjs';

export const SIM_BIN = process.env.MARKET_SIM;
export const SERVER_BIN = process.env.BRIVANTA_SERVER;
// Why a browser test cannot run here, or false.
export const SKIP = !HAVE_CHROMIUM ? 'chromium is not installed (/usr/bin/chromium)'
  : !SERVER_BIN || !SIM_BIN ? 'BRIVANTA_SERVER and MARKET_SIM must be set' : false;

// The built-in configuration, as a file: a config.json must carry `oanda` and `indicators`.
export function baseConfig(extra = {}) {
  return {
    oanda: { api_key: '', account_id: '', environment: 'practice' },
    hide_wizard: false,
    default_instrument: 'GBP_USD',
    default_timeframe: 'M5',
    indicators: { RSI: { period: 14 }, STOCH: { k: 14, d: 3, smooth_k: 3 } },
    ...extra,
  };
}

export async function startStack({ config = baseConfig(), tickMs, files, env } = {}) {
  // Ticks only when a test pushes one, so the chart holds still between checks.
  const sim = await startSim({ tickMs: tickMs ?? 3600000, seed: 7 });
  let srv;
  try {
    srv = await startServer({ config: { ...config, endpoints: sim.endpoints }, files, env });
  } catch (e) {
    await sim.stop();
    throw e;
  }
  return {
    sim,
    srv,
    url: `${srv.base}/frontend/index.html`,
    async stop() {
      if (srv.proc.exitCode !== null || srv.proc.signalCode !== null) {
        console.log(`brivanta-server ended early (${srv.proc.exitCode ?? srv.proc.signalCode}):\n${srv.lines.slice(-30).join('\n')}\n${srv.errLines.slice(-30).join('\n')}`);
      }
      await srv.stop();
      await sim.stop();
    },
  };
}

// The stack, a browser and one page showing the live chart, its socket frames recorded.
// `close()` ends all of it; each part is null until it has started.
export async function openStackPage({ config = baseConfig({ hide_wizard: true }) } = {}) {
  const ctx = { stack: null, browser: null, page: null, rec: null };
  ctx.close = async () => {
    if (ctx.browser) await ctx.browser.close();
    if (ctx.stack) await ctx.stack.stop();
  };
  ctx.stack = await startStack({ config });
  ctx.browser = await openBrowser();
  ctx.page = await ctx.browser.newPage();
  ctx.rec = recordSocket(ctx.page);
  await ctx.page.goto(ctx.stack.url);
  await ctx.rec.waitFor('history');
  return ctx;
}

// For a suite: the stack page opened before its tests (handed to `ready`, which takes its
// parts and may prepare more) and closed after them.
export function openPageForSuite(ready) {
  let ctx;
  before(async () => {
    ctx = await openStackPage();
    await ready(ctx);
  });
  after(async () => {
    if (ctx) await ctx.close();
  });
}

// market-sim's prices follow the calendar, so where a replay starts decides what the chart
// shows. BRIVANTA_E2E_DAY_SHIFT moves every start date back by that many days: the cases
// must pass whatever day they run on.
const DAY_SHIFT = Number(process.env.BRIVANTA_E2E_DAY_SHIFT) || 0;

// The date `days` before today, as the backtest dialog takes it.
export function daysAgo(days) {
  return new Date(Date.now() - (days + DAY_SHIFT) * 86400000).toISOString().slice(0, 10);
}

// Opens the backtest dialog and fills it in; a `balance` of null keeps the one shown.
export async function fillStartDialog(page, { timeframe = 'H1', days = 30, balance = 5000 } = {}) {
  await page.click('#btn-backtest');
  await page.waitForSelector('#dlg-backtest', { state: 'visible' });
  await page.selectOption('#bt-tf', timeframe);
  await page.fill('#bt-date', daysAgo(days));
  if (balance !== null) await page.fill('#bt-balance', String(balance));
}

// Starts a backtest from the page's dialog and waits until its first window is shown;
// `confirm` answers yes when the page asks first (trades of the replay shown are open).
// Resolves with the first `replay_window`.
export async function startBacktest(page, rec, { confirm = false, ...dialog } = {}) {
  await fillStartDialog(page, dialog);
  const since = rec.mark();
  await page.click('#bt-start');
  if (confirm && await page.isVisible('#cf-yes')) await page.click('#cf-yes');
  const batch = await rec.waitFor('replay_window', () => true, { since, timeout: 120000 });
  await page.waitForSelector('#dlg-progress', { state: 'hidden' });
  return batch;
}

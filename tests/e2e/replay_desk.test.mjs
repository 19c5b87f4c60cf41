// The replay desk at 1440×900 as a trader reads it: nothing covers the newest candles, the
// trade table's actions stay in view, open trades show their live result and their risk,
// labels of close levels stand apart, notices leave the table free, pending orders say what
// they are; the statistics count a position closed in parts once; one number format on the
// screen; the settings hold the trading costs and the CSV form for a Spanish spreadsheet.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { shot, until } from './lib/browser.mjs';
import { openStackPage, baseConfig, startBacktest as startStackBacktest, SKIP } from './lib/stack.mjs';

const SPREAD = 5; // BTCUSDT: a pip is 1 USDT

const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// Boxes (client coordinates) of the last `n` candles, wicks included.
async function lastCandleBoxes(page, n = 5) {
  return page.evaluate((count) => {
    const c = window.brivantaDebug.chart;
    const list = c.dataList();
    const rect = c.el.getBoundingClientRect();
    const half = c.chart.getBarSpace().bar / 2 + 1;
    return list.slice(-count).map((b, i) => {
      const dataIndex = list.length - count + i;
      const hi = c.chart.convertToPixel({ dataIndex, value: b.high }, { paneId: 'candle_pane' });
      const lo = c.chart.convertToPixel({ dataIndex, value: b.low }, { paneId: 'candle_pane' });
      return { left: rect.left + hi.x - half, right: rect.left + hi.x + half, top: rect.top + hi.y, bottom: rect.top + lo.y };
    });
  }, n);
}

// Page elements drawn over the chart.
async function overChart(page) {
  return page.$$eval('#quick-trade .qt, #quick-trade .qt-lots, #rp-latest, .toast', (els) => els
    .filter((e) => e.offsetParent !== null)
    .map((e) => { const r = e.getBoundingClientRect(); return { id: e.id || e.className, left: r.left, right: r.right, top: r.top, bottom: r.bottom }; }));
}

async function assertCandlesFree(page, what) {
  const candles = await lastCandleBoxes(page);
  assert.equal(candles.length, 5);
  for (const el of await overChart(page)) {
    for (const c of candles) assert.ok(!overlap(el, c), `${el.id} covers one of the last 5 candles ${what}: ${JSON.stringify({ el, c })}`);
  }
}

describe('replay desk at 1440×900', { skip: SKIP }, () => {
  let ctx;
  let page;
  let rec;
  before(async () => {
    ctx = await openStackPage({
      config: baseConfig({ hide_wizard: true, trading_costs: { spread_pips: { crypto: SPREAD }, commission_per_lot: { crypto: 0 } } }),
    });
    ({ page, rec } = ctx);
    await startBacktest();
  });
  after(async () => {
    if (ctx) await ctx.close();
  });

  // A fresh H1 backtest of BTCUSDT with both panels shown.
  async function startBacktest() {
    const batch = await startStackBacktest(page, rec, { timeframe: 'H1', days: 30, balance: 10000, confirm: true });
    await until(page, (n) => window.brivantaDebug.dataList().length === n, batch.candles.length, { what: 'the first window' });
    for (const [btn, el] of [['#btn-panel-right', '#panel-right'], ['#btn-panel-bottom', '#panel-bottom']]) {
      if (!(await page.isVisible(el))) await page.click(btn);
    }
  }

  const send = (msg) => page.evaluate((m) => window.brivantaDebug.app.replay.send(m), msg);
  const close = () => page.evaluate(() => window.brivantaDebug.chart.lastBar().close);
  async function openTrade(fields) {
    const since = rec.mark();
    await send({ type: 'trade_open', direction: 'BUY', lot_size: 0.01, entry_price: null, stop_loss: null, take_profit: null, ...fields });
    return (await rec.waitFor('trade_opened', () => true, { since })).trade;
  }
  async function closeAll() {
    const ids = await page.evaluate(() => window.brivantaDebug.app.replay.lists.open.map((t) => t.id));
    for (const id of ids) {
      const since = rec.mark();
      await send({ type: 'trade_close', trade_id: id });
      await rec.waitFor('trade_closed', (m) => m.trade.id === id, { since });
    }
    const pending = await page.evaluate(() => window.brivantaDebug.app.replay.lists.pending.map((t) => t.id));
    for (const id of pending) {
      const since = rec.mark();
      await send({ type: 'trade_cancel_pending', trade_id: id });
      await rec.waitFor('trade_cancelled', (m) => m.trade_id === id, { since });
    }
  }
  async function stepForward(n = 1) {
    const since = rec.mark();
    await send({ type: 'replay_step', direction: 'forward', bars: n });
    const steps = () => rec.received.slice(since).filter((x) => x.type === 'replay_candle');
    await rec.waitFor('replay_candle', () => steps().length >= n, { since });
    await until(page, (t) => window.brivantaDebug.chart.lastBar()?.timestamp === t * 1000, steps()[n - 1].candle.time, { what: 'the stepped candle' });
  }

  test('the buy and sell buttons never cover the newest candles', async () => {
    await assertCandlesFree(page, 'after the load');
    // The ticket's levels widen the price range; the candles still stay clear.
    await page.click('#tk-levels');
    await assertCandlesFree(page, 'with the ticket levels shown');
    await shot(page, 'desk-01-buttons');
    await page.click('#tk-levels');
    // Beside a higher timeframe the buttons sit lower, over the main chart.
    await page.selectOption('#rp-htf', 'H4');
    try {
      await until(page, () => !document.getElementById('chart-htf').hidden, undefined, { what: 'the higher timeframe' });
      await page.waitForTimeout(300);
      await assertCandlesFree(page, 'beside the higher timeframe');
      await shot(page, 'desk-02-buttons-split');
    } finally {
      await page.selectOption('#rp-htf', '');
      await until(page, () => document.getElementById('chart-htf').hidden, undefined, { what: 'the single chart' });
    }
  });

  test('open trades show risk, live P/L and R, with their actions in view', async () => {
    const c = await close();
    const balance = await page.evaluate(() => window.brivantaDebug.app.replay.balance);
    // Levels far enough that two hourly candles never reach them, whatever the day's prices.
    const withStop = await openTrade({ lot_size: 0.04, stop_loss: Math.round(c * 0.9), take_profit: Math.round(c * 1.1) });
    const noStop = await openTrade({ direction: 'SELL', lot_size: 0.02 });
    await stepForward(2);
    const rows = await page.$$eval('#trade-table tbody tr', (trs) => trs.map((tr) => ({
      id: tr.dataset.id,
      risk: tr.querySelector('[data-live="risk"]')?.textContent,
      pnl: tr.querySelector('[data-live="pnl"]')?.textContent,
      r: tr.querySelector('[data-live="r"]')?.textContent,
    })));
    const a = rows.find((r) => r.id === withStop.id);
    const b = rows.find((r) => r.id === noStop.id);
    // The trade's risk from its lots, entry and stop-loss (entry at the ask), not the ticket's field.
    const risk = ((withStop.entry_price - withStop.stop_loss) * 0.04) / balance;
    assert.equal(a.risk, new Intl.NumberFormat('es-ES', { style: 'percent', minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(risk));
    assert.equal(b.risk, '—', 'no stop-loss, no risk');
    const now = await close();
    const pnlA = (now - withStop.entry_price) * 0.04;
    const pnlB = (noStop.entry_price - (now + SPREAD)) * 0.02;
    const signed = (v) => (v > 0 ? '+' : v < 0 ? '−' : '') + new Intl.NumberFormat('es-ES', { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(Math.abs(v));
    assert.equal(a.pnl, signed(pnlA));
    assert.equal(b.pnl, signed(pnlB));
    assert.equal(a.r, signed(pnlA / ((withStop.entry_price - withStop.stop_loss) * 0.04)));
    assert.equal(b.r, '—');
    // Every action of every row, its row scrolled into the table's view, lies inside the
    // viewport and is the element under its centre.
    const boxes = await page.$$eval('#trade-table td.acts button, #trade-table td.acts input', (els) => els.map((e) => {
      e.closest('tr').scrollIntoView({ block: 'nearest' });
      const r = e.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { text: e.textContent || e.className, left: r.left, right: r.right, top: r.top, bottom: r.bottom, reachable: hit === e };
    }));
    assert.equal(boxes.filter((x) => /Cerrar|BE|Parcial/.test(x.text)).length, 6);
    for (const x of boxes) {
      assert.ok(x.left >= 0 && x.right <= 1440 && x.top >= 0 && x.bottom <= 900, `${x.text} inside the viewport: ${JSON.stringify(x)}`);
      assert.ok(x.reachable, `${x.text} is not covered`);
    }
    await shot(page, 'desk-03-open-trades');
    await closeAll();
  });

  test('labels of close levels stand apart', async () => {
    const c = await close();
    for (const k of [0, 1, 2]) {
      await openTrade({ lot_size: 0.01, stop_loss: Math.round(c * (0.995 - k * 0.0002)), take_profit: Math.round(c * (1.005 + k * 0.0002)) });
    }
    await page.click('#tk-levels');
    await page.waitForTimeout(300);
    const labels = await page.evaluate(() => window.brivantaDebug.chart.levelLabelBoxes());
    assert.ok(labels.length >= 9);
    for (let i = 0; i < labels.length; i++) {
      for (let j = i + 1; j < labels.length; j++) {
        assert.ok(!overlap(labels[i], labels[j]), `labels ${labels[i].label} and ${labels[j].label} overlap`);
      }
    }
    await shot(page, 'desk-04-labels');
    await page.click('#tk-levels');
    await closeAll();
  });

  test('pending orders say limit or stop; notices leave the table free', async () => {
    const c = await close();
    const limit = await openTrade({ entry_price: Math.round(c * 0.97) });
    const stop = await openTrade({ direction: 'SELL', entry_price: Math.round(c * 0.96) });
    assert.equal(limit.status, 'pending');
    await page.click('#trade-tabs [data-tab="pending"]');
    const dirs = await page.$$eval('#trade-table tbody tr', (trs) => Object.fromEntries(trs.map((tr) => [tr.dataset.id, tr.cells[1].textContent])));
    assert.equal(dirs[limit.id], 'COMPRA LIMIT');
    assert.equal(dirs[stop.id], 'VENTA STOP');
    const toast = await page.locator('.toast').last().boundingBox();
    const table = await page.locator('#panel-bottom').boundingBox();
    assert.ok(toast.y + toast.height <= table.y, `the notice ends above the table (${JSON.stringify({ toast, table })})`);
    // The position counter shows whole.
    assert.equal(await page.$eval('#rp-pos', (e) => e.scrollWidth <= e.clientWidth), true, 'the position counter is not cut');
    const bar = await page.$eval('.rb-info', (e) => [e.getBoundingClientRect().right, document.querySelector('.rb-balance').getBoundingClientRect().right]);
    assert.ok(bar[1] <= bar[0] + 0.5, 'the balance stays in view');
    await shot(page, 'desk-05-pending');
    await page.click('#trade-tabs [data-tab="open"]');
    await closeAll();
  });

  test('statistics count a position closed in parts once; win rate and expectancy read right', async () => {
    await startBacktest();
    // A buy and a sell held until the price has moved more than the spread: one wins, one
    // loses; only the sell has a stop-loss (far away).
    const c0 = await close();
    await openTrade({ lot_size: 0.01 });
    await openTrade({ direction: 'SELL', lot_size: 0.01, stop_loss: Math.round(c0 * 1.2) });
    for (let i = 0; i < 50 && Math.abs((await close()) - c0) <= 2 * SPREAD; i++) await stepForward();
    await closeAll();
    // A third closed at once loses the spread: one win in three.
    await openTrade({ lot_size: 0.01 });
    await closeAll();
    const stat = (k) => page.textContent(`#stats [data-k="${k}"] b`);
    await until(page, () => document.querySelector('#stats [data-k="total_trades"] b').textContent === '3', undefined, { what: 'the statistics' });
    const wins = await page.evaluate(() => window.brivantaDebug.app.replay.lists.closed.filter((t) => t.pnl_usd > 0).length);
    assert.equal(wins, 1);
    assert.equal(await stat('win_rate'), '33,3\u00a0%', 'one in three, in the Spanish form (a no-break space before %)');
    // The expectancy in R covers the one trade of three that had a stop-loss.
    assert.match(await stat('expectancy_r'), /\(1 de 3\)$/);
    // A partial close: the position counts when its rest closes, with the sum of its parts.
    const pos = await openTrade({ lot_size: 0.02 });
    let since = rec.mark();
    await send({ type: 'trade_partial_close', trade_id: pos.id, lot_size: 0.01 });
    const part = await rec.waitFor('trade_partially_closed', () => true, { since });
    assert.equal(part.stats.total_trades, 3, 'a position still open counts nothing');
    await stepForward();
    since = rec.mark();
    await send({ type: 'trade_close', trade_id: pos.id });
    const done = await rec.waitFor('trade_closed', () => true, { since });
    assert.equal(done.stats.total_trades, 4);
    assert.equal(done.closed_trades.length, 5, 'the part stays in the journal');
    const before = done.closed_trades.slice(0, 3).reduce((s, t) => s + t.pnl_usd, 0);
    assert.equal(done.stats.total_pnl_usd, Math.round((before + part.trade.pnl_usd + done.trade.pnl_usd) * 100) / 100);
    await shot(page, 'desk-06-stats');
  });

  test('one number format on the screen', async () => {
    await page.click('#trade-tabs [data-tab="open"]');
    const t = await openTrade({ lot_size: 0.01, stop_loss: Math.round((await close()) * 0.99) });
    await page.waitForSelector(`#trade-table tr[data-id="${t.id}"]`);
    // BTCUSDT: two decimals, es-ES grouping (which leaves a number of four digits whole).
    const price = /^(\d{1,4}|\d{1,3}(\.\d{3})+),\d{2}$/;
    const money = /^[+−]?(\d{1,4}|\d{1,3}(\.\d{3})+),\d{2}$/;
    const entry = await page.$eval('#trade-table tbody tr td:nth-child(4)', (td) => td.textContent);
    assert.match(entry, price);
    assert.match(await page.textContent('#qt-bid'), price);
    assert.match(await page.textContent('#qt-ask'), price);
    assert.match(await page.textContent('#rp-balance'), money);
    const sl = await page.$eval('#trade-table tbody tr .level-input[data-field="stop_loss"]', (e) => e.value);
    assert.match(sl, price);
    // The chart's axis writes its prices the same way.
    const ticks = await page.evaluate(() => window.brivantaDebug.chart.chart.getThousandsSeparator().format('43250.50'));
    assert.equal(ticks, '43.250,50');
    await closeAll();
  });

  test('the settings hold the trading costs and the CSV form for a Spanish spreadsheet', async () => {
    await page.click('#btn-settings');
    await page.waitForSelector('#dlg-settings', { state: 'visible' });
    assert.equal(await page.getAttribute('#btn-settings', 'title'), 'Configuración');
    await page.click('#st-costs');
    await page.waitForSelector('#dlg-costs', { state: 'visible' });
    await page.click('#tc-cancel');
    await page.waitForSelector('#dlg-settings', { state: 'visible' });
    await shot(page, 'desk-07-settings');
    // The default form first.
    await page.click('#st-close');
    let since = rec.mark();
    let [download] = await Promise.all([page.waitForEvent('download'), page.click('#rp-export')]);
    let ready = await rec.waitFor('backtest_csv_ready', () => true, { since });
    assert.ok(ready.content.startsWith('#,Direction,'));
    await page.click('#btn-settings');
    await page.selectOption('#st-csv-style', 'es');
    await page.click('#st-close');
    since = rec.mark();
    [download] = await Promise.all([page.waitForEvent('download'), page.click('#rp-export')]);
    ready = await rec.waitFor('backtest_csv_ready', () => true, { since });
    // The times in the page's zone (the computer's own here), which the CSV names.
    const zone = await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
    assert.deepEqual(rec.lastSent('backtest_export_csv'), { type: 'backtest_export_csv', style: 'es', time_zone: zone });
    const bytes = readFileSync(await download.path());
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'a UTF-8 mark');
    const rows = bytes.toString('utf8').slice(1).split('\r\n');
    assert.ok(rows[0].startsWith(`#;Direction;EntryTime (${zone});EntryPrice;`), rows[0]);
    const cells = rows[1].split(';');
    assert.match(cells[3], /^\d+,\d+$|^\d+$/, `an entry price with a decimal comma: ${cells[3]}`);
    // The choice is kept with the page's state.
    await until(page, () => window.brivantaDebug.app.replay.uiState().csvStyle === 'es', undefined, { what: 'the kept choice' });
  });
});

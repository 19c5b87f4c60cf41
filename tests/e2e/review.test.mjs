// The review dialog at 1440×900: the page sends a picture of the chart when a trade opens
// and closes; "Revisión" shows the equity curve with its drawdown, a breakdown the trader
// switches, the R histogram and the trades with their excursions and pictures; "Exportar
// informe" writes the report into exports/.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { shot, until } from './lib/browser.mjs';
import { openPageForSuite, startBacktest, SKIP } from './lib/stack.mjs';

describe('review dialog at 1440×900', { skip: SKIP }, () => {
  let stack;
  let page;
  let rec;
  let closed = [];   // the trades the first test closes
  openPageForSuite(async (ctx) => {
    ({ stack, page, rec } = ctx);
    await startBacktest(page, rec, { timeframe: 'H1', days: 30, balance: 10000, confirm: true });
  });

  const send = (msg) => page.evaluate((m) => window.brivantaDebug.app.replay.send(m), msg);
  const close = () => page.evaluate(() => window.brivantaDebug.chart.lastBar().close);
  // Opens a trade, steps `bars` candles and closes it by hand.
  async function roundTrip(fields, bars) {
    let since = rec.mark();
    await send({ type: 'trade_open', lot_size: 0.01, ...fields });
    const t = (await rec.waitFor('trade_opened', () => true, { since })).trade;
    const from = await page.evaluate(() => window.brivantaDebug.app.replay.currentIndex);
    await send({ type: 'replay_step', direction: 'forward', bars });
    await until(page, (i) => window.brivantaDebug.app.replay.currentIndex === i, from + bars, { what: 'the steps' });
    since = rec.mark();
    await send({ type: 'trade_close', trade_id: t.id });
    return (await rec.waitFor('trade_closed', () => true, { since })).trade;
  }
  const pixels = (id) => page.evaluate((el) => document.getElementById(el).toDataURL(), id);

  test('pictures at entry and exit, the review with a switched breakdown, the report', async () => {
    const price = await close();
    const a = await roundTrip({ direction: 'BUY', stop_loss: Number((price * 0.98).toFixed(2)) }, 5);
    const b = await roundTrip({ direction: 'SELL' }, 3);
    await until(page, (n) => window.brivantaDebug.app.replay.lists.closed.length === n, 2, { what: 'two closed trades' });
    // The page sent a picture of the chart for each entry and exit.
    const snaps = () => rec.sentOfType('trade_snapshot').map((m) => `${m.trade_id}:${m.moment}:${m.image.slice(0, 23)}`);
    for (let i = 0; i < 50 && snaps().length < 4; i++) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(snaps().sort(), [`${a.id}:entry`, `${a.id}:exit`, `${b.id}:entry`, `${b.id}:exit`]
      .map((s) => `${s}:data:image/jpeg;base64,`).sort());
    assert.ok(rec.sentOfType('trade_snapshot').every((m) => m.image.length < 200 * 1024), 'small pictures');

    let since = rec.mark();
    await page.click('#rp-review');
    const review = (await rec.waitFor('backtest_review', () => true, { since })).review;
    assert.equal(review.time_zone, rec.lastSent('backtest_review').time_zone, 'the page\'s zone');
    assert.ok(await page.isVisible('#dlg-review'));
    await shot(page, 'review-dialog-open');
    assert.deepEqual(review.trades.map((t) => t.id), [a.id, b.id]);
    // The table shows each trade's excursions and holding time.
    const rows = await page.$$eval('#rv-trades tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.equal(rows.length, 2);
    assert.match(rows[0][9], /^\d+h \d\dm$/);
    assert.equal(rows[1][7], '—', 'no stop-loss: no R');

    const weekdays = await pixels('rv-breakdown-chart');
    await page.click('#rv-tabs button[data-breakdown="hour"]');
    assert.equal(await page.getAttribute('#rv-tabs button.active', 'data-breakdown'), 'hour');
    assert.notEqual(await pixels('rv-breakdown-chart'), weekdays, 'the chart shows the hours');
    const hourRows = await page.$$eval('#rv-breakdown-table tbody tr td:first-child', (tds) => tds.map((td) => td.textContent));
    assert.ok(hourRows.length >= 1 && hourRows.every((h) => /^\d\d:00$/.test(h)), hourRows.join());

    since = rec.mark();
    await page.click(`#rv-trades tr[data-id="${a.id}"]`);
    await rec.waitFor('trade_snapshot_data', (m) => m.trade_id === a.id, { since });
    await page.waitForSelector('#rv-snapshots img');
    assert.equal(await page.locator('#rv-snapshots img').count(), 2);
    await shot(page, 'review-dialog');

    since = rec.mark();
    await page.click('#rv-export');
    const ready = await rec.waitFor('backtest_report_ready', () => true, { since });
    assert.ok(existsSync(join(stack.srv.dir, 'exports', ready.filename)), ready.path);
    await page.waitForSelector('.toast:has-text("Informe guardado")');
    closed = [a, b];
  });

  test('the closed-trades table opens a trade\'s pictures', async () => {
    assert.equal(closed.length, 2, 'the trades of the test before');
    await page.click('#rv-close');
    await page.click('#trade-tabs .tab[data-tab="closed"]');
    const since = rec.mark();
    await page.click(`#trade-table button[data-act="pics"][data-id="${closed[1].id}"]`);
    await rec.waitFor('trade_snapshot_data', (m) => m.trade_id === closed[1].id, { since });
    await page.waitForSelector('#dlg-trade-pics img');
    assert.deepEqual(await page.$$eval('#tp-body figcaption', (f) => f.map((x) => x.textContent)), ['Entrada', 'Salida']);
    assert.equal(await page.textContent('#tp-title'), 'Gráficos de la operación 2');
    assert.ok(!(await page.isVisible('#dlg-review')), 'the review stays closed');
    await shot(page, 'trade-pictures');
    await page.click('#tp-close');
    assert.ok(!(await page.isVisible('#dlg-trade-pics')));
  });
});

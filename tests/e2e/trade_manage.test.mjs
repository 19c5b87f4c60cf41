// Managing a replay trade in a real browser: the one-click buy button over the chart with
// the ticket's lots, a stop-loss typed in the trade table and then dragged on the chart
// (the server's updated trade is what the page shows), a partial close from the table,
// and the journal figures of the statistics panel.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pageNumber, shot, until } from './lib/browser.mjs';
import { openStackPage, startBacktest, baseConfig, SKIP } from './lib/stack.mjs';

const openTrades = (page) => page.evaluate(() => window.brivantaDebug.app.replay.lists.open);

describe('trade management on the replay desk', { skip: SKIP }, () => {
  let ctx;
  let page;
  let rec;
  before(async () => {
    ctx = await openStackPage({ config: baseConfig({ hide_wizard: true, trading_costs: { spread_pips: { crypto: 2 } } }) });
    ({ page, rec } = ctx);
    await startBacktest(page, rec, { timeframe: 'H1', days: 30, balance: 5000 });
  });
  after(async () => { if (ctx) await ctx.close(); });

  let trade;

  test('the buy button over the chart opens a market order with the ticket\'s lots', async () => {
    await page.waitForSelector('#quick-trade', { state: 'visible' });
    const close = await page.evaluate(() => window.brivantaDebug.chart.lastBar().close);
    // The ask: two pips of spread above the candles' price.
    await until(page, (ask) => document.getElementById('qt-ask').textContent === ask,
      new Intl.NumberFormat('es-ES', { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(close + 2), { what: 'the ask on the buy button' });
    await page.fill('#tk-lots', '0.5');
    await page.dispatchEvent('#tk-lots', 'input');
    const since = rec.mark();
    await page.click('#qt-buy');
    trade = (await rec.waitFor('trade_opened', () => true, { since })).trade;
    const sent = rec.sentOfType('trade_open').at(-1);
    assert.equal(sent.direction, 'BUY');
    assert.equal(sent.lot_size, 0.5);
    assert.equal(sent.entry_price, null);
    assert.ok(Math.abs(trade.entry_price - (close + 2)) < 1e-6, `filled at the ask (${trade.entry_price})`);
    await until(page, (id) => document.querySelector(`#trade-table tr[data-id="${id}"]`) !== null, trade.id, { what: 'the open trade row' });
    await shot(page, 'trade-manage-01-quick-buy');
  });

  test('a stop-loss typed in the table, then dragged on the chart, is the server\'s', async () => {
    const sl = Math.round((trade.entry_price * 0.99) * 100) / 100;
    const field = page.locator(`#trade-table .level-input[data-id="${trade.id}"][data-field="stop_loss"]`);
    let since = rec.mark();
    await field.fill(String(sl));
    await field.press('Enter');
    const typed = await rec.waitFor('trade_modified', () => true, { since });
    assert.equal(typed.trade.stop_loss, sl);
    await until(page, (v) => window.brivantaDebug.app.replay.lists.open[0]?.stop_loss === v, sl, { what: 'the typed stop-loss' });

    // A stop above the price is refused: the page keeps the server's level.
    since = rec.mark();
    await field.fill(String(Math.round(trade.entry_price * 1.01)));
    await field.press('Enter');
    const refusal = await rec.waitFor('error', () => true, { since });
    assert.equal(refusal.code, 'trade_modify_refused');
    await until(page, (v) => document.querySelector('#trade-table .level-input[data-field="stop_loss"]').value === v,
      new Intl.NumberFormat('es-ES', { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(sl), { what: 'the cell back at the server\'s stop-loss' });

    // Drag the stop-loss line down on the chart.
    const y = await page.evaluate(() => {
      const c = window.brivantaDebug.chart;
      const o = c.chart.getOverlays({ groupId: 'trades' }).find((x) => x.extendData?.kind === 'stop_loss');
      return c.chart.convertToPixel(o.points[0], { paneId: 'candle_pane' }).y;
    });
    const box = await page.locator('#chart').boundingBox();
    since = rec.mark();
    await page.mouse.move(box.x + box.width * 0.5, box.y + y);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.5, box.y + y + 30, { steps: 6 });
    await page.mouse.up();
    const dragged = await rec.waitFor('trade_modified', () => true, { since });
    const sent = rec.sentOfType('trade_modify').at(-1);
    assert.equal(sent.trade_id, trade.id);
    assert.ok(sent.stop_loss < sl, `dragged below the typed stop (${sent.stop_loss} < ${sl})`);
    assert.equal(dragged.trade.stop_loss, sent.stop_loss);
    await until(page, (v) => window.brivantaDebug.app.replay.lists.open[0]?.stop_loss === v, dragged.trade.stop_loss, { what: 'the server\'s dragged stop-loss' });
    // The line is drawn again at the server's level (rounded to the instrument's precision).
    await until(page, (v) => window.brivantaDebug.chart.chart.getOverlays({ groupId: 'trades' })
      .find((x) => x.extendData?.kind === 'stop_loss')?.points[0].value === v, dragged.trade.stop_loss, { what: 'the redrawn stop-loss line' });
    await shot(page, 'trade-manage-02-dragged-stop');
  });

  test('a partial close from the table leaves the rest open, linked by id', async () => {
    await page.keyboard.press('ArrowRight');
    await rec.waitFor('replay_candle', () => true, { since: rec.mark() - 1 });
    const row = page.locator(`#trade-table tr[data-id="${trade.id}"]`);
    await row.locator('.partial-lots').fill('0.2');
    const since = rec.mark();
    await row.locator('button[data-act="partial"]').click();
    const part = await rec.waitFor('trade_partially_closed', () => true, { since });
    assert.deepEqual(rec.lastSent('trade_partial_close'), { type: 'trade_partial_close', trade_id: trade.id, lot_size: 0.2 });
    assert.equal(part.trade.parent_id, trade.id);
    assert.equal(part.trade.lot_size, 0.2);
    assert.equal(part.remaining.lot_size, 0.3);
    await until(page, () => window.brivantaDebug.app.replay.lists.closed.length === 1, undefined, { what: 'the closed part' });
    const open = await openTrades(page);
    assert.deepEqual(open.map((t) => [t.id, t.lot_size]), [[trade.id, 0.3]]);
    assert.equal(await page.evaluate(() => window.brivantaDebug.app.replay.balance), part.balance);
    // The statistics count the position once it is closed whole: the part is in the balance only.
    assert.equal(part.stats.total_trades, 0);
    await until(page, (c) => document.querySelector('#stats [data-k="total_costs_usd"] b').textContent !== '—'
      && document.querySelector('#stats [data-k="total_trades"] b').textContent === c, '0', { what: 'the statistics' });
    await page.click('#trade-tabs .tab[data-tab="closed"]');
    await until(page, (id) => document.querySelector(`#trade-table tr[data-id="${id}"]`) !== null, part.trade.id, { what: 'the closed part row' });
    await shot(page, 'trade-manage-03-partial');
  });

  test('a trailing distance typed in the ticket goes with the order and sets the stop as the replay moves', async () => {
    await page.click('#trade-tabs .tab[data-tab="open"]');
    const close = await page.evaluate(() => window.brivantaDebug.chart.lastBar().close);
    const trail = Math.round(close * 0.05);   // far from the price: no candle of the test reaches it
    for (const [value, refused] of [['-3', true], [String(trail), false]]) {
      await page.fill('#tk-trail', value);
      const since = rec.mark();
      await page.click('#qt-sell');
      if (refused) {
        await page.waitForSelector('.toast:has-text("trailing stop")', { state: 'visible' });
        assert.equal(rec.sentOfType('trade_open').filter((m) => m.direction === 'SELL').length, 0, 'nothing sent');
        continue;
      }
      const sell = (await rec.waitFor('trade_opened', () => true, { since })).trade;
      assert.equal(rec.sentOfType('trade_open').at(-1).trailing_stop_pips, trail);
      assert.equal(sell.trailing_stop_pips, trail);
      assert.equal(sell.stop_loss, null, 'no stop until a candle has been revealed');
      await until(page, (id) => document.querySelector(`#trade-table .trail-input[data-id="${id}"]`)?.value !== '', sell.id, { what: 'the trailing cell' });
      assert.equal(pageNumber(await page.inputValue(`#trade-table .trail-input[data-id="${sell.id}"]`)), trail);

      const stepped = rec.mark();
      await page.keyboard.press('ArrowRight');
      const step = await rec.waitFor('replay_candle', () => true, { since: stepped });
      const moved = step.open_trades.find((t) => t.id === sell.id);
      // A sell's stop follows the candle's low plus the spread (2) and the distance.
      assert.ok(Math.abs(moved.stop_loss - (step.candle.low + 2 + trail)) < 1e-6, `trailed stop ${moved.stop_loss}`);
      await until(page, (v) => document.querySelector(`#trade-table .level-input[data-id="${v.id}"][data-field="stop_loss"]`)?.value === v.text,
        { text: new Intl.NumberFormat('es-ES', { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(moved.stop_loss), id: sell.id },
        { what: 'the trailed stop in the table' });
    }
  });
});

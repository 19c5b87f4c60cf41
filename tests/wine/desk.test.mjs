// The page against the Windows server: brivanta-server.exe under Wine (BRIVANTA_SERVER is
// the Wine wrapper), market-sim on Linux, Linux Chromium at 1440x900. One pass over the
// desk: the live chart, a backtest with a trade placed and closed, the CSV export, and a
// second load of the same range that the candle store answers.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { shot, until, chartState } from '../e2e/lib/browser.mjs';
import { openStackPage, startBacktest, SKIP } from '../e2e/lib/stack.mjs';

// The start times (Unix seconds) of the provider's kline requests since the last call.
async function takeKlineRequests(sim) {
  const log = await sim.requests('binance_klines');
  await sim.control('/requests', undefined, { method: 'DELETE' });
  return log.requests.map((r) => Number(r.query.startTime) / 1000);
}

describe('the desk against the Windows server', { skip: SKIP }, () => {
  let ctx;
  let page;
  let rec;
  let sim;
  before(async () => {
    ctx = await openStackPage();
    ({ page, rec } = ctx);
    sim = ctx.stack.sim;
  });
  after(async () => {
    if (ctx?.browser) {
      assert.deepEqual(ctx.browser.external, [], 'the page reached only the local server');
      assert.deepEqual(ctx.browser.pageErrors, [], 'no script errors');
    }
    if (ctx) await ctx.close();
  });

  test('the live desk loads from market-sim, without window buttons of its own', async () => {
    const history = rec.receivedOfType('history')[0];
    assert.equal(history.instrument, 'BTCUSDT');
    await until(page, (n) => window.brivantaDebug.dataList().length === n, history.candles.length, { what: 'the live chart' });
    const st = await chartState(page);
    assert.equal(st.candles.at(-1).close, history.candles.at(-1).close);
    assert.ok(st.panes.every(Boolean), 'RSI, Stochastic and volume panes');
    // No desktop bridge here (as in the Edge app window): the window buttons stay hidden.
    assert.equal(await page.isHidden('#win-controls'), true);
    await shot(page, 'windows-01-live');
  });

  let firstBatch;
  let storedUpTo;
  test('a backtest starts, a trade is placed and closed, and the CSV is exported', async () => {
    await takeKlineRequests(sim);
    // Every candle closed before this hour is stored by the load below.
    storedUpTo = Math.floor(Date.now() / 3600000) * 3600;
    firstBatch = await startBacktest(page, rec, { timeframe: 'H1', days: 20, balance: 5000 });
    assert.ok((await takeKlineRequests(sim)).length >= 2, 'the first load pages through the provider');

    await page.waitForSelector('#quick-trade', { state: 'visible' });
    let since = rec.mark();
    await page.click('#qt-buy');
    const trade = (await rec.waitFor('trade_opened', () => true, { since })).trade;
    await until(page, (id) => document.querySelector(`#trade-table tr[data-id="${id}"]`) !== null, trade.id, { what: 'the open trade row' });
    since = rec.mark();
    await page.click(`#trade-table button[data-act="close"][data-id="${trade.id}"]`);
    const closed = (await rec.waitFor('trade_closed', () => true, { since })).trade;
    assert.equal(closed.id, trade.id);
    assert.equal(closed.result, 'MANUAL');
    await shot(page, 'windows-02-replay');

    since = rec.mark();
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#rp-export')]);
    const ready = await rec.waitFor('backtest_csv_ready', () => true, { since });
    assert.equal(download.suggestedFilename(), 'backtest_results.csv');
    assert.equal(readFileSync(await download.path(), 'utf8'), ready.content);
    const rows = ready.content.split('\r\n');
    assert.equal(rows.length, 3, 'header, the trade, the final line end');
    assert.match(rows[1], /^1,BUY,.*,MANUAL,/);
  });

  test('a second load of the same range asks the provider for nothing stored', async () => {
    let since = rec.mark();
    await page.click('#rp-stop');
    await page.click('#cf-yes');
    await rec.waitFor('history', () => true, { since, timeout: 20000 });
    await takeKlineRequests(sim);
    const second = await startBacktest(page, rec, { timeframe: 'H1', days: 20, balance: 5000 });
    const asked = await takeKlineRequests(sim);
    assert.ok(asked.length >= 1 && asked.every((t) => t >= storedUpTo),
      `only what follows the stored candles (from ${storedUpTo}): ${asked}`);
    assert.deepEqual(second.candles, firstBatch.candles, 'the same candles');
    assert.match(ctx.stack.srv.lines.join('\n'), /\[STORE\] \d+ candles read locally/);
  });
});

// The replay under the trader's hand: a pause at the fastest speed stops within one play
// message, the chart keeps the current candle in view while playing and stepping (the
// chart's own keys do not act on the replay's shortcuts), and the "latest candle" button
// brings the view back after the trader scrolled away.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './lib/browser.mjs';
import { daysAgo, openStackPage, SKIP } from './lib/stack.mjs';

// The chart and the replay as they stand.
function view(page) {
  return page.evaluate(() => {
    const { app, chart } = window.brivantaDebug;
    const r = app.replay;
    const list = chart.dataList();
    return {
      currentIndex: r.currentIndex,
      playing: r.playing,
      offset: r.offset,
      length: list.length,
      lastVisible: chart.lastVisibleIndex(),
      barSpace: chart.chart.getBarSpace().bar,
      speed: r.speed,
      latestButton: !document.getElementById('rp-latest').hidden,
    };
  });
}

// The chart ends at the replay's current candle and shows it.
async function assertCurrentInView(page, what) {
  await until(page, () => {
    const r = window.brivantaDebug.app.replay;
    const c = window.brivantaDebug.chart;
    const n = c.dataList().length;
    return r.offset + n - 1 === r.currentIndex && c.lastVisibleIndex() === n - 1;
  }, null, { what });
}

describe('replay play, pause and the view', { skip: SKIP }, () => {
  let ctx;
  let stack;
  let browser;
  let page;
  let rec;
  before(async () => {
    ctx = await openStackPage();
    ({ stack, browser, page, rec } = ctx);
    const from = daysAgo(30);
    const since = rec.mark();
    await page.evaluate((d) => window.brivantaDebug.app.replay.start({ instrument: 'BTCUSDT', timeframe: 'M5', from_date: d, balance: 1000 }), from);
    await rec.waitFor('replay_window', () => true, { since, timeout: 120000 });
    await page.waitForSelector('#dlg-progress', { state: 'hidden' });
  });
  after(async () => {
    if (browser) assert.deepEqual(browser.pageErrors, []);
    if (ctx) await ctx.close();
  });

  test('the speed list names candles per second', async () => {
    const options = await page.$$eval('#rp-speed option', (o) => o.map((x) => [x.value, x.textContent]));
    assert.deepEqual(options.slice(-3, -1), [['100', '100 velas/s'], ['250', '500 velas/s']]);
    assert.equal(options.at(-1)[0], '500');
    assert.match(options.at(-1)[1], /^1\.?000 velas\/s$/);
    assert.deepEqual(options[0], ['1', '1 vela/s']);
  });

  test('a pause at speed 500 stops within one play message and keeps the position shown', async () => {
    await page.evaluate(() => window.brivantaDebug.app.replay.setSpeed(500));
    const since = rec.mark();
    await page.click('#rp-play');
    await rec.waitFor('replay_batch', () => true, { since });
    await page.waitForTimeout(1500);
    const atClick = await page.evaluate(() => {
      document.getElementById('rp-play').click();
      const r = window.brivantaDebug.app.replay;
      return { index: r.currentIndex, playing: r.playing, shown: document.getElementById('rp-play').dataset.playing };
    });
    // Shown paused at once.
    assert.equal(atClick.playing, false);
    assert.equal(atClick.shown, 'false');
    const paused = await rec.waitFor('replay_paused', () => true, { since });
    await page.waitForTimeout(500);
    const v = await view(page);
    assert.ok(v.currentIndex - atClick.index <= 50, `${v.currentIndex - atClick.index} candles after the click`);
    assert.equal(v.currentIndex, paused.current_index);
    assert.ok(Array.isArray(paused.open_trades) && typeof paused.balance === 'number', 'the account state comes with the pause');
    await assertCurrentInView(page, 'the current candle after playing');
    // Nothing moves after the pause.
    await page.waitForTimeout(300);
    assert.equal((await view(page)).currentIndex, v.currentIndex);
  });

  test('Shift+→ steps without scrolling the chart away, "+" changes speed without zooming', async () => {
    await page.locator('#chart').hover();
    const before = await view(page);
    // Each press steps ten candles (and would scroll the chart three candles back).
    for (let i = 0; i < 4; ++i) await page.keyboard.press('Shift+ArrowRight');
    await until(page, (i) => window.brivantaDebug.app.replay.currentIndex === i + 40, before.currentIndex, { what: 'forty candles stepped' });
    await assertCurrentInView(page, 'the current candle after Shift+→');
    await page.evaluate(() => window.brivantaDebug.app.replay.setSpeed(100));
    await page.keyboard.press('Shift+Equal'); // "+" on a US keyboard
    const after = await view(page);
    assert.equal(after.speed, 250);
    assert.equal(after.barSpace, before.barSpace, 'the chart did not zoom');
    await assertCurrentInView(page, 'the current candle after "+"');
  });

  test('after scrolling away a button brings the latest candle back', async () => {
    assert.equal((await view(page)).latestButton, false);
    await page.evaluate(() => window.brivantaDebug.chart.chart.scrollByDistance(1500));
    await page.keyboard.press('ArrowRight');
    await until(page, () => !document.getElementById('rp-latest').hidden, null, { what: 'the button' });
    const away = await view(page);
    assert.ok(away.lastVisible < away.length - 1, 'the view stayed where the trader left it');
    await page.click('#rp-latest');
    await assertCurrentInView(page, 'the current candle after the button');
    assert.equal((await view(page)).latestButton, false);
  });
});

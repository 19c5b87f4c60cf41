// The page's time zone and the trading sessions at 1440×900: a backtest starts at midnight
// of its day in the chosen zone; switching the zone rewrites the replay clock and the time
// axis at once, without loading anything again; the session shading shows behind the candles.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { shot, until } from './lib/browser.mjs';
import { openPageForSuite, startBacktest, daysAgo, SKIP } from './lib/stack.mjs';

// "2024-03-15 13:05": Unix milliseconds as the page writes them in `zone`.
function wall(ms, zone) {
  const p = Object.fromEntries(new Intl.DateTimeFormat('en-US', {
    timeZone: zone, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
  }).formatToParts(new Date(ms)).map(({ type, value }) => [type, value]));
  return `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute}`;
}

// Where a part of the main chart is drawn on the screen: the time axis, or a strip of the
// candle pane (`fromBottom` pixels high along its foot).
async function chartClip(page, part, fromBottom = 0) {
  return page.evaluate(([which, foot]) => {
    const c = window.brivantaDebug.chart;
    const r = c.el.getBoundingClientRect();
    const b = c.chart.getSize(which === 'axis' ? 'x_axis_pane' : 'candle_pane');
    const top = foot ? b.top + b.height - foot : b.top;
    return { x: r.left + b.left, y: r.top + top, width: b.width, height: foot || b.height };
  }, [part, fromBottom]);
}

async function chooseZone(page, zone) {
  await page.click('#btn-settings');
  await page.waitForSelector('#dlg-settings', { state: 'visible' });
  await page.selectOption('#st-zone', zone);
  await page.click('#st-close');
}

describe('time zone and trading sessions at 1440×900', { skip: SKIP }, () => {
  let page;
  let rec;
  openPageForSuite((ctx) => ({ page, rec } = ctx));

  test('the start date is a day of the chosen zone', async () => {
    await chooseZone(page, 'Asia/Tokyo');
    const batch = await startBacktest(page, rec, { timeframe: 'H1', days: 30 });
    const [y, m, d] = daysAgo(30).split('-').map(Number);
    const midnight = (Date.UTC(y, m - 1, d) - 9 * 3600e3) / 1000;   // 00:00 in Tokyo
    assert.equal(rec.lastSent('backtest_start').start_time, midnight);
    assert.equal(batch.candles.at(-1).time, midnight, 'the replay starts on the candle of 00:00 Tokyo time');
    assert.equal(await page.textContent('#rp-date'), wall(midnight * 1000, 'Asia/Tokyo'));
  });

  test('switching the zone rewrites the replay clock and the time axis', async () => {
    const axis = await chartClip(page, 'axis');
    const last = await page.evaluate(() => window.brivantaDebug.chart.lastBar().timestamp);
    const axisBefore = await page.screenshot({ clip: axis });
    const since = rec.mark();
    await chooseZone(page, 'America/New_York');
    await until(page, (t) => document.getElementById('rp-date').textContent === t, wall(last, 'America/New_York'),
      { what: 'the clock in New York time' });
    assert.equal(await page.evaluate(() => window.brivantaDebug.chart.chart.getTimezone()), 'America/New_York');
    assert.ok(!axisBefore.equals(await page.screenshot({ clip: axis })), 'the time axis is written again');
    await shot(page, 'zone-new-york');
    // Nothing was asked of the server but the saved page state.
    assert.deepEqual(rec.received.slice(since).filter((m) => ['replay_window', 'replay_batch', 'history'].includes(m.type)), []);
    for (const end = Date.now() + 5000; rec.lastSent('save_session').state?.time_zone !== 'America/New_York' && Date.now() < end;) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(rec.lastSent('save_session').state.time_zone, 'America/New_York', 'kept with the page state');

    await chooseZone(page, '');   // the computer's zone, as before
    const own = await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
    await until(page, (t) => document.getElementById('rp-date').textContent === t, wall(last, own),
      { what: 'the clock in the computer\'s zone' });
  });

  test('the trading sessions are shaded behind the candles', async () => {
    const foot = await chartClip(page, 'candles', 14);
    const before = await page.screenshot({ clip: foot });
    await page.click('#btn-settings');
    await page.check('#st-sessions');
    await page.click('#st-close');
    await until(page, () => window.brivantaDebug.chart.chart.getIndicators({ name: 'BV_SESSIONS' }).length === 1,
      undefined, { what: 'the session shading' });
    assert.ok(!before.equals(await page.screenshot({ clip: foot })), 'the session strips are drawn along the pane\'s foot');
    await shot(page, 'sessions');
    await page.click('#btn-settings');
    await page.uncheck('#st-sessions');
    await page.click('#st-close');
    await until(page, () => window.brivantaDebug.chart.chart.getIndicators({ name: 'BV_SESSIONS' }).length === 0,
      undefined, { what: 'the shading removed' });
  });
});

// Named and blind backtests at 1440×900: the start dialog proposes a name the trader can
// change, the bar shows it and renames it; a blind backtest hides every date of the replay
// (time axis, clock, trade table, saved sessions) until the trader reveals them.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { shot, until } from './lib/browser.mjs';
import { openPageForSuite, fillStartDialog, daysAgo, SKIP } from './lib/stack.mjs';

const DATE = /\d{4}-\d{2}-\d{2}/;

describe('named and blind backtests at 1440×900', { skip: SKIP }, () => {
  let page;
  let rec;
  openPageForSuite((ctx) => ({ page, rec } = ctx));

  async function start() {
    const since = rec.mark();
    await page.click('#bt-start');
    if (await page.isVisible('#cf-yes')) await page.click('#cf-yes');
    const batch = await rec.waitFor('replay_window', () => true, { since, timeout: 120000 });
    await page.waitForSelector('#dlg-progress', { state: 'hidden' });
    return { batch, sent: rec.sentOfType('backtest_start').at(-1) };
  }
  const text = (sel) => page.$eval(sel, (e) => e.textContent.trim());
  // What the chart's time axis would write for a moment.
  const axisLabel = (sec) => page.evaluate((t) => window.brivantaDebug.chart.chart.getFormatter()
    .formatDate({
      dateTimeFormat: new Intl.DateTimeFormat('en', { hour12: false, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' }),
      timestamp: t * 1000, template: 'YYYY-MM-DD HH:mm', type: 'xAxis',
    }), sec);

  // The name shows beside the clock; the position counter and the balance stay whole.
  async function assertBarFits(what) {
    const g = await page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const pos = document.getElementById('rp-pos');
      return { name: box('rp-name'), info: document.querySelector('.rb-info').getBoundingClientRect(), balance: document.querySelector('.rb-balance').getBoundingClientRect(), posWhole: pos.scrollWidth <= pos.clientWidth };
    });
    assert.ok(g.name.width >= 60 && g.name.bottom <= g.info.bottom + 0.5, `${what}: the name shows (${JSON.stringify(g.name)})`);
    assert.ok(g.posWhole, `${what}: the position counter is not cut`);
    assert.ok(g.balance.right <= g.info.right + 0.5, `${what}: the balance stays in view (${JSON.stringify(g)})`);
  }

  test('the start dialog proposes a name, the bar shows the one chosen and renames it', async () => {
    await fillStartDialog(page, { timeframe: 'H1', days: 20 });
    const instrument = await page.$eval('#bt-instrument', (e) => e.dataset.symbol);
    assert.equal(await page.inputValue('#bt-name'), `${instrument} H1 ${daysAgo(20)}`);
    await page.selectOption('#bt-tf', 'H4');
    assert.equal(await page.inputValue('#bt-name'), `${instrument} H4 ${daysAgo(20)}`, 'the proposal follows the choices');
    await page.selectOption('#bt-tf', 'H1');
    await page.fill('#bt-name', 'Ruptura de Londres');
    await page.selectOption('#bt-tf', 'H1');
    assert.equal(await page.inputValue('#bt-name'), 'Ruptura de Londres', 'a typed name stays');
    const { sent } = await start();
    assert.equal(sent.name, 'Ruptura de Londres');
    await until(page, () => document.getElementById('rp-name').textContent === 'Ruptura de Londres', null, { what: 'the name in the bar' });
    await assertBarFits('named');
    assert.match(await text('#rp-date'), DATE);
    await shot(page, 'named-bar');

    await page.click('#rp-name');
    await page.fill('#rn-name', 'Plan B');
    await page.click('#rn-ok');
    await rec.waitFor('backtest_renamed', (m) => m.name === 'Plan B');
    await until(page, () => document.getElementById('rp-name').textContent === 'Plan B', null, { what: 'the new name' });
  });

  test('a blind backtest hides its dates until the trader reveals them', async () => {
    await fillStartDialog(page, { timeframe: 'H1', days: 20 });
    await page.check('#bt-blind');
    assert.ok(await page.isDisabled('#bt-date'));
    const instrument = await page.$eval('#bt-instrument', (e) => e.dataset.symbol);
    assert.equal(await page.inputValue('#bt-name'), `${instrument} H1 a ciegas`);
    const { sent, batch } = await start();
    assert.equal(sent.blind, true);
    await until(page, () => document.getElementById('rp-name').textContent.includes('a ciegas'), null, { what: 'the blind name' });
    const current = batch.candles.at(-1).time;

    // A trade to fill the table, then every place a date shows.
    const since = rec.mark();
    await page.evaluate(() => window.brivantaDebug.app.replay.send({ type: 'trade_open', direction: 'BUY', lot_size: 0.01 }));
    const saved = await rec.waitFor('backtest_autosaved', () => true, { since });
    if (!(await page.isVisible('#panel-bottom'))) await page.click('#btn-panel-bottom');
    await until(page, () => document.querySelectorAll('#panel-bottom tbody tr').length > 0, null, { what: 'the trade row' });
    assert.doesNotMatch(await text('#rp-date'), /\d/);
    assert.doesNotMatch(await text('#panel-bottom'), DATE);
    assert.doesNotMatch(await axisLabel(current), /\d/);
    assert.ok(await page.isDisabled('#rp-jump') && !(await page.isVisible('#rp-jump')));
    assert.ok(await page.isVisible('#rp-reveal'));
    await page.click('#btn-sessions');
    await until(page, (f) => [...document.querySelectorAll('#ss-list .ss-row')].some((r) => r.dataset.file === f), saved.filename, { what: 'the saved session' });
    const row = await page.$eval(`#ss-list .ss-row[data-file="${saved.filename}"]`, (r) => r.textContent);
    assert.match(row, /oculta/);
    assert.doesNotMatch(row.replace(/\d{4}-\d{2}-\d{2} \d{2}:\d{2}/g, ''), DATE, 'only the moment it was saved shows');
    await shot(page, 'named-blind-sessions');
    await page.click('#ss-close');
    await assertBarFits('blind');
    await shot(page, 'named-blind');

    await page.click('#rp-reveal');
    const revealed = await rec.waitFor('backtest_revealed', () => true);
    assert.equal(revealed.target_date, new Date(current * 1000).toISOString().slice(0, 10));
    await until(page, () => /\d{4}-\d{2}-\d{2}/.test(document.getElementById('rp-date').textContent), null, { what: 'the clock shown again' });
    assert.match(await axisLabel(current), /\d/);
    assert.match(await text('#panel-bottom'), DATE);
    assert.ok(!(await page.isVisible('#rp-reveal')));
    await assertBarFits('revealed');
    await shot(page, 'named-blind-revealed');
  });
});

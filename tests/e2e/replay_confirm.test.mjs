// The page asks before it discards or overwrites a trader's work: a new backtest while
// trades are open, and a save whose file name belongs to another backtest.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './lib/browser.mjs';
import { daysAgo, fillStartDialog, openPageForSuite, startBacktest, SKIP } from './lib/stack.mjs';

describe('confirmations before discarding or overwriting', { skip: SKIP }, () => {
  let page;
  let rec;
  openPageForSuite((ctx) => ({ page, rec } = ctx));

  const date = daysAgo(20);

  // The same instrument, timeframe and date each time.
  const dialog = (balance) => ({ timeframe: 'H4', days: 20, balance });

  test('a new backtest while a trade is open asks first, and "Cancelar" keeps the replay', async () => {
    await startBacktest(page, rec, dialog(5000));
    let since = rec.mark();
    await page.click('#tk-submit');
    await rec.waitFor('trade_opened', () => true, { since });
    await until(page, () => window.brivantaDebug.app.replay.lists.open.length === 1, undefined, { what: 'the open trade' });

    await fillStartDialog(page, dialog(7000));
    const sentMark = rec.sent.length;
    await page.click('#bt-start');
    await page.waitForSelector('#dlg-confirm', { state: 'visible' });
    assert.match(await page.textContent('#cf-text'), /operaciones abiertas/);
    await page.click('#cf-no');
    await page.waitForSelector('#dlg-confirm', { state: 'hidden' });
    await page.waitForTimeout(300);
    assert.equal(rec.sent.slice(sentMark).some((m) => m.type === 'backtest_start'), false, 'nothing was started');
    assert.equal(await page.evaluate(() => window.brivantaDebug.app.replay.lists.open.length), 1);
    if (await page.isVisible('#dlg-backtest')) await page.click('#bt-cancel');
  });

  test('saving over another backtest\'s file asks before replacing it', async () => {
    let since = rec.mark();
    await page.click('#rp-save');
    const first = await rec.waitFor('backtest_saved', () => true, { since });

    // A second backtest of the same instrument, timeframe and date gets the same file name.
    await fillStartDialog(page, dialog(9000));
    since = rec.mark();
    await page.click('#bt-start');
    await page.waitForSelector('#dlg-confirm', { state: 'visible' });
    await page.click('#cf-yes');
    await rec.waitFor('replay_window', () => true, { since, timeout: 120000 });
    await page.waitForSelector('#dlg-progress', { state: 'hidden' });

    since = rec.mark();
    await page.click('#rp-save');
    const conflict = await rec.waitFor('backtest_save_conflict', () => true, { since });
    assert.equal(conflict.filename, first.filename);
    await page.waitForSelector('#dlg-confirm', { state: 'visible' });
    assert.match(await page.textContent('#cf-text'), new RegExp(`${first.filename.replace('.', '\\.')}.*¿Reemplazarla\\?`));
    await page.click('#cf-no');
    await page.waitForTimeout(300);
    assert.equal(rec.received.slice(since).some((m) => m.type === 'backtest_saved'), false, 'not replaced');

    since = rec.mark();
    await page.click('#rp-save');
    await rec.waitFor('backtest_save_conflict', () => true, { since });
    await page.waitForSelector('#dlg-confirm', { state: 'visible' });
    await page.click('#cf-yes');
    const saved = await rec.waitFor('backtest_saved', () => true, { since });
    assert.equal(saved.filename, first.filename);
    assert.equal(rec.sentOfType('backtest_save').at(-1).overwrite, true);

    // The list shows the start date the trader chose.
    await page.click('#btn-sessions');
    const row = page.locator(`#ss-list .ss-row[data-file="${first.filename}"]`);
    await row.waitFor();
    assert.match(await row.textContent(), new RegExp(date));
    await page.click('#ss-close');
  });
});

// Challenge mode at 1440×900: the start dialog's "Modo desafío" section sends its rules,
// the statistics show the challenge panel with each rule against its limit, and a breach
// shows in the panel and as a line on the chart.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { shot, until } from './lib/browser.mjs';
import { openPageForSuite, fillStartDialog, SKIP } from './lib/stack.mjs';

describe('challenge mode at 1440×900', { skip: SKIP }, () => {
  let page;
  let rec;
  openPageForSuite((ctx) => ({ page, rec } = ctx));

  test('the dialog sends the rules, the panel follows the figures and marks the breach', async () => {
    await fillStartDialog(page, { timeframe: 'H1', days: 20, balance: 10000 });
    assert.ok(await page.isHidden('#bt-ch-fields'), 'off by default');
    await page.check('#bt-ch-on');
    assert.ok(await page.isVisible('#bt-ch-fields'));
    // A limit that is no positive number is refused in the dialog.
    await page.fill('#bt-ch-daily', '-5');
    await page.click('#bt-start');
    await until(page, () => !document.getElementById('bt-error').hidden, null, { what: 'the dialog error' });
    assert.match(await page.textContent('#bt-error'), /pérdida diaria máxima/);
    // Limits typed as a percentage of the account go out in USD.
    await page.selectOption('#bt-ch-unit', 'pct');
    assert.match(await page.textContent('label:has(#bt-ch-daily)'), /Pérdida diaria máx\. \(%\)/);
    await page.fill('#bt-ch-daily', '0.3');
    await page.fill('#bt-ch-dd', '10');
    await page.fill('#bt-ch-target', '10');
    await page.selectOption('#bt-ch-kind', 'trailing');
    await page.fill('#bt-ch-lot', '1');
    const since = rec.mark();
    await page.click('#bt-start');
    await rec.waitFor('replay_window', () => true, { since, timeout: 120000 });
    await page.waitForSelector('#dlg-progress', { state: 'hidden' });
    const sent = rec.lastSent('backtest_start');
    assert.deepEqual(sent.challenge, { daily_loss_limit: 30, max_drawdown: 1000, profit_target: 1000, max_lot: 1,
      daily_loss_basis: 'equity', drawdown_kind: 'trailing', reset_hour: 17, reset_zone: 'America/New_York',
      min_trading_days: 4 });

    await page.waitForSelector('#challenge-panel', { state: 'visible' });
    const panel = () => page.textContent('#challenge-panel');
    assert.match(await panel(), /En curso/);
    assert.match(await panel(), /Pérdida diaria \(equity\)/);
    assert.match(await panel(), /Drawdown \(dinámico\)/);
    assert.match(await panel(), /Días de trading/);

    // One lot against a daily limit of 30: stepped until the limit breaks.
    await page.fill('#tk-lots', '1');
    await page.click('#tk-submit');
    await rec.waitFor('trade_opened', () => true, { since });
    let breach = null;
    for (let i = 0; i < 60 && !breach; i++) {
      const at = rec.mark();
      await page.click('#rp-fwd');
      await rec.waitFor('replay_candle', () => true, { since: at });
      breach = rec.receivedOfType('challenge_update').find((m) => m.breach)?.breach;
    }
    assert.ok(breach, 'the limit was broken');
    await until(page, () => /Incumplido/.test(document.getElementById('challenge-panel').textContent), null,
      { what: 'the panel shows the breach' });
    assert.match(await panel(), /Pérdida diaria: .*límite 30/);
    const marked = await page.evaluate(() => window.brivantaDebug.chart.chart.getOverlays({ groupId: 'challenge' }).length);
    assert.equal(marked, 1, 'the breach is marked on the chart');
    await shot(page, 'challenge-breach');
  });
});

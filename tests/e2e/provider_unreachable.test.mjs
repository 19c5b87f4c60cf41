// A provider out of reach while the page opens a chart: the trader is told so (a toast and
// the chart's empty notice carry the server's text), never shown an empty chart as if the
// market had no candles; once the provider answers again, the chart opens.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, recordSocket, shot, until } from './lib/browser.mjs';
import { startStack, baseConfig, SKIP } from './lib/stack.mjs';

describe('provider unreachable', { skip: SKIP }, () => {
  let stack;
  let browser;
  before(async () => {
    stack = await startStack({ config: baseConfig({
      hide_wizard: true, default_instrument: 'EUR_USD',
      oanda: { api_key: 'sim-key', account_id: 'sim-account', environment: 'practice' },
      // Every case opens a chart the store would hold after the one before: without a
      // store each meets the provider's failure (a stored chart opens offline instead).
      candle_store: false,
    }) });
    browser = await openBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (stack) await stack.stop();
  });

  const cases = [
    ['503 on every attempt', { status: 503 }],
    ['connection reset mid-answer', { reset: true }],
    ['malformed JSON', { status: 200, body: '{"candles": [' }],
  ];
  for (const [name, fault] of cases) {
    test(`${name}: the page says the provider is unreachable`, async () => {
      await stack.sim.control('/fault', { route: 'oanda_candles', times: -1, ...fault });
      const page = await browser.newPage();
      const rec = recordSocket(page);
      try {
        await page.goto(stack.url);
        const err = await rec.waitFor('error', () => true, { timeout: 20000 });
        assert.match(err.message, /^Proveedor no disponible: OANDA no entregó el historial de EUR_USD/);
        assert.equal(rec.receivedOfType('history').length, 0, 'no empty history stands in for the failure');
        await page.waitForSelector('.toast.error');
        assert.ok((await page.textContent('.toast.error')).includes(err.message));
        await until(page, () => !document.getElementById('chart-empty').hidden, undefined, { what: 'the empty notice' });
        const notice = await page.textContent('#chart-empty');
        assert.match(notice, /^No se pudo cargar EUR\/USD.* · Proveedor no disponible: OANDA/);
        assert.equal(await page.isHidden('#chart-loading'), true, 'the loading state ends');
        await shot(page, `provider-unreachable-${name.split(' ')[0]}`);

        // The provider is back: choosing the instrument again opens the chart.
        await stack.sim.control('/fault', { route: 'oanda_candles', clear: true });
        await page.evaluate(() => window.brivantaDebug.app.subscribe('EUR_USD', 'M5'));
        await rec.waitFor('history', (m) => m.instrument === 'EUR_USD');
        await until(page, () => document.getElementById('chart-empty').hidden
          && window.brivantaDebug.dataList().length > 0, undefined, { what: 'the chart to show candles' });
      } finally {
        await stack.sim.control('/fault', { route: 'oanda_candles', clear: true });
        await page.close();
      }
    });
  }
});

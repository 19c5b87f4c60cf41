// A provider outage under the live chart in a real browser: the header and the chart say how
// the provider feed stands (never the green "Conectado" while it is down), a timeframe the
// store does not hold fails in the program's own words with the drawings kept where they
// were, a stored one opens offline, and everything is green again once the provider is back.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, recordSocket, shot, until } from './lib/browser.mjs';
import { startStack, baseConfig, SKIP } from './lib/stack.mjs';

const GREEN = 'rgb(38, 166, 154)';
const RAW = /connection|refused|reset by peer|end of stream|HTTP status/i;

// What the header, its dot, the chart's badge and the first drawing show now.
function view(page) {
  return page.evaluate(() => {
    const overlay = window.brivantaDebug.chart.chart.getOverlays({ groupId: 'drawings' })[0];
    const badge = document.getElementById('feed-badge');
    return {
      text: document.getElementById('conn-text').textContent,
      feed: document.getElementById('conn').dataset.feed,
      dot: getComputedStyle(document.querySelector('#conn .dot')).backgroundColor,
      badge: badge.hidden ? null : badge.textContent,
      drawing: overlay ? { visible: overlay.visible, points: overlay.points.map((p) => [p.timestamp, p.value]) } : null,
      candles: window.brivantaDebug.dataList().length,
    };
  });
}

describe('live chart through a provider outage', { skip: SKIP }, () => {
  let stack;
  let browser;
  before(async () => {
    stack = await startStack({
      config: baseConfig({ hide_wizard: true, default_instrument: 'BTCUSDT', default_timeframe: 'M5' }),
      tickMs: 300,
      env: { BRIVANTA_TEST_RECONNECT_MS: '200' },
    });
    browser = await openBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (stack) await stack.stop();
  });

  test('the status follows the provider and the chart catches up', async () => {
    const page = await browser.newPage();
    const rec = recordSocket(page);
    try {
      await page.goto(stack.url);
      const history = await rec.waitFor('history');
      await until(page, () => document.getElementById('conn').dataset.feed === 'connected', undefined, { what: 'the feed' });
      let v = await view(page);
      assert.deepEqual([v.text, v.dot, v.badge], ['Conectado', GREEN, null]);
      // A trend line over the chart's candles.
      const [a, b] = [history.candles.at(-60), history.candles.at(-10)];
      await page.evaluate(([p, q]) => window.brivantaDebug.chart.restoreDrawings([{ tool: 'segment', points: [p, q] }]),
        [{ time: a.time, value: a.low }, { time: b.time, value: b.high }]);
      const drawn = (await view(page)).drawing;
      assert.equal(drawn.visible, true);

      await stack.sim.control('/outage', { down: true });
      await until(page, () => ['reconnecting', 'down'].includes(document.getElementById('conn').dataset.feed),
        undefined, { what: 'the feed to be lost' });
      for (let i = 0; i < 6; i++) {
        v = await view(page);
        assert.notEqual(v.text, 'Conectado', 'no "Conectado" while the provider is down');
        assert.notEqual(v.dot, GREEN, 'no green while the provider is down');
        assert.match(v.badge, /^(Reconectando con Binance · intento \d+, próximo en \d+ s|Binance no disponible \(.+\) · intento \d+, próximo en \d+ s)$/);
        assert.equal(v.text, v.badge);
        assert.doesNotMatch(v.badge, RAW);
        await page.waitForTimeout(250);
      }
      await shot(page, 'live-outage-reconnecting');

      // M1 was never loaded: its failure is told in the program's words, and the
      // drawing is hidden on the empty chart rather than squeezed.
      await page.evaluate(() => window.brivantaDebug.app.setTimeframe('M1'));
      const err = await rec.waitFor('error', (m) => /Binance/.test(m.message), { timeout: 20000 });
      assert.match(err.message, /^Proveedor no disponible: Binance no entregó el historial de BTCUSDT \(.+\)$/);
      assert.doesNotMatch(err.message, RAW);
      await until(page, () => !document.getElementById('chart-empty').hidden, undefined, { what: 'the empty notice' });
      assert.doesNotMatch(await page.textContent('#chart-empty'), RAW);
      v = await view(page);
      assert.equal(v.candles, 0);
      assert.deepEqual(v.drawing, { ...drawn, visible: false }, 'the drawing keeps its points, hidden');
      assert.notEqual(v.dot, GREEN);
      await shot(page, 'live-outage-failed-timeframe');

      // M5 is in the store: it opens offline, with the drawing where it was.
      await page.evaluate(() => window.brivantaDebug.app.setTimeframe('M5'));
      await until(page, () => document.getElementById('conn').dataset.feed === 'offline', undefined, { what: 'the offline chart' });
      v = await view(page);
      assert.ok(v.candles > 0);
      assert.match(v.badge, /^Sin conexión con Binance: velas guardadas \(.+\) · intento \d+, próximo en \d+ s$/);
      assert.deepEqual(v.drawing, drawn);
      assert.notEqual(v.dot, GREEN);
      await shot(page, 'live-outage-offline');

      const since = rec.mark();
      await stack.sim.control('/outage', { down: false });
      await rec.waitFor('history_merge', () => true, { since, timeout: 20000 });
      await until(page, () => document.getElementById('conn').dataset.feed === 'connected', undefined, { what: 'the feed back' });
      v = await view(page);
      assert.deepEqual([v.text, v.dot, v.badge], ['Conectado', GREEN, null]);
      assert.deepEqual(v.drawing, drawn);
    } finally {
      await stack.sim.control('/outage', { down: false });
      await page.close();
    }
  });
});

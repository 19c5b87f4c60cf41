// Studies on a chart beside the replay: its "Estudios" button opens the studies dialog for
// that chart's own set, which the server values over the chart's periods (warm-up rows not
// drawn, the main chart untouched), kept in the saved UI state and removed again.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { shot, until } from './lib/browser.mjs';
import { openPageForSuite, startBacktest, SKIP } from './lib/stack.mjs';

// The side chart's study indicator `id` as drawn: its first line's values per candle.
function drawnBeside(page, slot, id) {
  return page.evaluate(([s, sid]) => {
    const kc = window.brivantaDebug.app.replay.sides[s].chart.chart;
    const ind = kc.getIndicators({ id: `bv_study_${sid}` })[0];
    if (!ind) return null;
    const key = ind.figures[0].key;
    const values = (ind.result || []).map((r) => (r && Number.isFinite(r[key]) ? r[key] : null));
    return { values, firstDefined: values.findIndex((v) => v !== null), count: values.length, onPrice: ind.paneId === 'candle_pane' };
  }, [slot, id]);
}

describe('studies on a chart beside the replay', { skip: SKIP }, () => {
  let ctx;
  let page;
  let rec;
  openPageForSuite(async (c) => {
    ctx = c;
    ({ page, rec } = c);
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  test('the side chart\'s Estudios adds a study drawn over its periods, kept in the UI state, then removed', async () => {
    await startBacktest(page, rec, { timeframe: 'H1', days: 30 });
    let since = rec.mark();
    await page.selectOption('#rp-htf', 'D');
    const view = await rec.waitFor('replay_htf', (m) => m.slot === 0 && m.timeframe === 'D', { since });
    await until(page, () => !document.getElementById('chart-htf').hidden, undefined, { what: 'the chart beside the replay' });

    await page.click('#chart-htf .side-studies');
    await page.waitForSelector('#dlg-studies', { state: 'visible' });
    assert.equal(await page.$$eval('.study-row', (rows) => rows.length), 0, 'the side chart starts without studies');
    since = rec.mark();
    await page.click('#sd-new');
    await page.selectOption('#sd-kind', 'sma');
    await page.fill('#sd-params [data-param="period"]', '5');
    await page.click('#sd-apply');
    const values = await rec.waitFor('replay_studies', (m) => m.slot === 0 && m.studies.length === 1, { since });
    const sent = rec.lastSent('replay_set_studies');
    assert.equal(sent.slot, 0);
    assert.deepEqual(sent.studies.map((s) => [s.id, s.kind, s.params.period]), [['sma-1', 'sma', 5]]);
    assert.equal(values.timeframe, 'D');
    assert.deepEqual(values.times, view.candles.map((c) => c.time), 'the periods the chart shows');
    await page.click('#sd-close');

    await until(page, () => window.brivantaDebug.app.replay.sides[0].chart.chart
      .getIndicators({ id: 'bv_study_sma-1' })[0]?.result?.some((r) => Number.isFinite(r?.sma)), undefined, { what: 'the SMA drawn beside' });
    const sma = await drawnBeside(page, 0, 'sma-1');
    assert.equal(sma.onPrice, true);
    assert.equal(sma.firstDefined, view.candles.length < 1000 ? 4 : 0, 'the four warm-up periods are not drawn');
    assert.ok(Number.isFinite(sma.values.at(-1)), 'the period holding the clock has its value');
    const main = await page.evaluate(() => window.brivantaDebug.chart.chart.getIndicators({ id: 'bv_study_sma-1' }).length);
    assert.equal(main, 0, 'the main chart keeps its own set');
    // Kept in the page's saved state, per chart.
    for (let n = 0; n < 50 && !rec.sentOfType('save_session').some((m) => m.state?.side_studies?.[0]?.length === 1); n += 1) {
      await page.waitForTimeout(100);
    }
    const state = rec.sentOfType('save_session').at(-1).state;
    assert.deepEqual(state.side_studies.map((set) => set.map((st) => st.id)), [['sma-1'], [], []]);

    // A step: the chart's update, then its studies' values up to the clock.
    since = rec.mark();
    await page.click('#rp-fwd');
    const update = await rec.waitFor('replay_htf_update', (m) => m.slot === 0, { since });
    const stepped = await rec.waitFor('replay_studies', (m) => m.slot === 0, { since });
    assert.deepEqual(stepped.times, update.candles.map((c) => c.time));
    await shot(page, 'side-studies-01-drawn');

    // Four charts: each side chart's button beside its timeframe, overlapping nothing of it.
    await page.selectOption('#rp-layout', '4');
    await until(page, () => !document.getElementById('chart-side-2').hidden, undefined, { what: 'four charts' });
    for (const [button, select] of [['#chart-side-1 .side-studies', '#rp-side-1'], ['#chart-side-2 .side-studies', '#rp-side-2']]) {
      const [b, t] = [await page.locator(button).boundingBox(), await page.locator(select).boundingBox()];
      assert.ok(b && t, `${button} and ${select} shown`);
      assert.ok(b.x + b.width <= t.x || t.x + t.width <= b.x || b.y + b.height <= t.y || t.y + t.height <= b.y, `${button} clear of ${select}`);
    }
    await shot(page, 'side-studies-02-four-charts');
    await page.selectOption('#rp-layout', '2');
    await until(page, () => document.getElementById('chart-side-2').hidden, undefined, { what: 'two charts' });

    await page.click('#chart-htf .side-studies');
    await page.waitForSelector('#dlg-studies', { state: 'visible' });
    since = rec.mark();
    await page.click('.study-row[data-id="sma-1"] .study-remove');
    await rec.waitFor('replay_studies', (m) => m.slot === 0 && m.studies.length === 0, { since });
    await page.click('#sd-close');
    await until(page, () => window.brivantaDebug.app.replay.sides[0].chart.chart.getIndicators({ id: 'bv_study_sma-1' }).length === 0,
      undefined, { what: 'the SMA gone' });
    assert.deepEqual(ctx.browser.pageErrors, []);
  });
});

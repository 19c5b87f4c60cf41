// Studies in the page: the "Estudios" dialog adds a study to the live chart and to a
// replay chart, edits its period and removes it; the chart draws the server's values
// (warm-up rows left blank), a study of its own pane gets a pane, and the live set is kept
// in the saved UI state.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { shot, until } from './lib/browser.mjs';
import { openStackPage, SKIP, startBacktest } from './lib/stack.mjs';

// The study indicator `id` as the chart draws it: its first line's values per candle and
// whether it has a pane of its own.
function drawn(page, id) {
  return page.evaluate((sid) => {
    const kc = window.brivantaDebug.chart.chart;
    const ind = kc.getIndicators({ id: `bv_study_${sid}` })[0];
    if (!ind) return null;
    const key = ind.figures[0].key;
    const values = (ind.result || []).map((r) => (r && Number.isFinite(r[key]) ? r[key] : null));
    return {
      values,
      firstDefined: values.findIndex((v) => v !== null),
      lastDefined: values.length - 1 - [...values].reverse().findIndex((v) => v !== null),
      count: values.length,
      ownPane: ind.paneId !== 'candle_pane',
      precision: ind.precision,
      pricePrecision: kc.getSymbol()?.pricePrecision,
      paneShown: !!kc.getSize(ind.paneId),
    };
  }, id);
}

// Adds a study of `kind` with `params` from the dialog (already open).
async function addStudy(page, kind, params = {}) {
  await page.click('#sd-new');
  await page.selectOption('#sd-kind', kind);
  for (const [name, value] of Object.entries(params)) await page.fill(`#sd-params [data-param="${name}"]`, String(value));
  await page.click('#sd-apply');
}

// The last command of `type` the page sent for which `pred` holds, waiting for it a while.
async function sentSoon(rec, type, pred) {
  for (let n = 0; n < 50; n += 1) {
    const m = rec.sent.filter((x) => x.type === type && pred(x)).at(-1);
    if (m) return m;
    await new Promise((r) => { setTimeout(r, 100); });
  }
  throw new Error(`the page sent no ${type} as expected`);
}

async function editPeriod(page, id, period) {
  await page.click(`.study-row[data-id="${id}"] .study-edit`);
  await page.fill('#sd-params [data-param="period"]', String(period));
  await page.click('#sd-apply');
}

describe('studies from the Estudios dialog', { skip: SKIP }, () => {
  let ctx;
  let page;
  let rec;
  before(async () => {
    ctx = await openStackPage();
    ({ page, rec } = ctx);
    await page.setViewportSize({ width: 1440, height: 900 });
  });
  after(async () => {
    if (ctx?.browser) assert.deepEqual(ctx.browser.pageErrors, []);
    if (ctx) await ctx.close();
  });

  test('live chart: add, edit the period, add one with its own pane, remove', async () => {
    await page.click('#btn-studies');
    await page.waitForSelector('#dlg-studies', { state: 'visible' });
    let since = rec.mark();
    await addStudy(page, 'sma', { period: 10 });
    await rec.waitFor('studies_data', (m) => m.studies.length === 1, { since });
    assert.deepEqual(rec.lastSent('set_studies').studies.map((s) => [s.id, s.kind, s.params.period]), [['sma-1', 'sma', 10]]);
    await until(page, () => window.brivantaDebug.chart.chart.getIndicators({ id: 'bv_study_sma-1' })[0]?.result?.some((r) => Number.isFinite(r?.sma)), null, { what: 'SMA drawn' });
    let sma = await drawn(page, 'sma-1');
    assert.equal(sma.firstDefined, 9, 'the nine warm-up rows are not drawn');
    assert.equal(sma.lastDefined, sma.count - 1);
    assert.equal(sma.ownPane, false);

    since = rec.mark();
    await editPeriod(page, 'sma-1', 30);
    await rec.waitFor('studies_data', () => true, { since });
    await until(page, () => {
      const r = window.brivantaDebug.chart.chart.getIndicators({ id: 'bv_study_sma-1' })[0]?.result || [];
      return r.findIndex((x) => Number.isFinite(x?.sma)) === 29;
    }, null, { what: 'SMA 30 drawn' });
    assert.equal(rec.lastSent('set_studies').studies[0].params.period, 30);

    since = rec.mark();
    await addStudy(page, 'macd');
    await addStudy(page, 'bollinger');
    await rec.waitFor('studies_data', (m) => m.studies.length === 3, { since });
    await until(page, () => window.brivantaDebug.chart.chart.getIndicators({ id: 'bv_study_macd-1' })[0]?.result?.some((r) => Number.isFinite(r?.macd)), null, { what: 'MACD drawn' });
    const macd = await drawn(page, 'macd-1');
    assert.equal(macd.ownPane, true);
    assert.equal(macd.precision, macd.pricePrecision, 'MACD in the instrument\'s price decimals');
    assert.equal(macd.paneShown, true);
    assert.deepEqual(await page.$$eval('.study-row', (rows) => rows.map((r) => r.dataset.id)), ['sma-1', 'macd-1', 'bollinger-1']);
    await shot(page, 'studies-live-dialog');
    await page.click('#sd-close');
    await shot(page, 'studies-live');

    await page.click('#btn-studies');
    since = rec.mark();
    await page.click('.study-row[data-id="macd-1"] .study-remove');
    await rec.waitFor('studies_data', (m) => m.studies.length === 2, { since });
    assert.equal(await drawn(page, 'macd-1'), null);
    await page.click('#sd-close');
    // The set is kept with the page's state.
    const state = await sentSoon(rec, 'save_session', (m) => m.state?.studies?.length === 2);
    assert.deepEqual(state.state.studies.map((s) => s.id), ['sma-1', 'bollinger-1']);
    sma = await drawn(page, 'sma-1');
    assert.ok(sma.lastDefined === sma.count - 1);
  });

  test('replay chart: its own set, values up to the clock, edited and removed', async () => {
    await startBacktest(page, rec, { timeframe: 'H1', days: 30 });
    assert.equal(await drawn(page, 'sma-1'), null, 'the live studies are not the replay\'s');
    await page.click('#btn-studies');
    await page.waitForSelector('#dlg-studies', { state: 'visible' });
    let since = rec.mark();
    await addStudy(page, 'ema', { period: 12 });
    const first = await rec.waitFor('replay_studies', (m) => m.setups.length === 1, { since });
    assert.deepEqual(rec.lastSent('replay_set_studies').studies.map((s) => s.kind), ['ema']);
    await page.click('#sd-close');
    await until(page, () => window.brivantaDebug.chart.chart.getIndicators({ id: 'bv_study_ema-1' })[0]?.result?.some((r) => Number.isFinite(r?.ema)), null, { what: 'EMA drawn' });
    let ema = await drawn(page, 'ema-1');
    assert.equal(ema.lastDefined, ema.count - 1, 'a value for the current candle');

    // A step brings the value of the candle it reveals, and nothing later.
    since = rec.mark();
    await page.click('#rp-fwd');
    const step = await rec.waitFor('replay_studies', () => true, { since });
    const candle = await rec.waitFor('replay_candle', () => true, { since });
    assert.deepEqual(step.times, [candle.candle.time]);
    assert.ok(step.times[0] > first.times.at(-1));
    await until(page, () => {
      const kc = window.brivantaDebug.chart.chart;
      const r = kc.getIndicators({ id: 'bv_study_ema-1' })[0]?.result || [];
      return r.length === kc.getDataList().length && Number.isFinite(r.at(-1)?.ema);
    }, null, { what: 'EMA of the new candle' });
    await shot(page, 'studies-replay');

    ema = await drawn(page, 'ema-1');
    await page.click('#btn-studies');
    since = rec.mark();
    await editPeriod(page, 'ema-1', 40);
    await rec.waitFor('replay_studies', (m) => m.setups[0]?.params?.period === 40, { since });
    await until(page, (before) => {
      const r = window.brivantaDebug.chart.chart.getIndicators({ id: 'bv_study_ema-1' })[0]?.result || [];
      return Number.isFinite(r.at(-1)?.ema) && r.at(-1).ema !== before;
    }, ema.values.at(-1), { what: 'EMA 40 drawn' });
    since = rec.mark();
    await page.click('.study-row[data-id="ema-1"] .study-remove');
    await rec.waitFor('replay_studies', (m) => m.setups.length === 0, { since });
    await page.click('#sd-close');
    assert.equal(await drawn(page, 'ema-1'), null);
  });

  test('Ichimoku on the replay chart: the cloud leads past the last candle', async () => {
    // The candle pane to the right of the last candle, in page pixels.
    const ahead = () => page.evaluate(() => {
      const kc = window.brivantaDebug.chart.chart;
      const n = kc.getDataList().length;
      const last = kc.convertToPixel({ dataIndex: n - 1 }, { paneId: 'candle_pane' });
      const pane = kc.getSize('candle_pane', 'main');
      const box = kc.getDom().getBoundingClientRect();
      const x = box.left + last.x + kc.getBarSpace().bar;
      return { x, y: box.top + pane.top, width: box.left + pane.left + pane.width - x, height: pane.height };
    });
    const picture = async () => {
      await page.mouse.move(5, 5);
      return (await page.screenshot({ clip: await ahead() })).toString('base64');
    };
    const before = await picture();
    assert.ok((await ahead()).width > 20, 'room right of the last candle');
    await page.click('#btn-studies');
    const since = rec.mark();
    await addStudy(page, 'ichimoku');
    await rec.waitFor('replay_studies', (m) => m.setups.some((s) => s.kind === 'ichimoku'), { since });
    await page.click('#sd-close');
    await until(page, () => window.brivantaDebug.chart.chart.getIndicators({ id: 'bv_study_ichimoku-1' })[0]?.result?.some((r) => Number.isFinite(r?.span_a)), null, { what: 'Ichimoku drawn' });
    await shot(page, 'studies-ichimoku-cloud');
    assert.notEqual(await picture(), before, 'the spans and their cloud are drawn ahead of the last candle');
  });
});

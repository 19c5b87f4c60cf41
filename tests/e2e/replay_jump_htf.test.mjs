// The replay bar's jump to a date and time (forward and back) and the higher timeframe
// beside the replay chart, in a real browser against brivanta-server and market-sim.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { shot, until } from './lib/browser.mjs';
import { openStackPage, startBacktest, SKIP } from './lib/stack.mjs';

const H = 3600;

// The replay chart's and the higher timeframe chart's candles, in seconds.
async function charts(page) {
  return page.evaluate(() => {
    const r = window.brivantaDebug.app.replay;
    const bar = (b) => ({ time: b.timestamp / 1000, open: b.open, high: b.high, low: b.low, close: b.close, volume: b.volume });
    const htf = r.htf.candles().map(bar);
    const last = htf.at(-1);
    return {
      currentIndex: r.currentIndex,
      offset: r.offset,
      main: window.brivantaDebug.dataList().map(bar),
      htf,
      htfRsi: last ? r.htf.chart.indicatorValuesAt(last.time).rsi : undefined,
      htfVisible: !document.getElementById('chart-htf').hidden,
    };
  });
}

// The higher timeframe's last candle is the aggregate of the revealed candles of its period,
// and nothing in it starts after the replay's current candle.
function assertFormingAggregate(v, period, where) {
  const cur = v.main.at(-1);
  const from = Math.floor(cur.time / period) * period;
  const inside = v.main.filter((c) => c.time >= from);
  const last = v.htf.at(-1);
  assert.deepEqual(last, {
    time: from,
    open: inside[0].open,
    high: Math.max(...inside.map((c) => c.high)),
    low: Math.min(...inside.map((c) => c.low)),
    close: cur.close,
    volume: inside.reduce((s, c) => s + c.volume, 0),
  }, where);
  assert.ok(v.htf.every((c) => c.time <= cur.time), `${where}: nothing after the current candle`);
}

// A moment as the jump field's text, in the page's own time zone.
function typeMoment(page, seconds) {
  return page.evaluate((s) => {
    const d = new Date(s * 1000);
    const p = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
  }, seconds);
}

describe('replay jumps and the higher timeframe', { skip: SKIP }, () => {
  let ctx;
  let page;
  let rec;
  before(async () => {
    ctx = await openStackPage();
    ({ page, rec } = ctx);
    const batch = await startBacktest(page, rec, { timeframe: 'H1', days: 30, balance: null });
    await until(page, (n) => window.brivantaDebug.dataList().length === n, batch.candles.length, { what: 'the first window' });
  });
  after(async () => {
    if (ctx?.browser) assert.deepEqual(ctx.browser.external, [], 'the page reached only the local server');
    if (ctx) await ctx.close();
  });

  test('the H4 chart beside the H1 replay forms its last candle from the revealed candles only', async () => {
    const options = await page.$$eval('#rp-htf option', (os) => os.map((o) => o.value));
    assert.deepEqual(options, ['', 'H4', 'D', 'W']);
    let since = rec.mark();
    await page.selectOption('#rp-htf', 'H4');
    const whole = await rec.waitFor('replay_htf', (m) => m.timeframe === 'H4', { since });
    await until(page, (n) => window.brivantaDebug.app.replay.htf.candles().length === n, whole.candles.length, { what: 'the H4 chart' });
    let v = await charts(page);
    assert.equal(v.htfVisible, true);
    assertFormingAggregate(v, 4 * H, 'shown');
    assert.ok(Number.isFinite(v.htfRsi), 'the H4 chart has its own RSI');
    await shot(page, 'replay-htf-01');

    // A few steps: the forming H4 candle grows with each revealed H1 candle.
    for (let k = 1; k <= 5; ++k) {
      since = rec.mark();
      await page.keyboard.press('ArrowRight');
      const step = await rec.waitFor('replay_candle', () => true, { since });
      const up = await rec.waitFor('replay_htf_update', () => true, { since });
      // Both messages must be on the page: the forming H4 candle keeps its time across steps,
      // so its time alone does not tell whether the update has been drawn.
      const want = { time: step.candle.time, htf: up.candles.at(-1) };
      await until(page, (w) => {
        const h = window.brivantaDebug.app.replay.htf.candles().at(-1);
        return window.brivantaDebug.dataList().at(-1).timestamp / 1000 === w.time
          && h.timestamp / 1000 === w.htf.time && h.close === w.htf.close && h.volume === w.htf.volume;
      }, want, { what: `the H4 update of step ${k}` });
      v = await charts(page);
      assertFormingAggregate(v, 4 * H, `after ${k} steps`);
      assert.equal(v.htf.at(-1).close, v.main.at(-1).close);
    }
    await shot(page, 'replay-htf-02-steps');
  });

  test('a date typed in the replay bar jumps forward as a step and back as a rewind', async () => {
    const start = await charts(page);
    const cur = start.main.at(-1).time;
    const cases = [
      ['forward 30 hours, mid-candle', cur + 30 * H + 25 * 60, 30],
      ['back 50 hours', cur - 20 * H, -50],
    ];
    let index = start.currentIndex;
    for (const [name, moment, moved] of cases) {
      const text = await typeMoment(page, moment);
      await page.fill('#rp-jump', text);
      const since = rec.mark();
      await page.click('#rp-jump-go');
      const jump = await rec.waitFor('replay_jump', () => true, { since });
      const sent = rec.sentOfType('backtest_jump').at(-1);
      assert.equal(sent.time, Math.floor(moment / 60) * 60, `${name}: the typed minute, as Unix seconds`);
      assert.equal(jump.current_index, index + moved, name);
      const target = Math.floor(moment / H) * H;
      assert.equal(jump.candles.at(-1).time, target, name);
      const whole = await rec.waitFor('replay_htf', () => true, { since });
      await until(page, (t) => window.brivantaDebug.dataList().at(-1).timestamp / 1000 === t
        && window.brivantaDebug.app.replay.currentIndex === window.brivantaDebug.app.replay.offset + window.brivantaDebug.dataList().length - 1,
      target, { what: `${name}: the chart at the landing candle` });
      const v = await charts(page);
      assert.equal(v.currentIndex, index + moved, name);
      assert.equal(v.offset + v.main.length - 1, v.currentIndex, `${name}: the chart ends at the cursor`);
      const forming = whole.candles.at(-1);
      assert.equal(forming.time, Math.floor(target / (4 * H)) * 4 * H, `${name}: the forming H4 period`);
      await until(page, (w) => {
        const h = window.brivantaDebug.app.replay.htf.candles().at(-1);
        return h.timestamp / 1000 === w.time && h.close === w.close && h.volume === w.volume;
      }, forming, { what: `${name}: the H4 chart follows` });
      assertFormingAggregate(await charts(page), 4 * H, name);
      index += moved;
    }
    await shot(page, 'replay-htf-03-jumped');

    // Not a date: the page says so and sends nothing.
    const before = rec.sentOfType('backtest_jump').length;
    await page.fill('#rp-jump', '');
    await page.click('#rp-jump-go');
    await page.waitForSelector('.toast:has-text("Indica una fecha")', { state: 'visible' });
    assert.equal(rec.sentOfType('backtest_jump').length, before);
  });

  test('a layout of four charts, each at its own timeframe, follows the one clock', async () => {
    let since = rec.mark();
    await page.selectOption('#rp-layout', '4');
    const views = [];
    for (const slot of [1, 2]) views.push(await rec.waitFor('replay_htf', (m) => m.slot === slot && m.timeframe, { since }));
    assert.deepEqual(views.map((m) => m.timeframe), ['D', 'W'], 'the next timeframes above H4');
    const sides = () => page.evaluate(() => window.brivantaDebug.app.replay.sides.map((v) => ({
      tf: v.timeframe, shown: v.shown(), last: v.candles().at(-1), box: v.el.getBoundingClientRect().toJSON(),
    })));
    // Each chart's forming candle ends at the replay's price, and none holds a later time.
    const follows = async (where, time) => {
      await until(page, (t) => {
        const m = window.brivantaDebug.dataList().at(-1);
        return m.timestamp === t * 1000 && window.brivantaDebug.app.replay.sides.every((v) => v.candles().at(-1)?.close === m.close
          && v.candles().at(-1).timestamp <= m.timestamp);
      }, time, { what: `${where}: the four charts on one clock` });
    };
    await follows('shown', (await page.evaluate(() => window.brivantaDebug.dataList().at(-1).timestamp)) / 1000);
    const s = await sides();
    assert.deepEqual(s.map((v) => [v.tf, v.shown]), [['H4', true], ['D', true], ['W', true]]);
    const mainBox = await page.locator('#chart').boundingBox();
    for (const v of s) {
      assert.ok(v.box.width > 300 && v.box.height > 200, `${v.tf}: a quarter of the chart area`);
      assert.ok(v.box.left >= mainBox.x + mainBox.width - 1 || v.box.top >= mainBox.y + mainBox.height - 1, `${v.tf}: beside or below the main chart`);
    }
    for (let k = 0; k < 3; ++k) {
      since = rec.mark();
      await page.keyboard.press('ArrowRight');
      const step = await rec.waitFor('replay_candle', () => true, { since });
      await rec.waitFor('replay_htf_update', (m) => m.slot === 2, { since });
      await follows(`step ${k + 1}`, step.candle.time);
    }
    since = rec.mark();
    await page.fill('#rp-bars', '5');
    await page.locator('#rp-bars').blur();
    await page.keyboard.press('ArrowLeft');
    const rw = await rec.waitFor('replay_rewind', () => true, { since });
    await rec.waitFor('replay_htf', (m) => m.slot === 2, { since });
    await page.fill('#rp-bars', '1');
    await page.press('#rp-bars', 'Enter');
    await follows('a rewind', rw.candles.at(-1).time);
    // The crosshair over the main chart stands on the same moment in the other three.
    await page.mouse.move(mainBox.x + mainBox.width * 0.5, mainBox.y + 150);
    const cross = await page.evaluate(() => {
      const at = (c) => c.chart.getChartStore().getCrosshair().timestamp;
      const r = window.brivantaDebug.app.replay;
      return { main: at(r.chart), sides: r.sides.map((v) => ({ at: at(v.chart), periods: v.candles().map((b) => b.timestamp) })) };
    });
    assert.ok(Number.isFinite(cross.main));
    for (const side of cross.sides) {
      const holding = side.periods.filter((t) => t <= cross.main).at(-1);
      assert.equal(side.at, holding, 'the period that holds the main chart\'s moment');
    }
    await shot(page, 'replay-layout-4');

    // Back to one chart: the others are hidden and the server stops sending them.
    await page.selectOption('#rp-layout', '1');
    await until(page, () => window.brivantaDebug.app.replay.sides.every((v) => !v.shown()), undefined, { what: 'one chart' });
    assert.equal((await page.locator('#chart').boundingBox()).width, (await page.locator('#chart-wrap').boundingBox()).width);
  });
});

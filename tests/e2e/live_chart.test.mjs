// The live chart in a real browser against brivanta-server and market-sim: candles and both
// oscillator panes drawn from the server's values, live ticks, timeframes, paging back,
// drawings that survive a reload, the OANDA wizard and error toasts.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  openBrowser, recordSocket, shot, until, chartState,
} from './lib/browser.mjs';
import { startStack, baseConfig, SKIP } from './lib/stack.mjs';

async function openPage(browser, url) {
  const page = await browser.newPage();
  const rec = recordSocket(page);
  await page.goto(url);
  return { page, rec };
}

async function waitChartReady(page) {
  await until(page, () => document.getElementById('chart-loading').hidden
    && window.brivantaDebug.dataList().length > 0, undefined, { what: 'the chart to show candles' });
}

// Values the page's panes draw must be exactly the server's points, candle by candle,
// from the first row on which each series is defined: a range computed from its first
// candle fills the rows before that (RSI 14: rows 0-12; %K 14, 3: rows 0-14; %D: rows 0-16)
// with the first real value, and those rows are not drawn.
const FIRST_DEFINED = { rsi: 13, stoch_k: 15, stoch_d: 17 };
function assertPanesMatch(st, indicators, candleCount) {
  const byTime = (pts) => new Map((pts || []).map((p) => [p.time, p.value]));
  const series = [['rsi', st.rsi, byTime(indicators.rsi)], ['stoch_k', st.k, byTime(indicators.stoch_k)], ['stoch_d', st.d, byTime(indicators.stoch_d)]];
  for (const [name, drawn, server] of series) {
    assert.ok(server.size > 0, `the server sent ${name} points`);
    const filled = FIRST_DEFINED[name];
    for (let i = 0; i < candleCount; i++) {
      const t = st.candles[i].time;
      const want = i >= filled && server.has(t) ? server.get(t) : null;
      assert.equal(drawn[i], want, `${name} at candle ${i} (time ${t})`);
    }
  }
}

describe('live chart', { skip: SKIP }, () => {
  let stack;
  let browser;
  before(async () => {
    stack = await startStack({ config: baseConfig({ hide_wizard: true }) });
    browser = await openBrowser();
  });
  after(async () => {
    if (browser) {
      assert.deepEqual(browser.external, [], 'the page reached only the local server');
      await browser.close();
    }
    if (stack) await stack.stop();
  });

  test('opens the default crypto pair: candles and both panes carry the server values', async () => {
    const { page, rec } = await openPage(browser, stack.url);
    const hist = await rec.waitFor('history');
    assert.equal(hist.instrument, 'BTCUSDT');
    await waitChartReady(page);
    assert.equal(await page.isHidden('#dlg-wizard'), true, 'the wizard stays hidden when hide_wizard is set');
    const st = await chartState(page);
    const n = hist.candles.length - 1; // the forming candle may have moved since
    assert.ok(n > 100, `history holds candles (${hist.candles.length})`);
    for (let i = 0; i < n; i++) {
      const c = hist.candles[i];
      assert.deepEqual(st.candles[i], { time: c.time, open: c.open, high: c.high, low: c.low, close: c.close, volume: c.volume }, `candle ${i}`);
    }
    assert.deepEqual(st.panes, [true, true, true], 'RSI, Stochastic and volume panes exist');
    await until(page, () => {
      const kc = window.brivantaDebug.chart.chart;
      return kc.getIndicators({ name: 'BV_RSI' })[0].result.length === kc.getDataList().length;
    }, undefined, { what: 'the panes to be computed' });
    assertPanesMatch(await chartState(page), hist.indicators, n);
    assert.equal(await page.textContent('#instrument-label'), 'BTC/USDT');
    await shot(page, 'live-01-opened');
    await page.close();
  });

  test('a live tick moves the forming candle and its indicator values', async () => {
    const { page, rec } = await openPage(browser, stack.url);
    await rec.waitFor('history');
    await waitChartReady(page);
    const before = await chartState(page);
    const last = before.candles.at(-1);
    const price = Math.round(last.close * 1.004 * 100) / 100;
    const since = rec.mark();
    await stack.sim.control('tick', { instrument: 'BTCUSDT', price });
    const upd = await rec.waitFor('candle_update', (m) => m.candle.close === price, { since });
    await until(page, (p) => window.brivantaDebug.chart.lastBar()?.close === p, price, { what: 'the last candle to move' });
    const st = await chartState(page);
    const bar = st.candles.at(-1);
    assert.equal(bar.time, upd.candle.time);
    assert.equal(bar.high, upd.candle.high);
    assert.equal(bar.low, upd.candle.low);
    const i = st.candles.length - 1;
    if (upd.indicators_update.rsi) assert.equal(st.rsi[i], upd.indicators_update.rsi.value);
    if (upd.indicators_update.stoch_k) assert.equal(st.k[i], upd.indicators_update.stoch_k.value);
    if (upd.indicators_update.stoch_d) assert.equal(st.d[i], upd.indicators_update.stoch_d.value);
    // Written in the page's locale.
    const shown = new Intl.NumberFormat('es-ES', { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(price);
    assert.ok((await page.textContent('#sb-price')).includes(shown), `the price ${shown} in the status bar`);
    await page.close();
  });

  test('switching the timeframe reloads the chart in that timeframe', async () => {
    const { page, rec } = await openPage(browser, stack.url);
    await rec.waitFor('history');
    await waitChartReady(page);
    const since = rec.mark();
    await page.click('.tf-btn[data-tf="M15"]');
    const hist = await rec.waitFor('history', (m) => m.timeframe === 'M15', { since });
    const sent = rec.sentOfType('change_timeframe').at(-1);
    assert.deepEqual({ instrument: sent.instrument, timeframe: sent.timeframe }, { instrument: 'BTCUSDT', timeframe: 'M15' });
    await until(page, (t) => window.brivantaDebug.dataList()[0]?.timestamp === t * 1000, hist.candles[0].time, { what: 'the M15 candles' });
    const st = await chartState(page);
    const gaps = new Set(st.candles.slice(1, 50).map((c, k) => c.time - st.candles[k].time));
    assert.deepEqual([...gaps], [900]);
    assert.equal(await page.getAttribute('.tf-btn.active', 'data-tf'), 'M15');
    await shot(page, 'live-02-m15');
    const back = rec.mark();
    await page.click('.tf-btn[data-tf="M5"]');
    await rec.waitFor('history', (m) => m.timeframe === 'M5', { since: back });
    await page.close();
  });

  test('quick timeframe switches end on the last one chosen, with no candles of the others', async () => {
    const { page, rec } = await openPage(browser, stack.url);
    await rec.waitFor('history');
    await waitChartReady(page);
    // A slow provider: every request is out before the first answer comes.
    await stack.sim.control('/fault', { route: 'binance_klines', delay_ms: 400, times: 3 });
    const since = rec.mark();
    for (const tf of ['M15', 'M30', 'H1']) await page.click(`.tf-btn[data-tf="${tf}"]`);
    const hist = await rec.waitFor('history', (m) => m.timeframe === 'H1', { since });
    // A tick of the H1 stream reaches the chart.
    const price = Math.round(hist.candles.at(-1).close * 0.997 * 100) / 100;
    const afterH1 = rec.mark();
    await stack.sim.control('tick', { instrument: 'BTCUSDT', price });
    await rec.waitFor('candle_update', (m) => m.candle.close === price, { since: afterH1 });
    await until(page, (p) => window.brivantaDebug.chart.lastBar()?.close === p, price, { what: 'the tick on the chart' });
    const st = await chartState(page);
    assert.equal(st.candles[0].time, hist.candles[0].time, 'the chart holds the H1 history');
    assert.ok(st.candles.length >= hist.candles.length);
    // (A roll-over at the next hour starts its candle at the tick's own time: not checked.)
    const nextHour = hist.candles.at(-1).time + 3600;
    assert.deepEqual(st.candles.filter((c) => c.time < nextHour && c.time % 3600 !== 0).map((c) => c.time), [],
      'only whole hours on an H1 chart');
    assert.equal(await page.getAttribute('.tf-btn.active', 'data-tf'), 'H1');
    const back = rec.mark();
    await page.click('.tf-btn[data-tf="M5"]');
    await rec.waitFor('history', (m) => m.timeframe === 'M5', { since: back });
    await page.close();
  });

  test('scrolling back asks for each older page once and prepends it', async () => {
    const { page, rec } = await openPage(browser, stack.url);
    const hist = await rec.waitFor('history');
    await waitChartReady(page);
    const box = await page.locator('#chart').boundingBox();
    let pages = 0;
    for (let drag = 0; drag < 40 && pages < 2; drag++) {
      await page.mouse.move(box.x + 150, box.y + 200);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width - 150, box.y + 200, { steps: 8 });
      await page.mouse.up();
      await page.waitForTimeout(150);
      pages = rec.receivedOfType('historical_data').length;
    }
    assert.ok(pages >= 2, `two older pages arrived (${pages})`);
    await page.waitForTimeout(500);
    const asks = rec.sentOfType('load_more');
    const answers = rec.receivedOfType('historical_data');
    const times = asks.map((m) => m.before_time);
    assert.equal(new Set(times).size, times.length, `no page asked twice: ${times}`);
    assert.ok(asks.length <= answers.length + 1, 'at most one request is outstanding');
    assert.equal(asks[0].before_time, hist.candles[0].time, 'the first page ends at the oldest candle shown');
    assert.equal(asks[0].instrument, 'BTCUSDT');
    assert.equal(asks[0].timeframe, 'M5');
    assert.equal(asks[1].before_time, answers[0].candles[0].time, 'the next page ends at the oldest prepended candle');
    const st = await chartState(page);
    const older = answers.reduce((a, m) => a + m.candles.length, 0);
    assert.ok(st.candles.length >= hist.candles.length + older - 1);
    assert.equal(st.candles[0].time, answers.at(-1).candles[0].time);
    for (let k = 1; k < st.candles.length; k++) assert.ok(st.candles[k].time > st.candles[k - 1].time, 'candles stay in time order');
    // the prepended candles draw the server's points too
    const first = answers.at(-1);
    assertPanesMatch(st, first.indicators, first.candles.length);
    await shot(page, 'live-03-scrolled-back');
    await page.close();
  });

  test('a drawn trend line is saved for the instrument and comes back after a reload', async () => {
    const { page, rec } = await openPage(browser, stack.url);
    await rec.waitFor('history');
    await waitChartReady(page);
    const box = await page.locator('#chart').boundingBox();
    await page.click('.dt-btn[data-tool="segment"]');
    await page.mouse.click(box.x + box.width * 0.45, box.y + 180);
    await page.waitForTimeout(700); // two quick clicks would count as a double click
    await page.mouse.click(box.x + box.width * 0.7, box.y + 120);
    await until(page, () => window.brivantaDebug.chart.serializeDrawings().length === 1, undefined, { what: 'the line to be finished' });
    const drawn = await page.evaluate(() => window.brivantaDebug.chart.serializeDrawings());
    const saved = await (async () => {
      for (let i = 0; i < 50; i++) {
        const s = rec.sentOfType('save_drawings').at(-1);
        if (s && s.drawings.length === 1) return s;
        await page.waitForTimeout(100);
      }
      throw new Error('no save_drawings with the line');
    })();
    assert.equal(saved.instrument, 'BTCUSDT');
    assert.equal(saved.is_backtest, false);
    assert.deepEqual(saved.drawings, drawn);
    assert.equal(drawn[0].tool, 'segment');
    await shot(page, 'live-04-drawn');

    const rec2 = recordSocket(page);
    await page.reload();
    const loaded = await rec2.waitFor('drawings_loaded');
    assert.deepEqual(loaded.drawings, drawn);
    await waitChartReady(page);
    await until(page, () => window.brivantaDebug.chart.serializeDrawings().length === 1, undefined, { what: 'the line to be restored' });
    assert.deepEqual(await page.evaluate(() => window.brivantaDebug.chart.serializeDrawings()), drawn);

    // deleting it through the selection saves an empty list
    await page.evaluate(() => {
      const c = window.brivantaDebug.chart;
      c.selectedDrawing = c.chart.getOverlays({ groupId: 'drawings' })[0].id;
    });
    await page.keyboard.press('Delete');
    for (let i = 0; i < 50; i++) {
      const s = rec2.sentOfType('save_drawings').at(-1);
      if (s && s.drawings.length === 0) break;
      await page.waitForTimeout(100);
    }
    assert.deepEqual(rec2.sentOfType('save_drawings').at(-1)?.drawings, []);
    await page.close();
  });

  test('a dropped connection is shown and comes back with the chart', async () => {
    const { page, rec } = await openPage(browser, stack.url);
    await rec.waitFor('history');
    await waitChartReady(page);
    assert.equal(await page.getAttribute('#conn', 'data-state'), 'open');
    const since = rec.mark();
    await page.evaluate(() => window.brivantaDebug.app.socket.ws.close());
    await until(page, () => document.getElementById('conn').dataset.state === 'closed', undefined, { what: 'the closed state' });
    assert.match(await page.textContent('#conn-text'), /Desconectado · reintento en \d+ s/);
    await until(page, () => document.getElementById('conn').dataset.state === 'open', undefined, { what: 'the reconnection' });
    const hist = await rec.waitFor('history', () => true, { since });
    assert.equal(hist.instrument, 'BTCUSDT');
    assert.equal(rec.sentOfType('subscribe').length, 2, 'the chart is subscribed again');
    await waitChartReady(page);
    await page.close();
  });

  test('the title bar drives the window through the bridge; without it the controls are hidden', async () => {
    const plain = await openPage(browser, stack.url);
    await plain.rec.waitFor('history');
    assert.equal(await plain.page.isHidden('#win-controls'), true, 'no window buttons in a plain browser');
    await plain.page.close();

    // A bridge without the window functions (a browser's app window) shows none either.
    const partial = await browser.newPage();
    await partial.addInitScript(() => {
      window.brivanta = { save_csv_dialog: () => Promise.resolve(true), set_title: () => Promise.resolve(null) };
    });
    await partial.goto(stack.url);
    await until(partial, () => document.getElementById('conn').dataset.state === 'open', undefined, { what: 'the connection' });
    assert.equal(await partial.isHidden('#win-controls'), true, 'no window buttons without the window functions');
    await partial.close();

    const page = await browser.newPage();
    await page.addInitScript(() => {
      window.bridgeCalls = [];
      const api = {};
      for (const name of ['set_title', 'start_drag_session', 'drag_to', 'minimize', 'toggle_maximize', 'close', 'get_position', 'save_csv_dialog']) {
        api[name] = (...args) => { window.bridgeCalls.push([name, ...args]); return Promise.resolve(name === 'get_position' ? [0, 0] : null); };
      }
      window.brivanta = api;
    });
    await page.goto(stack.url);
    await page.waitForSelector('#win-controls', { state: 'visible' });
    const bar = await page.locator('#drag-space').boundingBox();
    await page.mouse.move(bar.x + 100, bar.y + 10);
    await page.mouse.down();
    await page.mouse.move(bar.x + 160, bar.y + 40, { steps: 4 });
    await page.mouse.up();
    await page.click('#win-min');
    await page.click('#win-max');
    await page.mouse.dblclick(bar.x + 300, bar.y + 10);
    await page.click('#win-close');
    // Pending saves go out first; the window closes a moment later.
    await until(page, () => window.bridgeCalls.some((c) => c[0] === 'close'), undefined, { what: 'the close call' });
    const calls = await page.evaluate(() => window.bridgeCalls);
    const names = calls.map((c) => c[0]);
    const start = calls.find((c) => c[0] === 'start_drag_session');
    const moves = calls.filter((c) => c[0] === 'drag_to');
    assert.ok(start && moves.length > 0, `a drag session: ${JSON.stringify(calls)}`);
    // whole screen coordinates; the last move lies where the pointer ended, relative to the start
    for (const c of [start, ...moves]) assert.ok(Number.isInteger(c[1]) && Number.isInteger(c[2]));
    assert.deepEqual([moves.at(-1)[1] - start[1], moves.at(-1)[2] - start[2]], [60, 30]);
    assert.deepEqual(names.filter((n) => ['minimize', 'toggle_maximize', 'close'].includes(n)),
      ['minimize', 'toggle_maximize', 'toggle_maximize', 'close']);
    await page.close();
  });

  test('the UI state comes back on the next visit', async () => {
    const { page, rec } = await openPage(browser, stack.url);
    await rec.waitFor('history');
    await waitChartReady(page);
    await page.click('.tf-btn[data-tf="H1"]');
    await rec.waitFor('history', (m) => m.timeframe === 'H1');
    for (let i = 0; i < 50 && !rec.sentOfType('save_session').some((m) => m.state.timeframe === 'H1'); i++) await page.waitForTimeout(100);
    const rec2 = recordSocket(page);
    await page.reload();
    const restored = await rec2.waitFor('session_restored');
    assert.equal(restored.state.timeframe, 'H1');
    assert.equal(restored.state.instrument, 'BTCUSDT');
    const sub = await (async () => {
      for (let i = 0; i < 60; i++) {
        const s = rec2.sentOfType('subscribe')[0];
        if (s) return s;
        await page.waitForTimeout(100);
      }
      return null;
    })();
    assert.deepEqual({ instrument: sub.instrument, timeframe: sub.timeframe }, { instrument: 'BTCUSDT', timeframe: 'H1' });
    await page.click('.tf-btn[data-tf="M5"]');
    await rec2.waitFor('history', (m) => m.timeframe === 'M5');
    await page.close();
  });
});

describe('set-up and errors', { skip: SKIP }, () => {
  let stack;
  let browser;
  before(async () => {
    stack = await startStack({ config: baseConfig() });
    browser = await openBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (stack) await stack.stop();
  });

  test('the OANDA wizard saves the credentials and the status changes', async () => {
    const { page, rec } = await openPage(browser, stack.url);
    await page.waitForSelector('#dlg-wizard', { state: 'visible' });
    await shot(page, 'live-05-wizard');
    // crypto works meanwhile
    await rec.waitFor('history', (m) => m.instrument === 'BTCUSDT');
    await page.click('#wz-save');
    assert.match(await page.textContent('#wz-error'), /clave de API/, 'empty fields are refused');
    await page.fill('#wz-key', 'test-key-123');
    await page.fill('#wz-account', '101-004-1234567-001');
    await page.selectOption('#wz-env', 'practice');
    await page.check('#wz-hide');
    await page.click('#wz-save');
    await page.waitForSelector('#dlg-wizard', { state: 'hidden' });
    const status = (await stack.srv.get('/api/config/status')).json;
    assert.equal(status.oanda_configured, true);
    assert.equal(status.hide_wizard, true);
    // the instrument list is read again and now holds the broker's instruments
    await until(page, () => window.brivantaDebug.app.instruments.some((i) => i.provider === 'OANDA'), undefined, { what: 'OANDA instruments' });
    await page.keyboard.press('Control+k');
    await page.fill('#pk-search', 'EUR');
    await page.waitForSelector('.pk-group');
    assert.match(await page.textContent('#pk-list'), /OANDA · Divisas/);
    await shot(page, 'live-06-picker');
    await page.keyboard.press('Escape');
    await page.close();
  });

  test('common names find instruments; the settings show the local store and clear it', async () => {
    const { page, rec } = await openPage(browser, stack.url);
    await rec.waitFor('history');
    await until(page, () => window.brivantaDebug.app.instruments.some((i) => i.provider === 'OANDA'), undefined, { what: 'OANDA instruments' });
    await page.keyboard.press('Control+k');
    await page.fill('#pk-search', 'Oro');
    await page.waitForSelector('.pk-item.sel');
    assert.equal(await page.textContent('.pk-item.sel .pk-sym'), 'XAU_USD');
    await page.fill('#pk-search', 'petroleo');
    await page.waitForSelector('.pk-item.sel');
    await page.fill('#pk-search', 'plata');
    await until(page, () => document.querySelector('.pk-item.sel .pk-sym')?.textContent === 'XAG_USD', undefined, { what: 'silver' });
    await page.keyboard.press('Enter');
    await rec.waitFor('history', (m) => m.instrument === 'XAG_USD');

    await page.click('#btn-settings');
    await page.click('#st-oanda');
    await page.waitForSelector('#dlg-wizard', { state: 'visible' });
    await until(page, () => /^Ocupa \d+\.\d MB$/.test(document.getElementById('wz-store-size').textContent), undefined, { what: 'the store size' });
    assert.equal(await page.isChecked('#wz-store'), true);
    await shot(page, 'live-09-settings-store');
    await page.click('#wz-store-clear');
    await page.waitForSelector('.toast.ok');
    assert.match(await page.textContent('.toast.ok'), /Datos locales vaciados/);
    await page.uncheck('#wz-store');
    await until(page, async () => (await (await fetch('/api/store')).json()).enabled === false, undefined, { what: 'the store off' });
    await page.check('#wz-store');
    await until(page, async () => (await (await fetch('/api/store')).json()).enabled === true, undefined, { what: 'the store on' });
    await page.keyboard.press('Escape');
    await page.close();
  });

  test('a server error is shown as a readable toast', async () => {
    const { page, rec } = await openPage(browser, stack.url);
    await rec.waitFor('history');
    await waitChartReady(page);
    await stack.sim.control('fault', { route: 'binance_klines', status: 500, times: -1 });
    try {
      await page.keyboard.press('Control+k');
      await page.fill('#pk-search', 'ETHUSDT');
      await page.keyboard.press('Enter');
      const err = await rec.waitFor('error');
      await page.waitForSelector('.toast.error');
      const text = await page.textContent('.toast.error');
      assert.ok(text.includes(err.message), `toast "${text}" shows "${err.message}"`);
      assert.equal(await page.isHidden('#chart-loading'), true, 'the loading state ends');
      assert.match(await page.textContent('#chart-empty'), /No se pudo cargar/);
      await shot(page, 'live-07-error');
    } finally {
      await stack.sim.control('fault', { route: 'binance_klines', clear: true });
    }
    await page.close();
  });
});

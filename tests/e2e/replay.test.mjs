// A backtest replay in a real browser against brivanta-server and market-sim: load with
// progress, step, a trade with stop-loss and take-profit played until it is hit, statistics
// and the balance curve, a rewind that reopens the trade, a saved session loaded again, the CSV
// export, a timeframe change that keeps the trades, and the way back to the live chart.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  recordSocket, shot, until, chartState,
} from './lib/browser.mjs';
import { daysAgo, fillStartDialog, openStackPage, SKIP } from './lib/stack.mjs';

// Drags an order-ticket line by `dy` pixels where nothing but the chart lies under the
// pointer: its height read from the chart, inside the candle pane and clear of its edges
// (the pane divider is a drag handle of its own), at a width where no page element covers it.
async function dragTicketLine(page, kind, dy) {
  const at = await page.evaluate((k) => {
    const c = window.brivantaDebug.chart;
    const line = c.ticketLineClientY(k);
    if (!line) return null;
    const rect = c.el.getBoundingClientRect();
    const x = [0.3, 0.45, 0.2, 0.55, 0.15].map((f) => rect.left + rect.width * f)
      .find((px) => c.el.contains(document.elementFromPoint(px, line.y)));
    return { x: x ?? null, ...line };
  }, kind);
  assert.ok(at, `the ticket's ${kind} line is on the chart`);
  assert.ok(at.x !== null, `a free point on the ${kind} line`);
  assert.ok(at.y > at.paneTop + 10 && at.y < at.paneBottom - 10, `the ${kind} line lies inside the candle pane (${JSON.stringify(at)})`);
  // Towards the side with room, staying inside the pane.
  const to = at.y + dy < at.paneBottom - 6 && at.y + dy > at.paneTop + 6 ? at.y + dy : at.y - dy;
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.move(at.x, to, { steps: 5 });
  await page.mouse.up();
}

// The page's replay as it stands: its cursor, the chart's first global index and length.
async function replayView(page) {
  return page.evaluate(() => {
    const r = window.brivantaDebug.app.replay;
    const list = window.brivantaDebug.dataList();
    return {
      active: r.active,
      currentIndex: r.currentIndex,
      offset: r.offset,
      length: list.length,
      lastTime: list.length ? list[list.length - 1].timestamp / 1000 : null,
      balance: r.balance,
      open: r.lists.open.map((t) => t.id),
      pending: r.lists.pending.map((t) => t.id),
      closed: r.lists.closed.map((t) => t.id),
      timeframe: r.timeframe,
    };
  });
}

// The chart ends exactly at the replay's current candle: nothing beyond it is shown.
async function assertNoFuture(page, currentCandleTime) {
  const v = await replayView(page);
  assert.equal(v.offset + v.length - 1, v.currentIndex, `the chart ends at the cursor (${JSON.stringify(v)})`);
  if (currentCandleTime !== undefined) assert.equal(v.lastTime, currentCandleTime);
}

async function tableRows(page) {
  return page.$$eval('#trade-table tbody tr', (rows) => rows.filter((r) => !r.querySelector('.empty')).map((r) => r.dataset.id));
}

describe('backtest replay', { skip: SKIP }, () => {
  let ctx;
  let stack;
  let browser;
  let page;
  let rec;
  before(async () => {
    ctx = await openStackPage();
    ({ stack, browser, page, rec } = ctx);
  });
  after(async () => {
    if (browser) assert.deepEqual(browser.external, [], 'the page reached only the local server');
    if (ctx) await ctx.close();
  });

  let trade;
  let startBalance;

  // Each case sets up what it needs when an earlier one did not leave it: a replay, an open
  // trade, a closed one.
  async function startBacktest() {
    await fillStartDialog(page, { timeframe: 'H1', days: 40, balance: 5000 });
    assert.equal(await page.inputValue('#bt-instrument'), 'BTC/USDT');
    await shot(page, 'replay-01-dialog');
    const since = rec.mark();
    await page.click('#bt-start');
    await page.waitForSelector('#dlg-progress', { state: 'visible' });
    const progress = await rec.waitFor('backtest_progress', () => true, { since, timeout: 60000 });
    const loaded = await rec.waitFor('backtest_loaded', () => true, { since, timeout: 120000 });
    const batch = await rec.waitFor('replay_window', () => true, { since, timeout: 30000 });
    await page.waitForSelector('#dlg-progress', { state: 'hidden' });
    await until(page, (n) => window.brivantaDebug.dataList().length === n, batch.candles.length, { what: 'the first window' });
    startBalance = await page.evaluate(() => window.brivantaDebug.app.replay.initialBalance);
    return { progress, loaded, batch };
  }

  async function ensureReplay() {
    if (await page.evaluate(() => window.brivantaDebug.app.replay.active)) return;
    await startBacktest();
  }

  // An open buy with a stop-loss and a take-profit 0.4 % around the price, and a note.
  async function ensureOpenTrade() {
    await ensureReplay();
    if (trade && (await replayView(page)).open.includes(trade.id)) return;
    const since = rec.mark();
    await page.evaluate(() => {
      const { app, chart } = window.brivantaDebug;
      const close = chart.lastBar().close;
      app.replay.send({
        type: 'trade_open', direction: 'BUY', lot_size: 0.01, entry_price: null,
        stop_loss: Math.round(close * 0.996 * 100) / 100, take_profit: Math.round(close * 1.004 * 100) / 100,
      });
    });
    trade = (await rec.waitFor('trade_opened', () => true, { since })).trade;
    await page.evaluate((id) => window.brivantaDebug.app.replay.send({ type: 'trade_update_notes', trade_id: id, notes: 'rebote en soporte, objetivo 2R' }), trade.id);
    await rec.waitFor('notes_updated', (m) => m.trade_id === trade.id, { since });
  }

  // Plays until `trade` is hit; the hit message.
  async function playUntilHit() {
    await page.selectOption('#rp-speed', '20');
    await page.press('#rp-speed', 'Enter'); // back to the replay's keys
    const since = rec.mark();
    await page.click('#rp-play');
    const hit = await Promise.race([
      rec.waitFor('trade_sl_hit', (m) => m.trade.id === trade.id, { since, timeout: 60000 }),
      rec.waitFor('trade_tp_hit', (m) => m.trade.id === trade.id, { since, timeout: 60000 }),
    ]);
    await page.keyboard.press(' ');
    const paused = await rec.waitFor('replay_paused', () => true, { since });
    trade = hit.trade;
    await until(page, (i) => window.brivantaDebug.app.replay.currentIndex === i, paused.current_index, { what: 'the paused cursor' });
    return hit;
  }

  async function ensureClosedTrade() {
    await ensureReplay();
    if (trade && (await replayView(page)).closed.includes(trade.id)) return;
    await ensureOpenTrade();
    await playUntilHit();
  }

  test('a backtest loads with progress and shows the first window', async () => {
    const { progress, loaded, batch } = await startBacktest();
    assert.ok(progress.percent >= 0 && progress.percent <= 99);
    assert.equal(loaded.instrument, 'BTCUSDT');
    assert.equal(loaded.timeframe, 'H1');
    assert.equal(await page.isVisible('#replay-bar'), true);
    assert.equal(await page.isVisible('#mode-badge'), true);
    await assertNoFuture(page, batch.candles.at(-1).time);
    const v = await replayView(page);
    assert.equal(v.currentIndex, batch.current_index);
    assert.equal(v.offset, batch.global_offset);
    assert.equal(v.balance, 5000);
    assert.equal(startBalance, 5000);
    const st = await chartState(page);
    assert.equal(st.candles.at(-1).close, batch.candles.at(-1).close);
    assert.match(await page.textContent('#rp-balance'), /^5\.?000,00$/);
    await shot(page, 'replay-02-loaded');
  });

  test('a step reveals exactly one more candle', async () => {
    await ensureReplay();
    const before = await replayView(page);
    const since = rec.mark();
    await page.keyboard.press('ArrowRight');
    const c = await rec.waitFor('replay_candle', () => true, { since });
    assert.equal(c.current_index, before.currentIndex + 1);
    await until(page, (n) => window.brivantaDebug.dataList().length === n, before.length + 1, { what: 'the new candle' });
    await assertNoFuture(page, c.candle.time);
    const { session_id: sid, ...sent } = rec.sentOfType('replay_step').at(-1);
    assert.deepEqual(sent, { type: 'replay_step', direction: 'forward', bars: 1 });
    assert.equal(sid, c.session_id, 'the command names the replay it is for');
  });

  test('a step of several candles shows the indicator values of each of them', async () => {
    await ensureReplay();
    const before = await replayView(page);
    await page.fill('#rp-bars', '3');
    const since = rec.mark();
    await page.locator('#rp-bars').blur();
    await page.keyboard.press('ArrowRight');
    const filled = await rec.waitFor('backtest_historical_prepend', () => true, { since });
    const steps = rec.received.slice(since).filter((m) => m.type === 'replay_candle');
    assert.equal(steps.length, 3);
    assert.deepEqual(filled.candles.map((c) => c.time), steps.map((m) => m.candle.time), 'the revealed candles, nothing later');
    await until(page, (n) => window.brivantaDebug.dataList().length === n, before.length + 3, { what: 'three new candles' });
    await page.waitForTimeout(300);
    const st = await chartState(page);
    const n = st.candles.length;
    for (let k = 0; k < 3; k++) {
      const t = st.candles[n - 3 + k].time;
      assert.equal(st.rsi[n - 3 + k], filled.indicators.rsi.find((p) => p.time === t)?.value ?? null, `RSI of candle ${k + 1} of the step`);
      assert.equal(st.k[n - 3 + k], filled.indicators.stoch_k.find((p) => p.time === t)?.value ?? null);
    }
    await assertNoFuture(page, steps.at(-1).candle.time);
    await page.fill('#rp-bars', '1');
    await page.press('#rp-bars', 'Enter'); // hands the keys back to the replay
  });

  test('clicking an earlier candle in seek mode steps the replay back to it', async () => {
    await ensureReplay();
    const before = await replayView(page);
    await page.keyboard.press('g');
    assert.equal(await page.evaluate(() => window.brivantaDebug.app.replay.seekMode), true);
    const box = await page.locator('#chart').boundingBox();
    const since = rec.mark();
    const sentBefore = rec.sentOfType('replay_step').length;
    await page.mouse.click(box.x + box.width * 0.6, box.y + 200);
    const rw = await rec.waitFor('replay_rewind', () => true, { since });
    // A backward step, so that whatever happened after the chosen candle is undone too.
    const steps = rec.sentOfType('replay_step').slice(sentBefore);
    assert.equal(steps.length, 1);
    assert.equal(steps[0].direction, 'backward');
    assert.ok(steps[0].bars >= 1 && steps[0].bars < before.length, 'a candle before the current one');
    assert.equal(rw.current_index, before.currentIndex - steps[0].bars);
    // The window of candles up to the chosen one comes; the chart pages back for the rest.
    assert.equal(rw.candles.length, rw.current_index + 1 - rw.global_offset);
    const kept = Math.min(rw.candles.length, 501);
    await until(page, (w) => window.brivantaDebug.dataList().length === w.n && window.brivantaDebug.dataList().at(-1).timestamp === w.t * 1000,
      { n: kept, t: rw.candles.at(-1).time }, { what: 'the chart up to the chosen candle' });
    const v = await replayView(page);
    assert.equal(v.offset, rw.global_offset + rw.candles.length - kept);
    assert.equal(v.lastTime, rw.candles.at(-1).time);
    await assertNoFuture(page, rw.candles.at(-1).time);
    assert.equal(await page.evaluate(() => window.brivantaDebug.app.replay.seekMode), false);
  });

  test('a trade with stop-loss and take-profit is opened from the ticket', async () => {
    await ensureReplay();
    const close = await page.evaluate(() => window.brivantaDebug.chart.lastBar().close);
    // Levels placed on the chart can be dragged; the ticket follows.
    await page.click('#tk-levels');
    const placed = Number(await page.inputValue('#tk-sl'));
    assert.ok(placed > 0 && placed < close, `a default stop-loss below the price (${placed} < ${close})`);
    // The default levels lie inside the price range the pane shows.
    const shown = await page.evaluate(() => {
      const c = window.brivantaDebug.chart;
      const r = c.chart.getSize('candle_pane', 'main');
      return [c.chart.convertFromPixel([{ y: r.height }], { paneId: 'candle_pane' })[0].value,
        c.chart.convertFromPixel([{ y: 0 }], { paneId: 'candle_pane' })[0].value];
    });
    const tpPlaced = Number(await page.inputValue('#tk-tp'));
    for (const v of [placed, tpPlaced]) assert.ok(v > shown[0] && v < shown[1], `level ${v} inside the pane's range ${shown}`);
    await dragTicketLine(page, 'sl', 20);
    await until(page, (p) => Number(document.getElementById('tk-sl').value) !== p, placed, { what: 'the dragged stop-loss in the ticket' });
    await shot(page, 'replay-03-ticket-levels');
    const sl = Math.round(close * 0.996 * 100) / 100;
    const tp = Math.round(close * 1.004 * 100) / 100;
    await page.fill('#tk-sl', String(sl));
    await page.fill('#tk-tp', String(tp));
    await page.fill('#tk-risk', '1');
    await page.dispatchEvent('#tk-risk', 'input');
    const suggested = Number((await page.textContent('#tk-suggest')).replace(',', '.'));
    const expect = Math.floor(((startBalance * 0.01) / (close - sl)) / 0.0001 + 1e-9) * 0.0001;
    assert.ok(Math.abs(suggested - expect) < 1e-6, `lot size ${suggested} from risk (expected ${expect})`);
    // The size is the trader's until sizing by risk is turned on; then the size it sets is marked.
    assert.equal(await page.inputValue('#tk-lots'), '0.10', 'a stop-loss does not replace the lots');
    assert.equal(await page.evaluate(() => document.getElementById('tk-lots').classList.contains('sized')), false);
    await page.check('#tk-size-risk');
    assert.equal(Number(await page.inputValue('#tk-lots')), suggested);
    assert.equal(await page.evaluate(() => document.getElementById('tk-lots').classList.contains('sized')), true, 'the size set by risk is marked');
    await page.fill('#tk-notes', 'rebote en soporte');
    const since = rec.mark();
    await page.click('#tk-submit');
    const opened = await rec.waitFor('trade_opened', () => true, { since });
    trade = opened.trade;
    const sent = rec.sentOfType('trade_open').at(-1);
    assert.deepEqual(
      { direction: sent.direction, stop_loss: sent.stop_loss, take_profit: sent.take_profit, entry_price: sent.entry_price },
      { direction: 'BUY', stop_loss: sl, take_profit: tp, entry_price: null },
    );
    assert.equal(sent.lot_size, suggested);
    assert.equal(trade.status, 'open');
    await rec.waitFor('notes_updated', (m) => m.trade_id === trade.id, { since });
    await until(page, (id) => [...document.querySelectorAll('#trade-table tbody tr')].some((r) => r.dataset.id === id), trade.id, { what: 'the open trade row' });
    const overlays = await page.evaluate(() => window.brivantaDebug.chart.chart.getOverlays({ groupId: 'trades' }).map((o) => o.name));
    assert.equal(overlays.filter((n) => n === 'bvLevel').length, 3, 'entry, stop-loss and take-profit lines');
    assert.ok(overlays.includes('bvMarker'));
    // A note edited in the table goes to the server and stays when the tab is shown again.
    const sentNotes = rec.sentOfType('trade_update_notes').length;
    const field = page.locator(`#trade-table .notes-input[data-id="${trade.id}"]`);
    await field.fill('rebote en soporte, objetivo 2R');
    await field.press('Enter');
    await until(page, () => window.brivantaDebug.app.replay.lists.open[0]?.notes === 'rebote en soporte, objetivo 2R', undefined, { what: 'the local note' });
    const edits = rec.sentOfType('trade_update_notes').slice(sentNotes);
    assert.deepEqual(edits.map((m) => [m.trade_id, m.notes]), [[trade.id, 'rebote en soporte, objetivo 2R']]);
    await page.click('#trade-tabs [data-tab="closed"]');
    await page.click('#trade-tabs [data-tab="open"]');
    assert.equal(await field.inputValue(), 'rebote en soporte, objetivo 2R');
    await shot(page, 'replay-03-trade-open');
  });

  test('playing until the trade is hit updates statistics and the balance curve', async () => {
    await ensureOpenTrade();
    const v0 = await replayView(page);
    const hit = await playUntilHit();
    assert.deepEqual(rec.lastSent('replay_play'), { type: 'replay_play', speed: 20 });
    assert.ok(['SL', 'TP'].includes(trade.result));
    await page.waitForSelector('.toast >> text=alcanzado');
    await page.waitForTimeout(300);
    await assertNoFuture(page);
    const v = await replayView(page);
    assert.deepEqual(v.closed, [...v0.closed, trade.id]);
    assert.equal(v.balance, hit.balance);
    assert.equal(await page.textContent('#stats [data-k="total_trades"] b'), String(v.closed.length));
    const pnlText = await page.textContent('#stats [data-k="total_pnl_usd"] b');
    assert.ok(pnlText.includes(Math.abs(hit.stats.total_pnl_usd).toFixed(2).replace('.', ',')), `result ${pnlText} vs ${hit.stats.total_pnl_usd}`);
    const curve = await page.evaluate(() => window.brivantaDebug.app.replay.statsView.curve);
    assert.deepEqual(curve.slice(-2), [v0.balance, v0.balance + trade.pnl_usd]);
    assert.equal(curve[0], startBalance);
    const painted = await page.evaluate(() => {
      const c = document.getElementById('equity');
      const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < px.length; i += 4) if (px[i] > 0) n++;
      return n;
    });
    assert.ok(painted > 200, 'the balance curve is drawn');
    await page.click('#trade-tabs [data-tab="closed"]');
    assert.deepEqual(await tableRows(page), [...v.closed].reverse());
    await shot(page, 'replay-04-hit');
  });

  test('rewinding before the exit reopens the trade', async () => {
    await ensureClosedTrade();
    const v0 = await replayView(page);
    const entryIdx = await page.evaluate((t) => window.brivantaDebug.dataList().findIndex((b) => b.timestamp === t * 1000), trade.entry_time);
    assert.ok(entryIdx >= 0, 'the entry candle is on the chart');
    const back = v0.currentIndex - (v0.offset + entryIdx);
    await page.fill('#rp-bars', String(back));
    const since = rec.mark();
    await page.click('#rp-back');
    const rw = await rec.waitFor('replay_rewind', () => true, { since });
    assert.equal(rw.current_index, v0.currentIndex - back);
    await until(page, (id) => window.brivantaDebug.app.replay.lists.open.some((t) => t.id === id), trade.id, { what: 'the reopened trade' });
    const v = await replayView(page);
    assert.equal(v.closed.includes(trade.id), false);
    assert.equal(v.balance, rw.balance);
    if (!v.closed.length) assert.equal(v.balance, startBalance);
    await assertNoFuture(page, trade.entry_time);
    await page.click('#trade-tabs [data-tab="open"]');
    assert.deepEqual(await tableRows(page), v.open);
    await page.fill('#rp-bars', '1');
    await shot(page, 'replay-05-rewound');
  });

  let savedName;
  test('the session is saved, and after a reload it is listed and loaded again', async () => {
    await ensureReplay();
    const box = await page.locator('#chart').boundingBox();
    await page.click('.dt-btn[data-tool="horizontalStraightLine"]');
    await page.mouse.click(box.x + box.width * 0.5, box.y + 150);
    await until(page, () => window.brivantaDebug.chart.serializeDrawings().length === 1, undefined, { what: 'a backtest drawing' });
    const drawings = await page.evaluate(() => window.brivantaDebug.chart.serializeDrawings());
    const since = rec.mark();
    await page.click('#rp-save');
    const saved = await rec.waitFor('backtest_saved', () => true, { since });
    savedName = saved.filename;
    assert.match(savedName, /^BTCUSDT_H1_\d{8}\.json$/);
    assert.deepEqual(rec.sentOfType('backtest_save').at(-1).drawings, drawings);
    const bt = rec.sentOfType('save_drawings').filter((m) => m.is_backtest);
    assert.ok(bt.length > 0 && bt.at(-1).instrument === 'BTCUSDT', 'backtest drawings are saved apart');
    const before = await replayView(page);

    rec = recordSocket(page);
    await page.reload();
    // the server still holds the replay: the page takes it up again, paused
    await rec.waitFor('replay_rewind', () => true, { timeout: 20000 });
    await until(page, () => window.brivantaDebug.app.replay.active && document.getElementById('chart-loading').hidden, undefined, { what: 'the resumed replay' });
    await page.click('#btn-sessions');
    const list = await rec.waitFor('sessions_list', (m) => m.sessions.some((s) => s.filename === savedName));
    const entry = list.sessions.find((s) => s.filename === savedName);
    assert.equal(entry.instrument, 'BTCUSDT');
    assert.equal(entry.timeframe, 'H1');
    await page.waitForSelector(`#ss-list .ss-row[data-file="${savedName}"]`);
    await shot(page, 'replay-06-sessions');
    const since2 = rec.mark();
    await page.click(`#ss-list button[data-act="load"][data-file="${savedName}"]`);
    await page.click('#cf-yes');
    const ls = await rec.waitFor('backtest_loaded_session', () => true, { since: since2, timeout: 30000 });
    assert.equal(ls.current_index, before.currentIndex);
    await until(page, (t) => window.brivantaDebug.chart.lastBar()?.timestamp === t * 1000, ls.candles[ls.current_index].time, { what: 'the loaded session on the chart' });
    await assertNoFuture(page, ls.candles[ls.current_index].time);
    const v = await replayView(page);
    assert.deepEqual(v.open, before.open);
    assert.equal(v.timeframe, 'H1');
    assert.equal(v.balance, before.balance);
    assert.ok(v.length <= 501, 'only a window of the revealed candles is drawn');
    assert.ok(ls.candles.length < ls.total, 'the loaded session holds candles not revealed yet');
    assert.equal(await page.evaluate(() => window.brivantaDebug.app.replay.total), ls.total, 'the replay can go on');
    assert.deepEqual(await page.evaluate(() => window.brivantaDebug.chart.serializeDrawings()), drawings);
    await shot(page, 'replay-07-session-loaded');
  });

  test('closed trades export as CSV through a download in a plain browser', async () => {
    await ensureOpenTrade();
    let since = rec.mark();
    await page.click('#trade-tabs [data-tab="open"]');
    await page.click(`#trade-table button[data-act="close"][data-id="${trade.id}"]`);
    const closed = await rec.waitFor('trade_closed', () => true, { since });
    assert.equal(closed.trade.result, 'MANUAL');
    since = rec.mark();
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#rp-export')]);
    const ready = await rec.waitFor('backtest_csv_ready', () => true, { since });
    assert.equal(download.suggestedFilename(), 'backtest_results.csv');
    const bytes = readFileSync(await download.path());
    assert.equal(bytes.toString('utf8'), ready.content, 'the file holds the text the server sent');
    const rows = ready.content.split('\r\n');
    // The time columns name the page's zone (the computer's own here).
    const zone = await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
    assert.equal(rows[0], `#,Direction,EntryTime (${zone}),EntryPrice,ExitTime (${zone}),ExitPrice,Lots,StopLoss,TakeProfit,PnL_pips,PnL_usd,Result,Notes,Instrument,Balance,R,Costs,Tags`);
    assert.equal(rows.at(-1), '', 'every row ends with CRLF');
    const closedCount = (await replayView(page)).closed.length;
    assert.equal(rows.length, closedCount + 2);
    // The journal columns follow the notes: instrument, balance after the trade, R, costs, tags.
    assert.match(rows.at(-2), new RegExp(`^${closedCount},BUY,.*,MANUAL,"rebote en soporte, objetivo 2R",BTCUSDT,\\d+\\.\\d+,[-\\d.]*,0\\.0,$`));

    // In the desktop window the same text goes to the native save dialog.
    await page.evaluate(() => {
      window.savedCsv = [];
      window.brivanta = { save_csv_dialog: (content) => { window.savedCsv.push(content); return Promise.resolve(true); } };
    });
    await page.click('#rp-export');
    await until(page, () => window.savedCsv.length === 1, undefined, { what: 'the save dialog call' });
    assert.equal(await page.evaluate(() => window.savedCsv[0]), ready.content);
    await page.evaluate(() => { delete window.brivanta; });
  });

  test('a timeframe change keeps the trades', async () => {
    await ensureReplay();
    const v0 = await replayView(page);
    const since = rec.mark();
    await page.click('.tf-btn[data-tf="M15"]');
    const batch = await rec.waitFor('backtest_timeframe_changed', (m) => m.timeframe === 'M15', { since, timeout: 120000 });
    await page.waitForSelector('#dlg-progress', { state: 'hidden' });
    await until(page, (n) => window.brivantaDebug.dataList().length === n, batch.candles.length, { what: 'the M15 window' });
    await assertNoFuture(page, batch.candles.at(-1).time);
    const v = await replayView(page);
    assert.equal(v.timeframe, 'M15');
    assert.deepEqual(v.closed, v0.closed);
    await page.click('#trade-tabs [data-tab="closed"]');
    assert.deepEqual(await tableRows(page), [...v0.closed].reverse());
    assert.equal(await page.getAttribute('.tf-btn.active', 'data-tf'), 'M15');
    await shot(page, 'replay-08-m15');
  });

  test('stopping returns to the live chart', async () => {
    await ensureReplay();
    const since = rec.mark();
    await page.click('#rp-stop');
    await page.click('#cf-yes');
    await rec.waitFor('backtest_stopped', () => true, { since });
    const hist = await rec.waitFor('history', () => true, { since, timeout: 20000 });
    assert.equal(hist.instrument, 'BTCUSDT');
    await until(page, () => document.getElementById('replay-bar').hidden && document.getElementById('chart-loading').hidden, undefined, { what: 'the live chart' });
    assert.equal(await page.evaluate(() => window.brivantaDebug.app.mode), 'live');
    // the live drawings are the live ones again, not the backtest's
    assert.deepEqual(await page.evaluate(() => window.brivantaDebug.chart.serializeDrawings()), []);
    await shot(page, 'replay-09-live-again');
  });

  test('cancelling a load stops it and keeps the live chart', async () => {
    // Every page of klines is slowed down, so the load is still under way when the
    // trader cancels it.
    await stack.sim.control('/fault', { route: 'binance_klines', times: -1, delay_ms: 300 });
    try {
      await page.click('#btn-backtest');
      await page.waitForSelector('#dlg-backtest', { state: 'visible' });
      await page.selectOption('#bt-tf', 'M1');
      await page.fill('#bt-date', daysAgo(60));
      const since = rec.mark();
      await page.click('#bt-start');
      await rec.waitFor('backtest_progress', () => true, { since, timeout: 20000 });
      await page.click('#pg-cancel');
      assert.deepEqual(rec.sentOfType('backtest_cancel_load').at(-1), { type: 'backtest_cancel_load' });
      await rec.waitFor('backtest_cancelled', () => true, { since });
      await page.waitForSelector('#dlg-progress', { state: 'hidden' });
      await stack.srv.waitForLine(/Carga de backtest cancelada por el usuario\./, 10000);
      await page.waitForTimeout(1000);
      assert.equal(rec.received.slice(since).some((m) => m.type === 'backtest_loaded' || m.type === 'replay_window'), false,
        'a cancelled load shows nothing');
      assert.equal(await page.evaluate(() => window.brivantaDebug.app.mode), 'live');
      assert.equal(await page.isVisible('#replay-bar'), false);
    } finally {
      await stack.sim.control('/fault', { route: 'binance_klines', clear: true });
    }
  });

  test('a load whose provider fails closes the progress and says why', async () => {
    // Slowed down so that the progress is seen before the failure comes.
    await stack.sim.control('/fault', { route: 'binance_klines', times: -1, status: 500, delay_ms: 500 });
    try {
      await page.click('#btn-backtest');
      await page.waitForSelector('#dlg-backtest', { state: 'visible' });
      // A timeframe no earlier case loaded: a range in the local store loads without the provider.
      await page.selectOption('#bt-tf', 'H4');
      await page.fill('#bt-date', daysAgo(20));
      const since = rec.mark();
      await page.click('#bt-start');
      await page.waitForSelector('#dlg-progress', { state: 'visible' });
      const err = await rec.waitFor('error', () => true, { since, timeout: 30000 });
      assert.match(err.message, /^Error cargando backtest: Proveedor no disponible: Binance no entregó el historial de BTCUSDT \(/);
      await page.waitForSelector('#dlg-progress', { state: 'hidden' });
      await until(page, (text) => document.getElementById('toasts').textContent.includes(text), err.message, { what: 'the error toast' });
      assert.equal(await page.evaluate(() => window.brivantaDebug.app.mode), 'live');
    } finally {
      await stack.sim.control('/fault', { route: 'binance_klines', clear: true });
    }
  });

  test('a saved session is deleted from the list', async () => {
    if (!savedName) {
      // The save case did not get that far: a session file of its own.
      savedName = 'BTCUSDT_H1_20240105.json';
      mkdirSync(join(stack.srv.dir, 'backtests'), { recursive: true });
      writeFileSync(join(stack.srv.dir, 'backtests', savedName), JSON.stringify({
        instrument: 'BTCUSDT', granularity: 'H1', from_date: '2024-01-05', balance: 5000, closed_trades: [], created_at: '2024-01-05T00:00:00+00:00',
      }));
    }
    await page.click('#btn-sessions');
    await page.waitForSelector(`#ss-list .ss-row[data-file="${savedName}"]`);
    const since = rec.mark();
    await page.click(`#ss-list button[data-act="delete"][data-file="${savedName}"]`);
    await page.click('#cf-yes');
    await rec.waitFor('sessions_list', (m) => !m.sessions.some((s) => s.filename === savedName), { since });
    assert.deepEqual(rec.sentOfType('backtest_delete_session').at(-1), { type: 'backtest_delete_session', filename: savedName });
    await page.waitForSelector(`#ss-list .ss-row[data-file="${savedName}"]`, { state: 'detached' });
    assert.equal(existsSync(join(stack.srv.dir, 'backtests', savedName)), false, 'the file is gone');
    await page.click('#ss-close');
  });
});

// The review of a replay's results through brivanta-server against market-sim: the
// backtest_review message, chart pictures kept with trades, and the HTML report written
// to exports/ (self-contained, never over another file).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { SIM_CONFIG, simForFile } from './lib/sim.mjs';
import { startServer } from './lib/server.mjs';
import { startBacktest, untilSync } from './lib/replay.mjs';

const sim = simForFile({ tickMs: 0, now: '2026-12-01T12:30:00Z' });

// The smallest JPEG data URL the server takes (its base64 text is only checked, not decoded).
const JPEG = `data:image/jpeg;base64,${Buffer.from('\xff\xd8\xff\xe0 a tiny picture \xff\xd9', 'latin1').toString('base64')}`;

// Opens a trade, steps `bars` candles and closes it; returns the closed trade.
async function roundTrip(ws, open, bars) {
  ws.send({ type: 'trade_open', lot_size: 0.1, ...open });
  const opened = (await ws.nextOfType('trade_opened')).trade;
  ws.send({ type: 'replay_step', bars });
  await untilSync(ws);
  ws.send({ type: 'trade_close', trade_id: opened.id });
  return (await ws.nextOfType('trade_closed')).trade;
}

test('backtest_review: excursions, equity, breakdowns in the zone asked, R histogram', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    const { batch, loaded } = await startBacktest(ws, { instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-20', balance: 1000 });
    const price = batch.candles.at(-1).close;
    const a = await roundTrip(ws, { direction: 'BUY', stop_loss: +(price - 0.05).toFixed(5) }, 4);
    const b = await roundTrip(ws, { direction: 'SELL' }, 2);

    ws.send({ type: 'backtest_review', time_zone: 'Asia/Tokyo' });
    const msg = await ws.nextOfType('backtest_review');
    assert.deepEqual(Object.keys(msg), ['type', 'session_id', 'review']);
    assert.equal(msg.session_id, loaded.session_id);
    const r = msg.review;
    assert.deepEqual(Object.keys(r), ['time_zone', 'trades', 'equity', 'max_drawdown_usd', 'max_drawdown_pct', 'breakdowns', 'r_histogram']);
    assert.equal(r.time_zone, 'Asia/Tokyo');
    assert.deepEqual(r.trades.map((t) => t.id), [a.id, b.id]);
    for (const [t, e] of [[a, r.trades[0]], [b, r.trades[1]]]) {
      // The exit is a point of the path: the excursions reach at least the result.
      assert.ok(e.mfe_pips >= Math.max(0, t.pnl_pips) - 0.1 && e.mae_pips >= Math.max(0, -t.pnl_pips) - 0.1, JSON.stringify([t, e]));
      assert.ok(e.holding_seconds > 0);
    }
    assert.equal(r.trades[0].risk_price, 0.05);
    assert.equal(r.trades[0].mae_r, Math.round(r.trades[0].mae_price / 0.05 * 100) / 100);
    assert.equal(r.trades[1].mae_r, null, 'no stop-loss: no R');
    assert.deepEqual(r.equity.map((p) => p.balance), [1000, +(1000 + a.pnl_usd).toFixed(2), +(1000 + a.pnl_usd + b.pnl_usd).toFixed(2)]);
    assert.deepEqual(r.breakdowns.map((x) => x.name), ['weekday', 'hour', 'session', 'direction', 'instrument', 'tag']);
    const hours = r.breakdowns[1].groups.filter((g) => g.trades);
    const tokyoHour = new Intl.DateTimeFormat('en-GB', { timeZone: 'Asia/Tokyo', hour: '2-digit', hourCycle: 'h23' })
      .format(new Date(a.entry_time * 1000));
    assert.ok(hours.some((g) => g.key === tokyoHour), `${tokyoHour} in ${JSON.stringify(hours)}`);
    assert.equal(r.r_histogram.without_r, 1);
    assert.equal(r.r_histogram.bins.reduce((n, x) => n + x.count, 0), 1);

    ws.send({ type: 'backtest_review', time_zone: 'Mars/Olympus_Mons' });
    assert.deepEqual(await ws.nextOfType('error'),
      { type: 'error', message: 'Zona horaria desconocida: Mars/Olympus_Mons', code: 'review_time_zone_unknown' });
  } finally {
    await srv.stop();
  }
});

test('the report: pictures kept with trades, a self-contained page in exports/, never over another file', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    const { batch, loaded } = await startBacktest(ws, {
      instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-20', balance: 1000, name: '../mi <prueba>' });
    const t = await roundTrip(ws, { direction: 'BUY', stop_loss: +(batch.candles.at(-1).close - 0.05).toFixed(5) }, 3);

    // Pictures: checked (moment, image data URL, size, the trade), then kept and given back.
    const refused = [
      [{ trade_id: t.id, moment: 'later', image: JPEG }, /Momento/],
      [{ trade_id: 'ffffffff', moment: 'entry', image: JPEG }, /no encontrada/],
      [{ trade_id: t.id, moment: 'entry', image: 'data:text/html;base64,PGI+' }, /JPEG o PNG/],
      [{ trade_id: t.id, moment: 'entry', image: 'https://example.com/x.jpg' }, /JPEG o PNG/],
      [{ trade_id: t.id, moment: 'entry', image: `data:image/jpeg;base64,${'A'.repeat(600 * 1024)}` }, /demasiado grande/],
    ];
    for (const [msg, text] of refused) {
      ws.send({ type: 'trade_snapshot', ...msg });
      const err = await ws.nextOfType('error');
      assert.equal(err.code, 'snapshot_refused');
      assert.match(err.message, text);
    }
    ws.send({ type: 'trade_snapshot', trade_id: t.id, moment: 'entry', image: JPEG });
    ws.send({ type: 'trade_snapshot_get', trade_id: t.id });
    assert.deepEqual(await ws.nextOfType('trade_snapshot_data'), { type: 'trade_snapshot_data', trade_id: t.id, entry: JPEG, exit: null });

    const files = [];
    for (let i = 0; i < 2; i++) {
      ws.send({ type: 'backtest_export_report', time_zone: 'Europe/Madrid' });
      const ready = await ws.nextOfType('backtest_report_ready');
      assert.deepEqual(Object.keys(ready), ['type', 'filename', 'path']);
      assert.equal(dirname(ready.path), join(srv.dir, 'exports'));
      files.push(ready.filename);
    }
    assert.match(files[0], /^_mi__prueba__[0-9a-f]{16}\.html$/);
    assert.equal(files[1], files[0].replace('.html', '_2.html'), 'a second report does not replace the first');
    assert.deepEqual(readdirSync(join(srv.dir, 'exports')).sort(), [...files].sort());

    const html = readFileSync(join(srv.dir, 'exports', files[0]), 'utf8');
    assert.doesNotMatch(html, /https?:/, 'nothing is fetched from anywhere');
    assert.doesNotMatch(html, /<script|<link|@import|url\(/i);
    assert.match(html, /mi &lt;prueba&gt;/, 'the name escaped');
    assert.equal((html.match(/<svg/g) || []).length, 8, 'equity, six breakdowns, R histogram');
    assert.ok(html.includes(`src="${JPEG}"`), 'the picture embedded');
    assert.match(html, /<td>Compra<\/td>/, 'the trade list');

    // The pictures stay with the replay when it is saved and loaded again (a new session id).
    ws.send({ type: 'backtest_save' });
    const { filename } = await ws.nextOfType('backtest_saved');
    const load = async () => {
      ws.send({ type: 'backtest_load', filename });
      return ws.nextOfType('backtest_loaded_session', 20000);
    };
    assert.notEqual((await load()).session_id, loaded.session_id);
    ws.send({ type: 'trade_snapshot_get', trade_id: t.id });
    assert.equal((await ws.nextOfType('trade_snapshot_data')).entry, JPEG);

    // A file naming a folder that is no id: its pictures go under the replay's own id, which
    // the file names from then on.
    const file = join(srv.dir, 'backtests', filename);
    writeFileSync(file, readFileSync(file, 'utf8').replace(/"journal_id": "[0-9a-f]+"/, '"journal_id": "../../fuera"'));
    const reloaded = await load();
    ws.send({ type: 'trade_snapshot', trade_id: t.id, moment: 'exit', image: JPEG });
    ws.send({ type: 'trade_snapshot_get', trade_id: t.id });
    assert.deepEqual(await ws.nextOfType('trade_snapshot_data'), { type: 'trade_snapshot_data', trade_id: t.id, entry: null, exit: JPEG });
    assert.deepEqual(readdirSync(join(srv.dir, 'backtests', 'snapshots', reloaded.session_id)), [`${t.id}_exit.txt`]);
    assert.ok(!existsSync(join(srv.dir, 'fuera')));
    assert.match(readFileSync(file, 'utf8'), new RegExp(`"journal_id": "${reloaded.session_id}"`));
  } finally {
    await srv.stop();
  }
});

test('a blind backtest whose dates are hidden has no review and no report until it ends', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    await startBacktest(ws, { instrument: 'EUR_USD', timeframe: 'H1', balance: 10000, blind: true, end_date: '2026-10-31' });
    for (const type of ['backtest_review', 'backtest_export_report']) {
      ws.send({ type });
      assert.equal((await ws.nextOfType('error')).code, 'review_blind_hidden', type);
    }
    assert.deepEqual(readdirSync(join(srv.dir, 'exports')), []);
    ws.send({ type: 'backtest_reveal' });
    ws.send({ type: 'backtest_review' });
    assert.equal((await ws.nextOfType('backtest_review')).review.time_zone, 'UTC', 'without a zone: UTC');
  } finally {
    await srv.stop();
  }
});

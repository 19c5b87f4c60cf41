// Time zones on the server: the start of a backtest to the second, the CSV's times in a
// named zone, and forex days closing at 17:00 New York (asked of the provider, kept apart
// in the candle store, folded so in the replay's views).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SIM_CONFIG, simForFile } from './lib/sim.mjs';
import { startServer } from './lib/server.mjs';
import { startBacktest, untilSync } from './lib/replay.mjs';

const NOW = '2026-12-01T12:30:00Z';
const sim = simForFile({ tickMs: 0, now: NOW });

const iso = (sec) => new Date(sec * 1000).toISOString();

// "2026-11-20 01:00" in `zone`, as the CSV writes it.
function wallMinute(sec, zone) {
  const p = Object.fromEntries(new Intl.DateTimeFormat('en-US', {
    timeZone: zone, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit',
  }).formatToParts(new Date(sec * 1000)).map(({ type, value }) => [type, value]));
  return `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute}`;
}

test('a backtest starts at the moment given; the CSV writes its times in the zone it names', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    // Midnight of 2026-11-20 in Madrid is 23:00 UTC the day before.
    const start = Date.parse('2026-11-19T23:00:00Z') / 1000;
    const { loaded, batch } = await startBacktest(ws, {
      instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-20', balance: 1000, start_time: start });
    assert.equal(loaded.target_date, '2026-11-20');
    assert.equal(iso(batch.candles.at(-1).time), iso(start), 'the first candle shown opens at the moment given');

    ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 0.1 });
    const trade = (await ws.nextOfType('trade_opened')).trade;
    ws.send({ type: 'replay_step', bars: 3 });
    await untilSync(ws);
    ws.send({ type: 'trade_close', trade_id: trade.id });
    const closed = (await ws.nextOfType('trade_closed')).trade;

    const plain = '#,Direction,EntryTime,EntryPrice,ExitTime,ExitPrice,Lots,StopLoss,TakeProfit,PnL_pips,PnL_usd,Result,'
      + 'Notes,Instrument,Balance,R,Costs,Tags';
    for (const [zone, style] of [['Europe/Madrid', undefined], ['America/New_York', undefined], ['Asia/Tokyo', 'es'], ['UTC', undefined]]) {
      const msg = { type: 'backtest_export_csv', time_zone: zone };
      if (style) msg.style = style;
      ws.send(msg);
      const csv = (await ws.nextOfType('backtest_csv_ready')).content.replace(/^\uFEFF/, '');
      const [head, row] = csv.split('\r\n');
      const sep = style ? ';' : ',';
      assert.equal(head, plain.replaceAll(',', sep)
        .replace('EntryTime', `EntryTime (${zone})`).replace('ExitTime', `ExitTime (${zone})`), zone);
      const cells = row.split(sep);
      assert.equal(cells[2], wallMinute(closed.entry_time, zone), `${zone} entry`);
      assert.equal(cells[4], wallMinute(closed.exit_time, zone), `${zone} exit`);
    }
    assert.equal(wallMinute(closed.entry_time, 'Europe/Madrid').slice(0, 10), '2026-11-20');
    assert.notEqual(wallMinute(closed.entry_time, 'Europe/Madrid'), wallMinute(closed.entry_time, 'America/New_York'));

    // Without a zone the form is the one it always was; an unknown zone is refused by name.
    ws.send({ type: 'backtest_export_csv' });
    assert.equal((await ws.nextOfType('backtest_csv_ready')).content.split('\r\n')[0], plain);
    for (const bad of ['Mars/Olympus_Mons', '../../etc/passwd', 'Europe/Madrid/']) {
      ws.send({ type: 'backtest_export_csv', time_zone: bad });
      assert.deepEqual(await ws.nextOfType('error'),
        { type: 'error', message: `Zona horaria desconocida: ${bad}`, code: 'csv_time_zone_unknown' });
    }
  } finally {
    await srv.stop();
  }
});

// The provider's daily candle requests since the last call: their alignment members.
async function dailyRequests() {
  const log = await sim.requests('oanda_candles');
  await sim.control('/requests', undefined, { method: 'DELETE' });
  return log.requests.filter((r) => r.query.granularity === 'D')
    .map((r) => [r.query.alignmentTimezone, r.query.dailyAlignment, r.query.weeklyAlignment]);
}

test('forex days close at 17:00 New York when set: asked of the provider, stored apart, folded so', async () => {
  const srv = await startServer({ sim, config: { ...SIM_CONFIG, candle_store: true } });
  try {
    const ws = await srv.ws();
    await sim.control('/requests', undefined, { method: 'DELETE' });
    const dailyCandles = async () => {
      ws.send({ type: 'subscribe', instrument: 'EUR_USD', timeframe: 'D' });
      return (await ws.nextOfType('history', 15000)).candles;
    };
    const utcDays = await dailyCandles();
    assert.ok(utcDays.every((c) => c.time % 86400 === 0), 'midnight UTC by default');
    assert.deepEqual([...new Set((await dailyRequests()).map(String))], [',,'], 'no alignment asked');

    assert.equal((await srv.post('/api/config/save', { forex_ny_close: true })).json.status, 'success');
    const status = await (await fetch(`${srv.base}/api/config/status`)).json();
    assert.equal(status.forex_ny_close, true);
    const nyDays = await dailyCandles();
    const hours = nyDays.map((c) => new Date(c.time * 1000).getUTCHours());
    assert.ok(hours.every((h) => h === 21 || h === 22), `17:00 New York: ${[...new Set(hours)]}`);
    // Summer and winter time: 21:00 UTC in November before the change, 22:00 after it.
    assert.ok(hours.includes(21) && hours.includes(22));
    assert.deepEqual([...new Set((await dailyRequests()).map(String))], ['America/New_York,17,Sunday']);

    // A backtest of hours with a daily chart beside it: its days fold at the New York close.
    const { batch } = await startBacktest(ws, { instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-25', balance: 1000 });
    ws.send({ type: 'replay_htf', slot: 0, timeframe: 'D', session_id: batch.session_id });
    const htf = await ws.nextOfType('replay_htf');
    const sideHours = htf.candles.map((c) => new Date(c.time * 1000).getUTCHours());
    assert.ok(sideHours.length > 300 && sideHours.every((h) => h === 21 || h === 22), 'folded at 17:00 New York');
    assert.ok(sideHours.includes(21) && sideHours.at(-1) === 22, 'summer and winter time');
    ws.send({ type: 'backtest_stop' });

    // Back to midnight UTC: what was stored in the other alignment is not mixed in.
    assert.equal((await srv.post('/api/config/save', { forex_ny_close: false })).json.status, 'success');
    assert.equal((await (await fetch(`${srv.base}/api/config/status`)).json()).forex_ny_close, undefined);
    const again = await dailyCandles();
    assert.ok(again.every((c) => c.time % 86400 === 0));
    assert.deepEqual(again.map((c) => c.time), utcDays.map((c) => c.time).filter((t) => t >= again[0].time));
  } finally {
    await srv.stop();
  }
});

test('market-sim gives days and weeks from 17:00 New York when asked, folded from its hours', async () => {
  const get = async (q) => {
    const res = await fetch(`${sim.oandaRest}/instruments/EUR_USD/candles?${new URLSearchParams(q)}`,
      { headers: { authorization: 'Bearer k' } });
    return { status: res.status, body: await res.json() };
  };
  const ny = { alignmentTimezone: 'America/New_York', dailyAlignment: '17' };
  // Around the end of summer time in New York (Sunday 2026-11-01, 06:00 UTC).
  const days = (await get({ granularity: 'D', from: '2026-10-29T00:00:00Z', count: '6', ...ny })).body.candles;
  assert.deepEqual(days.map((c) => c.time.slice(0, 19)), [
    '2026-10-28T21:00:00', '2026-10-29T21:00:00', '2026-10-30T21:00:00', '2026-10-31T21:00:00',   // EDT
    '2026-11-01T22:00:00', '2026-11-02T22:00:00']);                                             // EST: a 25-hour day before
  const hours = (await get({ granularity: 'H1', from: '2026-10-31T21:00:00Z', count: '25' })).body.candles;
  assert.equal(hours.at(-1).time.slice(0, 19), '2026-11-01T21:00:00');
  const long = days[3];
  assert.equal(long.mid.o, hours[0].mid.o);
  assert.equal(long.mid.c, hours.at(-1).mid.c);
  assert.equal(Number(long.mid.h), Math.max(...hours.map((h) => Number(h.mid.h))));
  assert.equal(Number(long.mid.l), Math.min(...hours.map((h) => Number(h.mid.l))));
  assert.equal(long.volume, hours.reduce((s, h) => s + h.volume, 0));

  const weeks = (await get({ granularity: 'W', from: '2026-10-20T00:00:00Z', count: '3', weeklyAlignment: 'Sunday', ...ny })).body.candles;
  assert.deepEqual(weeks.map((c) => c.time.slice(0, 19)), ['2026-10-18T21:00:00', '2026-10-25T21:00:00', '2026-11-01T22:00:00']);
  // Plain requests keep midnight UTC; alignments it cannot give are refused.
  const plain = (await get({ granularity: 'D', from: '2026-10-29T00:00:00Z', count: '2' })).body.candles;
  assert.deepEqual(plain.map((c) => c.time.slice(11, 19)), ['00:00:00', '00:00:00']);
  for (const q of [{ dailyAlignment: '5' }, { alignmentTimezone: 'Europe/Paris', dailyAlignment: '17' },
    { ...ny, weeklyAlignment: 'Friday' }, { alignmentTimezone: 'America/New_York' }]) {
    assert.equal((await get({ granularity: 'D', count: '2', ...q })).status, 400, JSON.stringify(q));
  }
});

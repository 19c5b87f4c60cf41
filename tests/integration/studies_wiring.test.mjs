// Studies on the charts through brivanta-server against market-sim: a live chart's set
// brings studies_data after its history and the forming candle's values with every tick;
// a replay's set brings replay_studies after every window, step, seek, rewind and
// timeframe change, never a value for a candle after the clock, and is kept in its session
// file; bad sets are refused naming the member. Expected values come from study_calc.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { SIM_CONFIG, simForFile } from './lib/sim.mjs';
import { startServer } from './lib/server.mjs';
import { startBacktest } from './lib/replay.mjs';

const STUDY_CALC = process.env.STUDY_CALC;
const sim = simForFile({ tickMs: 100, now: '2026-12-01T12:00:00Z' });

const SETUPS = [
  { id: 'sma', kind: 'sma' },
  { id: 'ema-9', kind: 'ema', params: { period: 9, source: 'hl2' }, colour: '#ff9800' },
  { id: 'bb', kind: 'bollinger' },
  { id: 'macd', kind: 'macd' },
  { id: 'atr', kind: 'atr' },
  { id: 'adx', kind: 'adx' },
  { id: 'vwap', kind: 'vwap' },
  { id: 'ichimoku', kind: 'ichimoku' },
  { id: 'sar', kind: 'psar' },
  { id: 'vol', kind: 'volume_ma' },
  { id: 'pivots', kind: 'pivots' },
  { id: 'wma', kind: 'wma', params: { period: 5 } },
];

function studyCalc(candles) {
  const out = execFileSync(STUDY_CALC, [], { input: JSON.stringify({ candles, studies: SETUPS }), maxBuffer: 1 << 28 });
  return JSON.parse(out).studies;
}

// The rows of `m` ({times, studies}) for the times it carries equal the computation
// over `candles` (each row the candle of that time, the computation over the candles up to
// it being the same for every row since no study looks ahead).
function assertRowsEqual(m, candles, where) {
  const expected = studyCalc(candles);
  const index = new Map(candles.map((c, i) => [c.time, i]));
  assert.equal(m.studies.length, SETUPS.length, where);
  m.studies.forEach((st, s) => {
    assert.equal(st.id, SETUPS[s].id, where);
    st.lines.forEach((line, k) => {
      m.times.forEach((t, j) => {
        const i = index.get(t);
        assert.ok(i !== undefined, `${where}: ${st.id} has a value for ${t}, a candle not shown`);
        assert.equal(line.values[j], expected[s].lines[k].values[i], `${where}: ${st.id}.${line.name} at ${t}`);
      });
    });
  });
}

test('the study_calc tool is built', () => assert.ok(STUDY_CALC, 'STUDY_CALC names the study_calc tool'));

test('live: studies_data follows the history, ticks carry the forming values; bad sets are refused', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    // Refused with the member named, the set unchanged.
    ws.send({ type: 'set_studies', instrument: 'EUR_USD', timeframe: 'M5', studies: [{ kind: 'sma', params: { period: 0 } }] });
    const refused = await ws.nextOfType('error');
    assert.equal(refused.code, 'studies_invalid');
    assert.match(refused.message, /set_studies.*studies\[0\].*params\.period/);
    ws.send({ type: 'set_studies', instrument: 'EUR_USD', timeframe: 'M5', studies: [{ kind: 'ema' }, { kind: 'ema' }] });
    assert.match((await ws.nextOfType('error')).message, /studies\[1\]\.id/);

    // Set before the subscription: the history comes with its values right after it.
    ws.send({ type: 'set_studies', instrument: 'EUR_USD', timeframe: 'M5', studies: SETUPS });
    ws.send({ type: 'subscribe', instrument: 'EUR_USD', timeframe: 'M5' });
    const history = await ws.nextOfType('history', 15000);
    const data = await ws.next();
    assert.equal(data.type, 'studies_data');
    assert.deepEqual(Object.keys(data), ['type', 'instrument', 'timeframe', 'times', 'studies']);
    assert.equal(data.instrument, 'EUR_USD');
    assert.equal(data.timeframe, 'M5');
    const candles = history.candles.map(({ time, open, high, low, close, volume }) => ({ time, open, high, low, close, volume }));
    assert.deepEqual(data.times, candles.map((c) => c.time));
    assertRowsEqual(data, candles, 'history');

    // Every tick: candle_update with its members as before and the studies last, the
    // forming candle's values as a computation over the whole buffer gives them.
    for (let n = 0; n < 6; ++n) {
      const u = await ws.nextOfType('candle_update', 5000);
      assert.deepEqual(Object.keys(u), ['type', 'instrument', 'candle', 'indicators_update', 'tick', 'studies']);
      const c = u.candle;
      if (c.time === candles.at(-1).time) candles[candles.length - 1] = c;
      else candles.push(c);
      assert.deepEqual(u.studies.times, [c.time]);
      assertRowsEqual(u.studies, candles, `tick ${n}`);
    }

    // A new set is answered at once over the buffer; an empty one stops the tick values.
    ws.send({ type: 'set_studies', instrument: 'EUR_USD', timeframe: 'M5', studies: [] });
    const none = await ws.nextOfType('studies_data');
    assert.deepEqual(none.studies, []);
    const plain = await ws.nextOfType('candle_update', 5000);
    assert.deepEqual(Object.keys(plain), ['type', 'instrument', 'candle', 'indicators_update', 'tick']);
  } finally {
    await srv.stop();
  }
});

// What a replay command sends up to its replay_studies: `main`, the last message of
// `type`, `all` of them, and `studies`.
async function answer(ws, msg, type) {
  ws.send(msg);
  const all = [];
  for (;;) {
    const m = await ws.next(60000);
    if (m.type === 'candle_update' || m.type === 'backtest_progress') continue;
    if (m.type === 'replay_studies') {
      const main = all.filter((x) => x.type === type).at(-1);
      assert.ok(main, `${type} came before the studies: ${all.map((x) => x.type)}`);
      return { main, all, studies: m };
    }
    all.push(m);
  }
}

// A replay_studies message ends at the clock: its last time is the current candle's, none later.
function assertAtClock(studies, current, where) {
  assert.ok(studies.times.length > 0, where);
  assert.equal(studies.times.at(-1), current.time, `${where}: the last value is the current candle's`);
  assert.ok(studies.times.every((t) => t <= current.time), `${where}: a value after the clock`);
}

test('replay: values for the candles shown, up to the clock, after every move; kept with the session', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    const { batch } = await startBacktest(ws, { instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-02', balance: 10000 });
    ws.send({ type: 'replay_set_studies', studies: [{ kind: 'rsi' }] });
    const refused = await ws.nextOfType('error');
    assert.equal(refused.code, 'studies_invalid');
    assert.match(refused.message, /studies\[0\].*kind/);

    ws.send({ type: 'replay_set_studies', studies: SETUPS });
    const set = await ws.nextOfType('replay_studies');
    assert.deepEqual(Object.keys(set), ['type', 'session_id', 'timeframe', 'setups', 'times', 'studies']);
    assert.deepEqual(set.setups.map((s) => s.id), SETUPS.map((s) => s.id));
    assert.equal(set.timeframe, 'H1');
    assertAtClock(set, batch.candles.at(-1), 'set');
    assert.deepEqual(set.times, batch.candles.map((c) => c.time), 'the window shown');

    // Values by time, as sent: a base candle's values never change once sent.
    const seen = new Map();
    const remember = (m, where) => {
      m.times.forEach((t, j) => {
        const v = JSON.stringify(m.studies.map((s) => s.lines.map((l) => l.values[j])));
        if (seen.has(t)) assert.equal(v, seen.get(t), `${where}: the values of ${t} changed`);
        seen.set(t, v);
      });
    };
    remember(set, 'set');

    // Steps and a forward seek: the values of the candles they reveal, one message after them.
    for (const [name, msg] of [['step', { type: 'replay_step', bars: 3 }], ['seek', { type: 'replay_seek', index: batch.current_index + 40, frontend_offset: 0 }]]) {
      const moved = await answer(ws, msg, 'replay_candle');
      const shown = moved.all.filter((m) => m.type === 'replay_candle').map((m) => m.candle);
      assert.deepEqual(moved.studies.times, shown.map((c) => c.time), name);
      assertAtClock(moved.studies, shown.at(-1), name);
      remember(moved.studies, name);
    }
    const rewind = await answer(ws, { type: 'replay_step', direction: 'backward', bars: 20 }, 'replay_rewind');
    assertAtClock(rewind.studies, rewind.main.candles.at(-1), 'rewind');
    assert.deepEqual(rewind.studies.times, rewind.main.candles.map((c) => c.time), 'the window shown');
    remember(rewind.studies, 'rewind');

    // A higher timeframe: its periods' values, the last one forming up to the clock.
    const tf = await answer(ws, { type: 'backtest_change_timeframe', timeframe: 'H4' }, 'backtest_timeframe_changed');
    assert.equal(tf.studies.timeframe, 'H4');
    assertAtClock(tf.studies, tf.main.candles.at(-1), 'H4 view');
    assert.deepEqual(tf.studies.times, tf.main.candles.map((c) => c.time));
    const back = await answer(ws, { type: 'backtest_change_timeframe', timeframe: 'H1' }, 'backtest_timeframe_changed');
    remember(back.studies, 'back to H1');

    // Saved and loaded: the set comes back with values over every revealed candle.
    ws.send({ type: 'backtest_save' });
    const saved = await ws.nextOfType('backtest_saved');
    const loaded = await answer(ws, { type: 'backtest_load', filename: saved.filename }, 'backtest_loaded_session');
    assert.deepEqual(loaded.studies.setups.map((s) => s.id), SETUPS.map((s) => s.id));
    assert.deepEqual(loaded.studies.times, loaded.main.candles.map((c) => c.time));
    assertRowsEqual(loaded.studies, loaded.main.candles, 'loaded session');
    remember(loaded.studies, 'loaded');
  } finally {
    await srv.stop();
  }
});

// What a command sends up to side chart `slot`'s replay_studies: that chart's view before
// it (replay_htf or replay_htf_update), everything else, and the studies.
async function sideAnswer(ws, msg, slot) {
  ws.send(msg);
  const all = [];
  for (;;) {
    const m = await ws.next(60000);
    if (m.type === 'replay_studies' && m.slot === slot) {
      const view = all.at(-1);
      assert.ok(view && view.type.startsWith('replay_htf') && view.slot === slot, `the chart's view came right before: ${all.map((x) => x.type)}`);
      return { view, all, studies: m };
    }
    if (m.type !== 'candle_update') all.push(m);
  }
}

test('replay: a side chart\'s studies follow its views, over its periods up to the clock; bad slots refused', async () => {
  const srv = await startServer({ sim, config: SIM_CONFIG });
  try {
    const ws = await srv.ws();
    await startBacktest(ws, { instrument: 'EUR_USD', timeframe: 'H1', from_date: '2026-11-02', balance: 10000 });
    for (const slot of [3, -1]) {
      ws.send({ type: 'replay_set_studies', studies: SETUPS, slot });
      const refused = await ws.nextOfType('error');
      assert.equal(refused.code, 'studies_invalid', `slot ${slot}`);
    }
    ws.send({ type: 'replay_htf', timeframe: 'D', slot: 1 });
    let periods = (await ws.nextOfType('replay_htf')).candles;
    assert.ok(periods.length > 20 && periods.length < 1000, `the view holds every period so far: ${periods.length}`);

    // The set answered over the chart's view; `slot` is the message's last member.
    ws.send({ type: 'replay_set_studies', studies: SETUPS, slot: 1 });
    const answered = await ws.nextOfType('replay_studies');
    assert.deepEqual(Object.keys(answered), ['type', 'session_id', 'timeframe', 'setups', 'times', 'studies', 'slot']);
    assert.equal(answered.slot, 1);
    assert.equal(answered.timeframe, 'D');
    assert.deepEqual(answered.times, periods.map((c) => c.time));
    assertRowsEqual(answered, periods, 'set');

    // Steps, then a rewind: the studies right after the chart's view hold its periods only,
    // each valued as a computation over the periods up to the clock (the last forming).
    const moves = [
      ...Array.from({ length: 5 }, () => ({ type: 'replay_step', bars: 3 })),
      { type: 'replay_step', direction: 'backward', bars: 20 },
      { type: 'replay_step', bars: 1 },
    ];
    for (const [n, msg] of moves.entries()) {
      const where = `move ${n}`;
      const { view, all, studies } = await sideAnswer(ws, msg, 1);
      const shown = all.filter((m) => m.type === 'replay_candle').map((m) => m.candle);
      const clock = shown.length ? shown.at(-1).time : all.find((m) => m.type === 'replay_rewind').candles.at(-1).time;
      if (view.type === 'replay_htf') periods = view.candles;
      else periods = [...periods.filter((c) => c.time < view.candles[0].time), ...view.candles];
      assert.equal(view.type, msg.direction === 'backward' ? 'replay_htf' : 'replay_htf_update', where);
      assert.deepEqual(studies.times, view.candles.map((c) => c.time), where);
      assert.equal(studies.times.at(-1), periods.at(-1).time, where);
      assert.ok(periods.at(-1).time <= clock && clock - periods.at(-1).time < 86400, `${where}: the last value is the period holding the clock`);
      assertRowsEqual(studies, periods, where);
    }
  } finally {
    await srv.stop();
  }
});

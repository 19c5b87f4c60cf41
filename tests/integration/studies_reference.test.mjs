// The studies against a reference implementation: the `technicalindicators` package
// (a test-only dependency) computes each study over the same candles as the study_calc
// tool, on long random and real-shaped series, flat and gapped ones and series shorter
// than the warm-up. Values agree within 1e-9 relative, and a value is defined exactly
// where the reference's is, except where a case says otherwise and why.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';

const require = createRequire(import.meta.url);
const ti = require('technicalindicators');

const STUDY_CALC = process.env.STUDY_CALC;
const DAY = 86400;
const TOLERANCE = 1e-9;

// ------------------------------------------------------------------ series

// A small deterministic generator (mulberry32) and a normal draw.
function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.normal = () => Math.sqrt(-2 * Math.log(1 - next())) * Math.cos(2 * Math.PI * next());
  return next;
}

const candle = (time, open, close, up, down, volume) => ({
  time,
  open,
  high: Math.max(open, close) + up,
  low: Math.min(open, close) - down,
  close,
  volume,
});

// A plain random walk of `n` five-minute candles.
function randomWalk(n, seed, price = 1.1, step = 0.0004) {
  const r = rng(seed);
  const out = [];
  let t = 1_700_000_100;
  for (let i = 0; i < n; i++) {
    const open = price;
    price = Math.max(price + step * (2 * r() - 1), step);
    out.push(candle(t, open, price, step * r(), step * r(), Math.floor(1 + 500 * r())));
    t += 300;
  }
  return out;
}

// Hourly crypto-like prices: trends that change, volatility that clusters, volume with a
// daily rhythm and spikes, missing weekends (the market closed) and opening gaps.
function realShaped(n, seed) {
  const r = rng(seed);
  const out = [];
  let t = 1_704_067_200;   // a Monday, 00:00 UTC
  let price = 30000;
  let vol = 0.004;
  let drift = 0;
  for (let i = 0; i < n; i++) {
    if (i % 200 === 0) drift = 0.0006 * r.normal();
    vol = Math.min(0.03, Math.max(0.001, vol * Math.exp(0.15 * r.normal())));
    const weekday = Math.floor(t / DAY + 4) % 7;   // 0 Sunday
    if (weekday === 6) {
      t += 2 * DAY;   // Saturday and Sunday have no candles
      price *= 1 + 3 * vol * r.normal();   // the opening gap
    }
    const open = price;
    price = open * (1 + drift + vol * r.normal());
    const hour = (t % DAY) / 3600;
    const rhythm = 1 + Math.cos(((hour - 14) / 24) * 2 * Math.PI);
    const spike = r() < 0.02 ? 8 : 1;
    out.push(candle(t, open, price, open * vol * r(), open * vol * r(), Math.floor(100 * rhythm * spike * (0.5 + r()))));
    t += 3600;
  }
  return out;
}

// Prices that do not move for a long stretch, with no volume in it (a closed market as
// some feeds send it), between moving parts.
function withFlatStretch(n, seed) {
  const out = randomWalk(n, seed, 50, 0.2);
  const from = Math.floor(n / 3);
  const to = from + 150;
  const p = out[from].open;
  for (let i = from; i < to; i++) Object.assign(out[i], { open: p, high: p, low: p, close: p, volume: 0 });
  out[to].open = p;
  return out;
}

// Large price gaps between candles and gaps of several days in time.
function gapped(n, seed) {
  const r = rng(seed);
  const out = [];
  let t = 1_690_000_000;
  let price = 200;
  for (let i = 0; i < n; i++) {
    if (r() < 0.03) price *= 1 + 0.2 * (2 * r() - 1);
    if (r() < 0.02) t += Math.floor(1 + 4 * r()) * DAY;
    const open = price;
    price = open + 2 * r.normal();
    out.push(candle(t, open, price, r(), r(), Math.floor(1000 * r())));
    t += 900;
  }
  return out;
}

const SERIES = {
  'random walk': randomWalk(6000, 1),
  'real-shaped': realShaped(6000, 2),
  'flat stretch': withFlatStretch(1500, 3),
  'all flat': Array.from({ length: 300 }, (_, i) => ({ time: 1_700_000_000 + 60 * i, open: 7.3, high: 7.3, low: 7.3, close: 7.3, volume: 5 })),
  gapped: gapped(4000, 4),
  'shorter than the warm-up': randomWalk(12, 5),
};

// ------------------------------------------------------------------ reference

const SOURCES = {
  close: (c) => c.close,
  open: (c) => c.open,
  high: (c) => c.high,
  low: (c) => c.low,
  hl2: (c) => (c.high + c.low) / 2,
  hlc3: (c) => (c.high + c.low + c.close) / 3,
  ohlc4: (c) => (c.open + c.high + c.low + c.close) / 4,
};
const columns = (cs) => ({
  open: cs.map((c) => c.open),
  high: cs.map((c) => c.high),
  low: cs.map((c) => c.low),
  close: cs.map((c) => c.close),
  volume: cs.map((c) => c.volume),
});
const pick = (rows, ...keys) => keys.map((k) => rows.map((o) => o[k]));

// The candles of each UTC day in turn.
function byDay(cs) {
  const days = [];
  for (const c of cs) {
    const d = Math.floor(c.time / DAY);
    if (!days.length || days.at(-1).day !== d) days.push({ day: d, candles: [] });
    days.at(-1).candles.push(c);
  }
  return days.map((d) => d.candles);
}

// Classic floor pivots of the previous day with candles, computed here: the package has none.
function pivots(cs) {
  const lines = Array.from({ length: 7 }, () => []);
  let prev = null;
  for (const day of byDay(cs)) {
    let levels = Array(7).fill(undefined);
    if (prev) {
      const H = Math.max(...prev.map((c) => c.high));
      const L = Math.min(...prev.map((c) => c.low));
      const C = prev.at(-1).close;
      const P = (H + L + C) / 3;
      levels = [P, 2 * P - L, 2 * P - H, P + (H - L), P - (H - L), H + 2 * (P - L), L - 2 * (H - P)];
    }
    for (const _ of day) levels.forEach((v, k) => lines[k].push(v));
    prev = day;
  }
  return lines;
}

// Each case: a study setup, the reference's lines (each aligned to the last candle: the
// package leaves out the warm-up rows), and the conventions in which the two differ.
//   refStartsLate: lines whose reference begins later than the study's own warm-up.
//   zeroWhereRefMissing: lines that the study defines as 0 where the reference has no
//     value (a 0 / 0 it leaves undefined).
//   finiteWhereRefNaN: lines that the study defines where the reference is NaN.
//   scale: a price level for lines that cross zero (a difference of averages), whose
//     relative error is measured against the price instead.
const CASES = [
  { setup: { kind: 'sma' }, ref: (cs) => [ti.SMA.calculate({ period: 20, values: cs.map(SOURCES.close) })] },
  {
    setup: { id: 'sma-50-hl2', kind: 'sma', params: { period: 50, source: 'hl2' } },
    ref: (cs) => [ti.SMA.calculate({ period: 50, values: cs.map(SOURCES.hl2) })],
  },
  { setup: { kind: 'ema' }, ref: (cs) => [ti.EMA.calculate({ period: 20, values: cs.map(SOURCES.close) })] },
  {
    setup: { id: 'ema-9-ohlc4', kind: 'ema', params: { period: 9, source: 'ohlc4' } },
    ref: (cs) => [ti.EMA.calculate({ period: 9, values: cs.map(SOURCES.ohlc4) })],
  },
  { setup: { kind: 'wma' }, ref: (cs) => [ti.WMA.calculate({ period: 20, values: cs.map(SOURCES.close) })] },
  {
    setup: { id: 'wma-7-open', kind: 'wma', params: { period: 7, source: 'open' } },
    ref: (cs) => [ti.WMA.calculate({ period: 7, values: cs.map(SOURCES.open) })],
  },
  // Both use the population standard deviation (divided by the period).
  {
    setup: { kind: 'bollinger' },
    ref: (cs) => pick(ti.BollingerBands.calculate({ period: 20, stdDev: 2, values: cs.map(SOURCES.close) }), 'middle', 'upper', 'lower'),
  },
  {
    setup: { id: 'bb-10', kind: 'bollinger', params: { period: 10, multiplier: 2.5, source: 'hlc3' } },
    ref: (cs) => pick(ti.BollingerBands.calculate({ period: 10, stdDev: 2.5, values: cs.map(SOURCES.hlc3) }), 'middle', 'upper', 'lower'),
  },
  // EMAs seeded with a simple average, as traders' charts draw the MACD (the package's
  // default is simple averages throughout).
  {
    setup: { kind: 'macd' },
    ref: (cs) =>
      pick(
        ti.MACD.calculate({ values: cs.map(SOURCES.close), fastPeriod: 12, slowPeriod: 26, signalPeriod: 9, SimpleMAOscillator: false, SimpleMASignal: false }),
        'MACD', 'signal', 'histogram'),
    scale: true,
  },
  {
    setup: { id: 'macd-5-13-4', kind: 'macd', params: { fast: 5, slow: 13, signal: 4, source: 'hl2' } },
    ref: (cs) =>
      pick(
        ti.MACD.calculate({ values: cs.map(SOURCES.hl2), fastPeriod: 5, slowPeriod: 13, signalPeriod: 4, SimpleMAOscillator: false, SimpleMASignal: false }),
        'MACD', 'signal', 'histogram'),
    scale: true,
  },
  // Wilder's smoothing seeded with the mean of the first true ranges, the first of which
  // needs the previous close (both).
  { setup: { kind: 'atr' }, ref: (cs) => [ti.ATR.calculate({ period: 14, ...columns(cs) })] },
  { setup: { id: 'atr-5', kind: 'atr', params: { period: 5 } }, ref: (cs) => [ti.ATR.calculate({ period: 5, ...columns(cs) })] },
  // The package gives the DIs only together with the ADX, and leaves DI and DX undefined
  // (0 / 0) where the smoothed range is 0, an undefined value that then stays in its ADX
  // for good; the study's DIs start with their own warm-up and a stretch without range
  // has DI and DX 0.
  {
    setup: { kind: 'adx' },
    ref: (cs) => pick(ti.ADX.calculate({ period: 14, ...columns(cs) }), 'adx', 'pdi', 'mdi'),
    refStartsLate: [1, 2],
    zeroWhereRefMissing: [1, 2],
    finiteWhereRefNaN: [0],
  },
  {
    setup: { id: 'adx-7', kind: 'adx', params: { period: 7 } },
    ref: (cs) => pick(ti.ADX.calculate({ period: 7, ...columns(cs) }), 'adx', 'pdi', 'mdi'),
    refStartsLate: [1, 2],
    zeroWhereRefMissing: [1, 2],
    finiteWhereRefNaN: [0],
  },
  // The package's VWAP runs over all it is given: it is given one UTC day at a time.
  {
    setup: { kind: 'vwap' },
    ref: (cs) => [byDay(cs).flatMap((day) => ti.VWAP.calculate(columns(day)))],
  },
  {
    setup: { id: 'vwap-close', kind: 'vwap', params: { source: 'close' } },
    ref: (cs) => [byDay(cs).flatMap((day) => ti.VWAP.calculate({ ...columns(day), high: day.map((c) => c.close), low: day.map((c) => c.close) }))],
  },
  // The package starts every line once the longest period and the displacement have
  // passed, and leaves the displacement to the chart; the study starts each line after
  // its own period and gives the lines their drawing offsets. Its lagging line is the close.
  {
    setup: { kind: 'ichimoku' },
    ref: (cs) => [
      ...pick(ti.IchimokuCloud.calculate({ high: cs.map((c) => c.high), low: cs.map((c) => c.low), conversionPeriod: 9, basePeriod: 26, spanPeriod: 52, displacement: 26 }),
        'conversion', 'base', 'spanA', 'spanB'),
      cs.map((c) => c.close),
    ],
    refStartsLate: [0, 1, 2],
  },
  {
    setup: { id: 'ichi-7-22-44', kind: 'ichimoku', params: { conversion: 7, base: 22, span_b: 44, displacement: 22 } },
    ref: (cs) => [
      ...pick(ti.IchimokuCloud.calculate({ high: cs.map((c) => c.high), low: cs.map((c) => c.low), conversionPeriod: 7, basePeriod: 22, spanPeriod: 44, displacement: 22 }),
        'conversion', 'base', 'spanA', 'spanB'),
      cs.map((c) => c.close),
    ],
    refStartsLate: [0, 1, 2],
  },
  // Both start long on the first candle, the SAR at its low.
  { setup: { kind: 'psar' }, ref: (cs) => [ti.PSAR.calculate({ high: cs.map((c) => c.high), low: cs.map((c) => c.low), step: 0.02, max: 0.2 })] },
  {
    setup: { id: 'psar-fast', kind: 'psar', params: { step: 0.04, max: 0.4 } },
    ref: (cs) => [ti.PSAR.calculate({ high: cs.map((c) => c.high), low: cs.map((c) => c.low), step: 0.04, max: 0.4 })],
  },
  { setup: { kind: 'volume_ma' }, ref: (cs) => [ti.SMA.calculate({ period: 20, values: cs.map((c) => c.volume) })] },
  { setup: { kind: 'pivots' }, ref: pivots },
];

// ------------------------------------------------------------------ comparison

function studyCalc(candles, studies) {
  const out = execFileSync(STUDY_CALC, [], { input: JSON.stringify({ candles, studies }), maxBuffer: 1 << 28 });
  return JSON.parse(out);
}

const absent = (v) => v === undefined || v === null || Number.isNaN(v);

// Differences and their reasons collected for one line; empty when the line agrees.
function compareLine(name, ours, ref, { late, zeroOk, finiteOk, scale }) {
  const n = ours.length;
  const aligned = Array(n - ref.length).fill(undefined).concat(ref);
  const faults = [];
  for (let i = 0; i < n && faults.length < 5; i++) {
    const a = ours[i];
    const b = aligned[i];
    if (absent(b)) {
      if (a === null) continue;
      if (late && i < n - ref.length) continue;
      if (zeroOk && a === 0) continue;
      if (finiteOk && Number.isNaN(b)) continue;
      faults.push(`${name}[${i}]: ${a}, reference none`);
    } else if (a === null) {
      faults.push(`${name}[${i}]: none, reference ${b}`);
    } else if (Math.abs(a - b) > TOLERANCE * Math.max(Math.abs(a), Math.abs(b), scale)) {
      faults.push(`${name}[${i}]: ${a}, reference ${b}`);
    }
  }
  return faults;
}

describe('studies against the reference package', () => {
  test('the study_calc tool is built', () => assert.ok(STUDY_CALC, 'STUDY_CALC names the study_calc tool'));

  for (const [seriesName, candles] of Object.entries(SERIES)) {
    test(`every study on the ${seriesName} series (${candles.length} candles)`, () => {
      const result = studyCalc(candles, CASES.map((c) => c.setup));
      assert.equal(result.error, undefined);
      const meanPrice = candles.reduce((s, c) => s + c.close, 0) / candles.length;
      const faults = [];
      CASES.forEach((c, s) => {
        const study = result.studies[s];
        const ref = c.ref(candles);
        assert.equal(study.lines.length, ref.length, study.id);
        study.lines.forEach((line, k) => {
          assert.equal(line.values.length, candles.length);
          faults.push(
            ...compareLine(`${study.id}.${line.name}`, line.values, ref[k], {
              late: c.refStartsLate?.includes(k),
              zeroOk: c.zeroWhereRefMissing?.includes(k),
              finiteOk: c.finiteWhereRefNaN?.includes(k),
              scale: c.scale ? meanPrice : 0,
            }),
          );
        });
      });
      assert.deepEqual(faults, []);
    });
  }

  test('a setup the tool cannot read is named in its error', () => {
    assert.throws(
      () => studyCalc(SERIES['random walk'].slice(0, 5), [{ kind: 'sma', params: { period: 'x' } }]),
      (e) => e.status === 2 && JSON.parse(e.stdout).error.includes("'params.period'"),
    );
  });
});

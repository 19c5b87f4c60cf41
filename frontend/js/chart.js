// The chart: candles with volume, an RSI pane and a Stochastic pane, all values from the server.
// Wraps klinecharts: data goes in through its data loader, older pages are asked for when the
// user scrolls to the left edge, drawings are the library's overlays.
import {
  init, registerIndicator, registerOverlay, registerLocale,
} from '../vendor/klinecharts.js';
import {
  fmtLots, fmtPrice, localizeNumberText, pendingKind, tfPeriod, timeZone, timesAreHidden,
} from './format.js';
import { SESSIONS, sessionsAt } from './sessions.js';
import { StudyLayer } from './studies.js';

export const PANE = { candle: 'candle_pane', vol: 'pane_vol', rsi: 'pane_rsi', stoch: 'pane_stoch' };
// The candle pane's space above and below its candles, as shares of the price range shown
// by the candles (the library's defaults): the top share of the pane's height is
// TOP_GAP / (1 + TOP_GAP + BOTTOM_GAP).
const TOP_GAP = 0.2;
const BOTTOM_GAP = 0.1;
const DEFAULT_HEIGHTS = { [PANE.vol]: 56, [PANE.rsi]: 96, [PANE.stoch]: 96 };

// Indicator values as the server computed them, keyed by candle time in seconds, one set
// per chart (by its key: '' for the main chart). The registered indicators only look
// values up here; nothing is computed in the page.
const seriesSets = new Map();
function seriesFor(key) {
  if (!seriesSets.has(key)) seriesSets.set(key, { rsi: new Map(), k: new Map(), d: new Map() });
  return seriesSets.get(key);
}

function guides(levels, colors) {
  return ({ ctx, bounding, yAxis }) => {
    const [lo, hi] = levels;
    const yHi = yAxis.convertToPixel(hi);
    const yLo = yAxis.convertToPixel(lo);
    ctx.fillStyle = colors.band;
    ctx.fillRect(0, Math.min(yHi, yLo), bounding.width, Math.abs(yLo - yHi));
    ctx.strokeStyle = colors.line;
    ctx.lineWidth = 1;
    ctx.setLineDash([4, 4]);
    for (const y of [yHi, yLo]) {
      ctx.beginPath();
      ctx.moveTo(0, Math.round(y) + 0.5);
      ctx.lineTo(bounding.width, Math.round(y) + 0.5);
      ctx.stroke();
    }
    ctx.setLineDash([]);
    return false;
  };
}

// An axis range stretched to hold `values` (the axis' own top and bottom gaps stay around it).
function widenRange(r, values) {
  let from = r.from;
  let to = r.to;
  for (const v of values) {
    if (!Number.isFinite(v)) continue;
    from = Math.min(from, v);
    to = Math.max(to, v);
  }
  if (from === r.from && to === r.to) return r;
  const range = to - from;
  return {
    from, to, range, realFrom: from, realTo: to, realRange: range, displayFrom: from, displayTo: to, displayRange: range,
  };
}

// Labels of level lines laid out so that close levels do not pile up: from the top down,
// each label takes its own x, or the first place to the right of the labels it would cover.
const LABEL_H = 18;
const labelWidth = (text) => text.length * 6.4 + 12;
function labelX(chart, overlay, yAxis) {
  const own = overlay.extendData?.labelX ?? 8;
  if (!yAxis) return own;
  const items = chart.getOverlays({ name: 'bvLevel' })
    .filter((o) => o.extendData?.label && Number.isFinite(o.points?.[0]?.value))
    .map((o) => ({
      id: o.id, y: yAxis.convertToPixel(o.points[0].value), x: o.extendData.labelX ?? 8, w: labelWidth(o.extendData.label),
    }))
    .sort((a, b) => a.y - b.y || a.x - b.x || (a.id < b.id ? -1 : 1));
  const placed = [];
  for (const it of items) {
    for (let moved = true; moved;) {
      moved = false;
      for (const p of placed) {
        if (Math.abs(p.y - it.y) < LABEL_H && it.x < p.x + p.w + 4 && p.x < it.x + it.w + 4) {
          it.x = p.x + p.w + 6;
          moved = true;
        }
      }
    }
    placed.push(it);
    if (it.id === overlay.id) return it.x;
  }
  return own;
}

// Overlays that a right click must not remove (it removes drawings).
const keepOnRightClick = (e) => e.preventDefault?.();

// Axis labels of an oscillator pane: its guide levels instead of round steps.
function levelTicks(levels) {
  return ({ range, bounding }) => levels
    .map((value) => ({ value, coord: Math.round((1 - (value - range.realFrom) / range.realRange) * bounding.height) }))
    .filter(({ coord }) => coord > 8 && coord < bounding.height - 8)
    .map(({ value, coord }) => ({ coord, value, text: String(value) }));
}

// The RSI and Stochastic panes of the chart whose values are the set `key`.
const oscillatorsRegistered = new Set();
function registerOscillators(key) {
  if (oscillatorsRegistered.has(key)) return;
  oscillatorsRegistered.add(key);
  const series = seriesFor(key);
  registerIndicator({
    name: `BV_RSI${key}`,
    shortName: 'RSI',
    precision: 2,
    calcParams: [],
    minValue: 0,
    maxValue: 100,
    figures: [{ key: 'rsi', title: 'RSI: ', type: 'line' }],
    calc: (list) => list.map((bar) => {
      const v = series.rsi.get(Math.trunc(bar.timestamp / 1000));
      return v === undefined ? {} : { rsi: v };
    }),
    draw: guides([30, 70], { band: 'rgba(179,136,255,0.05)', line: 'rgba(149,152,161,0.45)' }),
  });

  registerIndicator({
    name: `BV_STOCH${key}`,
    shortName: 'Estocástico',
    precision: 2,
    calcParams: [],
    minValue: 0,
    maxValue: 100,
    figures: [
      { key: 'k', title: '%K: ', type: 'line' },
      { key: 'd', title: '%D: ', type: 'line' },
    ],
    calc: (list) => list.map((bar) => {
      const t = Math.trunc(bar.timestamp / 1000);
      const out = {};
      const k = series.k.get(t);
      const d = series.d.get(t);
      if (k !== undefined) out.k = k;
      if (d !== undefined) out.d = d;
      return out;
    }),
    draw: guides([20, 80], { band: 'rgba(41,182,246,0.05)', line: 'rgba(149,152,161,0.45)' }),
  });
}

// Trading sessions shaded behind the candles: a faint tint over the pane and a coloured
// strip per session along its foot, so that overlapping sessions stay apart. Shown only
// below a day: a daily candle holds every session.
const STRIP = 3;            // px per session along the pane's foot
const TINT_ALPHA = 0.045;   // each session's tint over the pane: candles stay clear
const SESSION_MAX_SPAN_MS = 4 * 3600e3;

function drawSessions({ ctx, chart, bounding, xAxis }) {
  const list = chart.getDataList();
  if (list.length < 2 || list[1].timestamp - list[0].timestamp > SESSION_MAX_SPAN_MS) return false;
  const { from, to } = chart.getVisibleRange();
  const half = chart.getBarSpace().bar / 2 + 0.5;
  for (let i = Math.max(0, from); i < Math.min(list.length, to); i++) {
    const bits = sessionsAt(list[i].timestamp);
    if (!bits) continue;
    const x = xAxis.convertToPixel(i);
    SESSIONS.forEach((s, k) => {
      if (!(bits & (1 << k))) return;
      ctx.fillStyle = `rgba(${s.color},${TINT_ALPHA})`;
      ctx.fillRect(x - half, 0, half * 2, bounding.height - STRIP * SESSIONS.length);
      ctx.fillStyle = `rgba(${s.color},0.75)`;
      ctx.fillRect(x - half, bounding.height - STRIP * (SESSIONS.length - k), half * 2, STRIP);
    });
  }
  return false;
}

// Every chart of the page, for settings that apply to all (the time zone).
const allViews = new Set();

// The time axis and crosshair of every chart in a zone ('' the computer's own).
export function setChartsTimeZone(name) {
  for (const v of allViews) v.chart.setTimezone(name);
}

let sessionsShown = false;
// Session shading on every chart.
export function showSessions(on) {
  sessionsShown = !!on;
  for (const v of allViews) v.applySessions();
}

let registered = false;
function registerAll() {
  if (registered) return;
  registered = true;
  registerLocale('es-ES', {
    time: 'Hora: ', open: 'A: ', high: 'Máx: ', low: 'Mín: ', close: 'C: ', volume: 'Vol: ',
    turnover: 'Importe: ', change: 'Var: ', second: 's', minute: 'm', hour: 'H', day: 'D', week: 'S', month: 'M', year: 'A',
  });

  // Volume bars coloured by the candle's direction (the data's own volume; nothing derived).
  registerIndicator({
    name: 'BV_VOL',
    shortName: 'Volumen',
    series: 'volume',
    precision: 0,
    calcParams: [],
    shouldFormatBigNumber: true,
    minValue: 0,
    figures: [{
      key: 'volume',
      title: 'Vol: ',
      type: 'bar',
      baseValue: 0,
      styles: ({ data }) => {
        const c = data.current;
        if (!c) return { color: 'rgba(120,123,134,0.5)' };
        return { color: c.close > c.open ? 'rgba(38,166,154,0.45)' : c.close < c.open ? 'rgba(239,83,80,0.45)' : 'rgba(120,123,134,0.5)' };
      },
    }],
    calc: (list) => list.map((bar) => ({ volume: bar.volume ?? 0, open: bar.open, close: bar.close })),
  });

  registerIndicator({
    name: 'BV_SESSIONS',
    shortName: '',
    calcParams: [],
    figures: [],
    zLevel: -1,
    calc: (list) => list.map(() => ({})),
    draw: drawSessions,
    createTooltipDataSource: () => ({ name: '', calcParamsText: '', values: [], features: [], legends: [] }),
  });

  // Rectangle drawing tool: two opposite corners.
  registerOverlay({
    name: 'bvRect',
    totalStep: 3,
    needDefaultPointFigure: true,
    needDefaultXAxisFigure: true,
    needDefaultYAxisFigure: true,
    createPointFigures: ({ coordinates }) => {
      if (coordinates.length < 2) return [];
      const [a, b] = coordinates;
      return [{
        type: 'polygon',
        attrs: { coordinates: [a, { x: b.x, y: a.y }, b, { x: a.x, y: b.y }] },
        styles: { style: 'stroke_fill', color: 'rgba(41,98,255,0.12)', borderColor: '#2962ff', borderSize: 1 },
      }];
    },
  });

  // A price level across the pane with a label: trade entry / SL / TP and the order ticket's lines.
  registerOverlay({
    name: 'bvLevel',
    totalStep: 2,
    needDefaultPointFigure: false,
    needDefaultXAxisFigure: false,
    needDefaultYAxisFigure: false,
    createPointFigures: ({
      chart, overlay, coordinates, bounding, yAxis,
    }) => {
      const ed = overlay.extendData || {};
      const y = coordinates[0].y;
      const color = ed.color || '#2962ff';
      const figs = [{
        type: 'line',
        attrs: { coordinates: [{ x: 0, y }, { x: bounding.width, y }] },
        styles: { style: ed.dashed ? 'dashed' : 'solid', dashedValue: [6, 4], color, size: ed.width || 1 },
      }];
      if (ed.label) {
        figs.push({
          type: 'text',
          ignoreEvent: true,
          attrs: { x: labelX(chart, overlay, yAxis), y, text: ed.label, align: 'left', baseline: 'middle' },
          styles: {
            color: '#ffffff', backgroundColor: color, size: 11, style: 'fill', borderRadius: 2,
            paddingLeft: 5, paddingRight: 5, paddingTop: 2, paddingBottom: 2,
          },
        });
      }
      return figs;
    },
    createYAxisFigures: ({ chart, overlay, coordinates, bounding, yAxis }) => {
      const ed = overlay.extendData || {};
      const value = overlay.points[0]?.value;
      if (!Number.isFinite(value)) return [];
      const fromZero = yAxis?.isFromZero?.() ?? false;
      const precision = chart.getSymbol()?.pricePrecision ?? 5;
      return [{
        type: 'text',
        ignoreEvent: true,
        attrs: { x: fromZero ? 0 : bounding.width, y: coordinates[0].y, text: fmtPrice(value, precision), align: fromZero ? 'left' : 'right', baseline: 'middle' },
        styles: {
          color: '#ffffff', backgroundColor: ed.color || '#2962ff', size: 11, style: 'fill', borderRadius: 2,
          paddingLeft: 4, paddingRight: 4, paddingTop: 2, paddingBottom: 2,
        },
      }];
    },
  });

  // Trade marker: an arrow at a trade's entry or exit.
  registerOverlay({
    name: 'bvMarker',
    totalStep: 2,
    needDefaultPointFigure: false,
    needDefaultXAxisFigure: false,
    needDefaultYAxisFigure: false,
    createPointFigures: ({ overlay, coordinates }) => {
      const ed = overlay.extendData || {};
      const { x, y } = coordinates[0];
      const up = ed.up !== false;
      const s = 6;
      const off = ed.offset ?? 0;
      const tipY = up ? y + off : y - off;
      const baseY = up ? tipY + s * 1.6 : tipY - s * 1.6;
      const figs = [{
        type: 'polygon',
        ignoreEvent: true,
        attrs: { coordinates: [{ x, y: tipY }, { x: x - s, y: baseY }, { x: x + s, y: baseY }] },
        styles: { style: 'fill', color: ed.color || '#26a69a' },
      }];
      if (ed.text) {
        figs.push({
          type: 'text',
          ignoreEvent: true,
          attrs: { x, y: up ? baseY + 2 : baseY - 2, text: ed.text, align: 'center', baseline: up ? 'top' : 'bottom' },
          styles: { color: ed.color || '#26a69a', size: 10, backgroundColor: 'transparent' },
        });
      }
      return figs;
    },
  });

  // Dotted link from a closed trade's entry to its exit.
  registerOverlay({
    name: 'bvLink',
    totalStep: 3,
    needDefaultPointFigure: false,
    needDefaultXAxisFigure: false,
    needDefaultYAxisFigure: false,
    createPointFigures: ({ overlay, coordinates }) => {
      if (coordinates.length < 2) return [];
      const ed = overlay.extendData || {};
      return [{
        type: 'line',
        ignoreEvent: true,
        attrs: { coordinates },
        styles: { style: 'dashed', dashedValue: [2, 3], color: ed.color || '#9598a1', size: 1 },
      }];
    },
  });
}

// Drawing tools offered to the user: overlay name, Spanish label, shortcut and icon.
export const DRAW_TOOLS = [
  { name: 'segment', label: 'Línea de tendencia', key: 'T', icon: '<path d="M4 17L16 5"/><circle cx="4" cy="17" r="1.6"/><circle cx="16" cy="5" r="1.6"/>' },
  { name: 'horizontalStraightLine', label: 'Línea horizontal', key: 'H', icon: '<path d="M2 10H18"/><circle cx="10" cy="10" r="1.6"/>' },
  { name: 'rayLine', label: 'Rayo', key: 'R', icon: '<path d="M4 15L18 6"/><circle cx="4" cy="15" r="1.6"/>' },
  { name: 'priceChannelLine', label: 'Canal', key: 'C', icon: '<path d="M3 14L15 5"/><path d="M5 18L17 9"/>' },
  { name: 'bvRect', label: 'Rectángulo', key: 'B', icon: '<rect x="3.5" y="5.5" width="13" height="9"/>' },
  { name: 'fibonacciLine', label: 'Retroceso de Fibonacci', key: 'F', icon: '<path d="M2 4H18M2 8H18M2 11H18M2 14H18M2 17H18" stroke-dasharray="2 1.5"/>' },
  { name: 'verticalStraightLine', label: 'Línea vertical', key: 'V', icon: '<path d="M10 2V18"/><circle cx="10" cy="10" r="1.6"/>' },
];
const TOOL_NAMES = new Set(DRAW_TOOLS.map((t) => t.name));

const UP = '#26a69a';
const DOWN = '#ef5350';

function darkStyles() {
  const axis = {
    axisLine: { show: true, color: '#2a2e39', size: 1 },
    tickText: { show: true, color: '#787b86', size: 11, family: 'Inter, Segoe UI, system-ui, sans-serif' },
    tickLine: { show: false },
  };
  const crossText = { color: '#e6e8ee', backgroundColor: '#363a45', borderColor: '#363a45', size: 11 };
  return {
    grid: {
      show: true,
      horizontal: { show: true, color: 'rgba(42,46,57,0.55)', style: 'solid', size: 1 },
      vertical: { show: true, color: 'rgba(42,46,57,0.55)', style: 'solid', size: 1 },
    },
    candle: {
      bar: {
        upColor: UP, downColor: DOWN, noChangeColor: '#787b86',
        upBorderColor: UP, downBorderColor: DOWN, noChangeBorderColor: '#787b86',
        upWickColor: UP, downWickColor: DOWN, noChangeWickColor: '#787b86',
      },
      priceMark: {
        high: { color: '#787b86' },
        low: { color: '#787b86' },
        last: {
          upColor: UP, downColor: DOWN, noChangeColor: '#787b86',
          line: { show: true, style: 'dashed', dashedValue: [2, 3], size: 1 },
          text: { size: 11, paddingLeft: 4, paddingRight: 4, paddingTop: 3, paddingBottom: 3, borderRadius: 2 },
        },
      },
      tooltip: {
        showRule: 'always',
        showType: 'standard',
        title: { show: true, color: '#d1d4dc', size: 13, weight: '600', template: '{ticker} · {period}' },
        legend: { color: '#9598a1', size: 11 },
      },
    },
    indicator: {
      ohlc: { upColor: 'rgba(38,166,154,0.55)', downColor: 'rgba(239,83,80,0.55)', noChangeColor: '#787b86' },
      bars: [{ upColor: 'rgba(38,166,154,0.5)', downColor: 'rgba(239,83,80,0.5)', noChangeColor: '#787b86' }],
      lines: [
        { color: '#b388ff', size: 1.5 },
        { color: '#ff9800', size: 1.2 },
        { color: '#2962ff', size: 1 },
      ],
      lastValueMark: { show: true, text: { show: true, size: 10, paddingLeft: 3, paddingRight: 3, paddingTop: 2, paddingBottom: 2 } },
      tooltip: { showRule: 'always', title: { color: '#9598a1', size: 11, showParams: false }, legend: { color: '#9598a1', size: 11 } },
    },
    xAxis: axis,
    yAxis: axis,
    separator: { size: 1, color: '#2a2e39', fill: true, activeBackgroundColor: 'rgba(41,98,255,0.25)' },
    crosshair: {
      horizontal: { line: { color: '#758696', style: 'dashed', dashedValue: [4, 3] }, text: crossText },
      vertical: { line: { color: '#758696', style: 'dashed', dashedValue: [4, 3] }, text: crossText },
    },
    overlay: {
      point: {
        color: '#2962ff', borderColor: 'rgba(41,98,255,0.35)', borderSize: 1, radius: 4,
        activeColor: '#2962ff', activeBorderColor: 'rgba(41,98,255,0.35)', activeBorderSize: 3, activeRadius: 5,
      },
      line: { color: '#2962ff', size: 1.5 },
      rect: { color: 'rgba(41,98,255,0.12)', borderColor: '#2962ff' },
      polygon: { color: 'rgba(41,98,255,0.12)', borderColor: '#2962ff' },
      text: { color: '#d1d4dc', size: 11, backgroundColor: 'transparent' },
    },
  };
}

function toBar(c) {
  return {
    timestamp: Number(c.time) * 1000,
    open: Number(c.open),
    high: Number(c.high),
    low: Number(c.low),
    close: Number(c.close),
    volume: Number(c.volume) || 0,
  };
}

export class ChartView {
  // `seriesKey` names the chart's own indicator values (a second chart beside the first).
  constructor(el, { seriesKey = '' } = {}) {
    registerAll();
    registerOscillators(seriesKey);
    this.series = seriesFor(seriesKey);
    this.el = el;
    this.chart = init(el, { locale: 'es-ES', timezone: timeZone(), styles: 'dark', layout: { pane: { minHeight: 40 } } });
    allViews.add(this);
    this.chart.setStyles(darkStyles());
    // Prices on the axes and in the legend in the page's locale, like everywhere else.
    this.chart.setThousandsSeparator({ format: localizeNumberText });
    this.chart.setBarSpace(7);
    this.chart.setOffsetRightDistance(60);
    // The page owns the keyboard: the library's own keys (arrows scroll, + and - zoom)
    // would act together with the replay's shortcuts.
    this.chart.setHotkey({ enabled: false });
    this.showDates = this.chart.getFormatter().formatDate;
    if (timesAreHidden()) this.hideDates(true);   // a chart made during a blind backtest
    this.onViewChange = null; // () => void: scrolled, zoomed or data added
    this.generation = 0;
    this.initData = [];
    this.initMore = false;
    this.barCallback = null;
    this.olderRequest = null; // { callback, generation }
    this.onLoadOlder = null; // (firstTimeSec, generation) => boolean (request sent)
    this.onDrawingsChanged = null;
    this.onPaneResize = null;
    this.suppressDrawingEvents = 0;
    this.drawingsShown = true;
    this.selectedDrawing = null;
    this.activeTool = null;
    this.onToolDone = null;

    this.chart.setDataLoader({
      getBars: (params) => this._getBars(params),
      subscribeBar: ({ callback }) => { this.barCallback = callback; },
      unsubscribeBar: () => { this.barCallback = null; },
    });

    this.chart.createIndicator({ name: 'BV_VOL', paneId: PANE.vol }, false);
    this.chart.createIndicator({
      name: `BV_RSI${seriesKey}`, paneId: PANE.rsi,
      styles: { lines: [{ color: '#b388ff', size: 1.5 }] },
    }, false);
    this.chart.createIndicator({
      name: `BV_STOCH${seriesKey}`, paneId: PANE.stoch,
      styles: { lines: [{ color: '#29b6f6', size: 1.4 }, { color: '#ff9800', size: 1.2 }] },
    }, false);
    // Prices the candle pane keeps in view besides the candles: the order ticket's levels,
    // which the trader is asked to drag, are never off the pane or on its edge.
    this.keepInView = [];
    this.chart.overrideYAxis({ paneId: PANE.candle, createRange: ({ defaultRange }) => widenRange(defaultRange, this.keepInView) });
    this.chart.overrideYAxis({ paneId: PANE.rsi, createTicks: levelTicks([30, 70]) });
    this.chart.overrideYAxis({ paneId: PANE.stoch, createTicks: levelTicks([20, 80]) });
    this.setPaneHeights(DEFAULT_HEIGHTS);

    this.chart.subscribeAction('onPaneDrag', () => this.onPaneResize?.(this.getPaneHeights()));
    this.chart.subscribeAction('onVisibleRangeChange', () => this.onViewChange?.());
    // The chart's studies (their values from the server).
    this.studies = new StudyLayer(this);
    this._ro = new ResizeObserver(() => this.chart.resize());
    this._ro.observe(el);
    this.applySessions();
  }

  // Trading-session shading behind the candles, as set for every chart (showSessions).
  applySessions() {
    const shown = this.chart.getIndicators({ name: 'BV_SESSIONS' }).length > 0;
    if (sessionsShown && !shown) {
      this.chart.createIndicator({ name: 'BV_SESSIONS', paneId: PANE.candle, zLevel: -1 }, true);
    } else if (!sessionsShown && shown) {
      this.chart.removeIndicator({ name: 'BV_SESSIONS' });
    }
  }

  // ---- data -------------------------------------------------------------------------------

  _getBars({ type, timestamp, callback }) {
    if (type === 'init') {
      callback(this.initData, { forward: this.initMore, backward: false });
      return;
    }
    if (type === 'forward') {
      const gen = this.generation;
      const sent = this.onLoadOlder ? this.onLoadOlder(Math.trunc((timestamp ?? 0) / 1000), gen) : false;
      if (sent) {
        this.olderRequest = { callback, generation: gen };
      } else {
        callback([], { forward: false });
      }
      return;
    }
    callback([], false);
  }

  // Hides every date the chart draws (time axis, crosshair, tooltip) while `on`: a blind
  // backtest. The candles keep their times; only their labels go.
  hideDates(on) {
    this.chart.setFormatter({ formatDate: on ? () => '••' : this.showDates });
  }

  setSymbol({ ticker, precision }) {
    this.initData = [];
    this.initMore = false;
    this.chart.setSymbol({ ticker, pricePrecision: precision, volumePrecision: 0 });
  }

  setTimeframe(tf) {
    this.chart.setPeriod(tfPeriod(tf));
  }

  clearIndicators() {
    this.series.rsi.clear();
    this.series.k.clear();
    this.series.d.clear();
  }

  // Merges an indicator set ({rsi, stoch_k, stoch_d} point lists) into the pane values.
  addIndicatorPoints(set) {
    if (!set || typeof set !== 'object') return;
    mergePoints(this.series.rsi, set.rsi, WARM_UP.rsi);
    mergePoints(this.series.k, set.stoch_k, WARM_UP.k);
    mergePoints(this.series.d, set.stoch_d, WARM_UP.d);
  }

  // Indicator values of one candle ({rsi, stoch_k, stoch_d}, each a point or null/absent).
  addIndicatorUpdate(upd) {
    if (!upd || typeof upd !== 'object') return;
    const put = (map, p) => {
      if (p && Number.isFinite(p.time) && Number.isFinite(Number(p.value))) map.set(p.time, Number(p.value));
    };
    put(this.series.rsi, upd.rsi);
    put(this.series.k, upd.stoch_k);
    put(this.series.d, upd.stoch_d);
  }

  // Replaces every candle. `hasMore`: older candles can be asked for when the user scrolls back.
  setData(candles, { hasMore = false } = {}) {
    this.generation += 1;
    this.olderRequest = null;
    this.initData = dedupeSorted((candles || []).map(toBar));
    this.initMore = !!hasMore;
    this.chart.resetData();
    this._showDrawings(this.initData.length > 0);
  }

  // The provider's candles from `fromSec` on replace those the chart shows from there
  // (all of them when `fromSec` is null), with their indicator points.
  mergeFrom(fromSec, candles, indicators) {
    const list = this.chart.getDataList();
    if (fromSec === null || fromSec === undefined || !list.length || !this.barCallback) {
      this.clearIndicators();
      this.addIndicatorPoints(indicators);
      this.setData(candles, { hasMore: (candles || []).length > 0 });
      return;
    }
    const from = Number(fromSec) * 1000;
    // The points come computed over the whole merged range: taken as they are.
    const sets = [[this.series.rsi, indicators?.rsi], [this.series.k, indicators?.stoch_k], [this.series.d, indicators?.stoch_d]];
    for (const [map, points] of sets) {
      for (const t of [...map.keys()]) if (t * 1000 >= from) map.delete(t);
      for (const p of Array.isArray(points) ? points : []) {
        if (p && Number.isFinite(p.time) && p.value !== null && Number.isFinite(Number(p.value))) map.set(p.time, Number(p.value));
      }
    }
    let keep = list.length;
    while (keep > 0 && list[keep - 1].timestamp >= from) keep -= 1;
    list.splice(keep);
    this.appendBars(candles);
  }

  // Drawings stand on the candles' time scale: without candles they are hidden rather
  // than squeezed together, and come back where they were with the candles.
  _showDrawings(on) {
    if (this.drawingsShown === on) return;
    this.drawingsShown = on;
    this.chart.overrideOverlay({ groupId: 'drawings', visible: on });
  }

  // Older candles for the pending scroll-back request; ignored when the data was replaced since.
  resolveOlder(candles, hasMore, generation) {
    const req = this.olderRequest;
    if (!req || req.generation !== generation || generation !== this.generation) return false;
    this.olderRequest = null;
    const list = this.chart.getDataList();
    const first = list.length ? list[0].timestamp : Infinity;
    const bars = dedupeSorted((candles || []).map(toBar)).filter((b) => b.timestamp < first);
    req.callback(bars, { forward: !!hasMore && bars.length > 0 });
    return true;
  }

  cancelOlder() {
    const req = this.olderRequest;
    this.olderRequest = null;
    if (req && req.generation === this.generation) req.callback([], { forward: false });
  }

  // The forming candle changed, or a new candle opened.
  updateBar(candle) {
    if (candle) this.appendBars([candle]);
  }

  // Several new candles at once: the library recalculates its indicators and lays out
  // once, for the last one, instead of once per candle.
  // While the newest candle is in view the view follows the new ones; scrolled away from
  // it, the view stays where the trader left it.
  appendBars(candles) {
    if (!this.barCallback || !candles?.length) return;
    const list = this.chart.getDataList();
    const bars = candles.map(toBar);
    const last = bars.pop();
    const store = this.chart.getChartStore?.();
    const away = store ? store.getLastBarRightSideDiffBarCount() : 0;
    const following = away > -1;
    let added = 0;
    for (const b of bars) {
      const end = list.length ? list[list.length - 1].timestamp : -Infinity;
      if (!Number.isFinite(b.close)) continue;
      // A period that was forming (a higher timeframe's) comes again complete.
      if (b.timestamp === end) { list[list.length - 1] = b; continue; }
      if (!(b.timestamp > end)) continue;
      list.push(b);
      added += 1;
    }
    if (store && (added || (following && away < 0))) {
      store.setLastBarRightSideDiffBarCount(following ? Math.max(0, away) : away - added);
    }
    this.barCallback(last);
    this._showDrawings(true);
  }

  // Whether the newest candle is within the view (or there is none).
  latestInView() {
    const n = this.chart.getDataList().length;
    if (!n) return true;
    return this.chart.getVisibleRange().to >= n;
  }

  // The data index of the last candle drawn in the view, or -1.
  lastVisibleIndex() {
    const n = this.chart.getDataList().length;
    if (!n) return -1;
    return Math.min(n, this.chart.getVisibleRange().to) - 1;
  }

  // Recalculates the indicator panes after their values changed without a new candle.
  refreshIndicators() {
    const list = this.chart.getDataList();
    if (list.length && this.barCallback) this.barCallback({ ...list[list.length - 1] });
  }

  dataList() { return this.chart.getDataList(); }

  // The crosshair's candle time (ms) while the pointer is over the chart: `cb(ms)`, or
  // `cb(null)` when it leaves.
  onCrosshair(cb) {
    this.chart.subscribeAction('onCrosshairChange', (c) => {
      if (this.syncingCrosshair) return;
      // The library hands over the pointer's position; its candle comes from the x axis.
      const at = c && Number.isFinite(c.x) && c.paneId ? this.chart.convertFromPixel([{ x: c.x }], { paneId: PANE.candle })[0] : null;
      cb(at && Number.isFinite(at.timestamp) ? at.timestamp : null);
    });
  }

  // Shows the crosshair on the candle whose period holds `ms` (another chart's crosshair
  // time), or hides it for null.
  showCrosshairAt(ms) {
    const list = this.chart.getDataList();
    let i = list.length - 1;
    if (ms !== null) while (i >= 0 && list[i].timestamp > ms) i -= 1;
    this.syncingCrosshair = true;
    try {
      if (ms === null || i < 0) {
        this.chart.executeAction('onCrosshairChange', null);
      } else {
        const at = this.chart.convertToPixel({ dataIndex: i, timestamp: list[i].timestamp, value: list[i].close }, { paneId: PANE.candle });
        this.chart.executeAction('onCrosshairChange', { x: at.x, y: at.y, paneId: PANE.candle });
      }
    } finally {
      this.syncingCrosshair = false;
    }
  }

  // A small JPEG data URL of the chart with its drawings, at most `maxWidth` pixels wide.
  async pictureUrl(maxWidth = 720, quality = 0.7) {
    const full = this.chart.getConvertPictureUrl(true, 'jpeg', '#131722');
    const img = new Image();
    await new Promise((resolve, reject) => { img.onload = resolve; img.onerror = reject; img.src = full; });
    const scale = Math.min(1, maxWidth / img.width);
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(img.width * scale));
    canvas.height = Math.max(1, Math.round(img.height * scale));
    canvas.getContext('2d').drawImage(img, 0, 0, canvas.width, canvas.height);
    return canvas.toDataURL('image/jpeg', quality);
  }

  lastBar() {
    const list = this.chart.getDataList();
    return list.length ? list[list.length - 1] : null;
  }

  indicatorValuesAt(timeSec) {
    const { rsi, k, d } = this.series;
    return { rsi: rsi.get(timeSec), k: k.get(timeSec), d: d.get(timeSec) };
  }

  // Position in the data list under a point of the page (for seeking), or null.
  dataIndexAtClient(clientX, clientY) {
    const rect = this.el.getBoundingClientRect();
    const pt = this.chart.convertFromPixel([{ x: clientX - rect.left, y: clientY - rect.top }], { paneId: PANE.candle });
    const p = Array.isArray(pt) ? pt[0] : pt;
    if (!p || !Number.isFinite(p.dataIndex)) return null;
    const n = this.chart.getDataList().length;
    if (n === 0) return null;
    return Math.max(0, Math.min(n - 1, Math.round(p.dataIndex)));
  }

  scrollToRealTime() { this.chart.scrollToRealTime(); }

  // ---- panes -------------------------------------------------------------------------------

  // The heights the trader chose (not the small ones of a four-chart layout).
  getPaneHeights() {
    if (this.fullHeights) return { ...this.fullHeights };
    const out = {};
    for (const id of [PANE.vol, PANE.rsi, PANE.stoch]) {
      const o = this.chart.getPaneOptions(id);
      if (o && Number.isFinite(o.height)) out[id] = Math.round(o.height);
      const size = this.chart.getSize(id);
      if (size && Number.isFinite(size.height) && size.height > 0) out[id] = Math.round(size.height);
    }
    return out;
  }

  // Small indicator panes for a chart a quarter of the area high (the candles keep most of
  // it): `on` false puts back the heights it had before.
  compactPanes(on) {
    if (on === !!this.fullHeights) return;
    if (on) {
      this.fullHeights = this.getPaneHeights();   // before it is set: the real heights
      this.setPaneHeights({ [PANE.vol]: 30, [PANE.rsi]: 48, [PANE.stoch]: 48 });
    } else {
      const full = this.fullHeights;
      this.fullHeights = null;
      this.setPaneHeights(full);
    }
  }

  setPaneHeights(heights) {
    if (!heights || typeof heights !== 'object') return;
    for (const id of [PANE.vol, PANE.rsi, PANE.stoch]) {
      const h = Number(heights[id]);
      if (Number.isFinite(h) && h >= 30 && h <= 800) this.chart.setPaneOptions({ id, height: h, minHeight: 30 });
    }
  }

  // ---- drawings ----------------------------------------------------------------------------

  _drawingCallbacks() {
    const changed = () => { if (!this.suppressDrawingEvents) this.onDrawingsChanged?.(); };
    return {
      onDrawEnd: () => { this.activeTool = null; this.onToolDone?.(); changed(); },
      onPressedMoveEnd: changed,
      onRemoved: ({ overlay }) => {
        if (this.selectedDrawing === overlay.id) this.selectedDrawing = null;
        changed();
      },
      onSelected: ({ overlay }) => { this.selectedDrawing = overlay.id; },
      onDeselected: ({ overlay }) => { if (this.selectedDrawing === overlay.id) this.selectedDrawing = null; },
    };
  }

  startTool(name) {
    if (!TOOL_NAMES.has(name)) return;
    this.cancelTool();
    this.activeTool = name;
    this.chart.createOverlay({ name, groupId: 'drawings', mode: 'weak_magnet', ...this._drawingCallbacks() });
  }

  // Drops an unfinished drawing.
  cancelTool() {
    if (!this.activeTool) return;
    this.activeTool = null;
    this.suppressDrawingEvents += 1;
    try {
      for (const o of this.chart.getOverlays({ groupId: 'drawings' })) {
        if (o.currentStep !== undefined && o.totalStep !== undefined && o.currentStep > 0 && o.currentStep < o.totalStep) {
          this.chart.removeOverlay({ id: o.id });
        }
      }
      for (const o of this.chart.getOverlays({ groupId: 'drawings' })) {
        if (!o.points || o.points.length === 0) this.chart.removeOverlay({ id: o.id });
      }
    } finally {
      this.suppressDrawingEvents -= 1;
    }
  }

  deleteSelectedDrawing() {
    if (!this.selectedDrawing) return false;
    this.chart.removeOverlay({ id: this.selectedDrawing });
    this.selectedDrawing = null;
    return true;
  }

  clearDrawings({ silent = true } = {}) {
    if (silent) this.suppressDrawingEvents += 1;
    try {
      this.activeTool = null;
      this.chart.removeOverlay({ groupId: 'drawings' });
      this.selectedDrawing = null;
    } finally {
      if (silent) this.suppressDrawingEvents -= 1;
    }
  }

  // The finished drawings as plain data: tool name and points (time in seconds, price).
  serializeDrawings() {
    const out = [];
    for (const o of this.chart.getOverlays({ groupId: 'drawings' })) {
      if (!TOOL_NAMES.has(o.name)) continue;
      if (Number.isFinite(o.currentStep) && o.currentStep > 0) continue; // still being drawn
      const pts = (o.points || []).filter((p) => Number.isFinite(p.timestamp) && Number.isFinite(p.value));
      const need = Math.max(1, (o.totalStep || 2) - 1);
      if (pts.length < need) continue;
      out.push({
        tool: o.name,
        points: pts.map((p) => ({ time: Math.trunc(p.timestamp / 1000), value: p.value })),
        ...(o.lock ? { locked: true } : {}),
      });
    }
    return out;
  }

  restoreDrawings(list) {
    this.clearDrawings();
    if (!Array.isArray(list)) return;
    this.suppressDrawingEvents += 1;
    try {
      for (const d of list) {
        if (!d || !TOOL_NAMES.has(d.tool) || !Array.isArray(d.points)) continue;
        const points = d.points
          .filter((p) => p && Number.isFinite(Number(p.time)) && Number.isFinite(Number(p.value)))
          .map((p) => ({ timestamp: Number(p.time) * 1000, value: Number(p.value) }));
        if (!points.length) continue;
        this.chart.createOverlay({
          name: d.tool, groupId: 'drawings', points, lock: !!d.locked, mode: 'weak_magnet',
          visible: this.drawingsShown !== false, ...this._drawingCallbacks(),
        });
      }
    } finally {
      this.suppressDrawingEvents -= 1;
    }
  }

  // ---- trade overlays ----------------------------------------------------------------------

  // Entry, stop-loss and take-profit lines of open and pending trades; markers of entries and exits.
  // The stop-loss and take-profit lines (and a pending order's entry) can be dragged: the
  // level where one is let go goes to `this.onTradeLevel(tradeId, kind, price)`, kind being
  // 'stop_loss', 'take_profit' or 'entry_price'; the server's answer redraws the lines.
  setTrades({ open = [], pending = [], closed = [], precision = 5 }) {
    this.chart.removeOverlay({ groupId: 'trades' });
    const list = [];
    // Labels of one trade's lines stand side by side, so close levels stay readable.
    const level = (value, color, label, dashed, labelX = 8, drag = null) => ({
      name: 'bvLevel', groupId: 'trades', lock: !drag, points: [{ timestamp: this._anchorTs(), value }],
      extendData: { color, label, dashed, labelX, tradeId: drag?.id, kind: drag?.kind },
      onPressedMoveEnd: drag ? ({ overlay }) => {
        const p = overlay.points?.[0]?.value;
        if (Number.isFinite(p)) this.onTradeLevel?.(drag.id, drag.kind, p);
      } : undefined,
      onRightClick: keepOnRightClick,
    });
    const trail = (t) => (t.trailing_stop_pips ? ` · trailing ${t.trailing_stop_pips}` : '');
    for (const t of open) {
      const buy = t.direction === 'BUY';
      list.push(level(t.entry_price, '#2962ff', `${buy ? 'COMPRA' : 'VENTA'} ${fmtLots(t.lot_size)} @ ${fmtPrice(t.entry_price, precision)}`, false));
      if (t.stop_loss) list.push(level(t.stop_loss, DOWN, `SL ${fmtPrice(t.stop_loss, precision)}${trail(t)}`, true, 200, { id: t.id, kind: 'stop_loss' }));
      if (t.take_profit) list.push(level(t.take_profit, UP, `TP ${fmtPrice(t.take_profit, precision)}`, true, 310, { id: t.id, kind: 'take_profit' }));
      list.push(this._marker(t.entry_time, t.entry_price, buy, buy ? UP : DOWN, buy ? 'C' : 'V'));
    }
    for (const t of pending) {
      const buy = t.direction === 'BUY';
      const kind = pendingKind(t.direction, t.entry_price, this.lastBar()?.close) ?? '';
      list.push(level(t.entry_price, '#f0b90b', `${buy ? 'COMPRA' : 'VENTA'} ${kind} ${fmtLots(t.lot_size)} @ ${fmtPrice(t.entry_price, precision)}`, true, 8, { id: t.id, kind: 'entry_price' }));
      if (t.stop_loss) list.push(level(t.stop_loss, 'rgba(239,83,80,0.7)', 'SL pend.', true, 240, { id: t.id, kind: 'stop_loss' }));
      if (t.take_profit) list.push(level(t.take_profit, 'rgba(38,166,154,0.7)', 'TP pend.', true, 310, { id: t.id, kind: 'take_profit' }));
    }
    for (const t of closed) {
      const buy = t.direction === 'BUY';
      list.push(this._marker(t.entry_time, t.entry_price, buy, buy ? UP : DOWN, ''));
      if (t.exit_time && t.exit_price !== null && t.exit_price !== undefined) {
        const win = Number(t.pnl_usd) > 0;
        list.push(this._marker(t.exit_time, t.exit_price, !buy, win ? UP : DOWN, t.result || ''));
        list.push({
          name: 'bvLink', groupId: 'trades', lock: true,
          points: [{ timestamp: t.entry_time * 1000, value: t.entry_price }, { timestamp: t.exit_time * 1000, value: t.exit_price }],
          extendData: { color: win ? 'rgba(38,166,154,0.8)' : 'rgba(239,83,80,0.8)' },
          onRightClick: keepOnRightClick,
        });
      }
    }
    if (list.length) this.chart.createOverlay(list);
  }

  // A vertical line at the candle holding the moment a challenge was broken (null: none).
  setChallengeBreach(timeSec) {
    this.chart.removeOverlay({ groupId: 'challenge' });
    if (!Number.isFinite(timeSec)) return;
    const bars = this.chart.getDataList();
    let at = null;
    for (let i = bars.length - 1; i >= 0; i--) if (bars[i].timestamp <= timeSec * 1000) { at = bars[i]; break; }
    if (!at) return;
    this.chart.createOverlay({
      name: 'verticalStraightLine', groupId: 'challenge', lock: true,
      points: [{ timestamp: at.timestamp, value: at.close }],
      styles: { line: { color: '#ef5350', size: 2, style: 'dashed', dashedValue: [6, 4] } },
      extendData: { challenge: true },
      onRightClick: keepOnRightClick,
    });
  }

  _marker(timeSec, price, up, color, text) {
    return {
      name: 'bvMarker', groupId: 'trades', lock: true,
      points: [{ timestamp: Number(timeSec) * 1000, value: Number(price) }],
      extendData: { up, color, text, offset: 0 },
      onRightClick: keepOnRightClick,
    };
  }

  _anchorTs() {
    const last = this.lastBar();
    return last ? last.timestamp : Date.now();
  }

  // Keeps the top `px` pixels of the candle pane free of candles (for controls drawn over
  // it), or the axis' own share of the height when that is more.
  reserveTop(px) {
    const h = this.chart.getSize(PANE.candle, 'main')?.height ?? 0;
    // The share of the height to keep free, at most 45 % (the gap stays a share, below 1).
    const f = h > 0 ? Math.min(0.45, Math.max(0, px) / h) : 0;
    const top = f > TOP_GAP / (1 + TOP_GAP + BOTTOM_GAP) ? Math.ceil(((f * (1 + BOTTOM_GAP)) / (1 - f)) * 1000) / 1000 : TOP_GAP;
    if (top === this.topGap) return;
    this.topGap = top;
    this.chart.overrideYAxis({ paneId: PANE.candle, gap: { top } });
  }

  // The prices the candle pane must show besides its candles; the axis is laid out again.
  _keepInView(values) {
    const next = values.filter(Number.isFinite);
    if (next.length === this.keepInView.length && next.every((v, i) => v === this.keepInView[i])) return;
    this.keepInView = next;
    this.chart.resize();
  }

  // Order ticket lines that the user can drag; `onMove(kind, price)` reports the new level.
  // The pane makes room for them. While a line is dragged the range holds still (it widens
  // when the line is let go), so the line stays under the pointer.
  setTicketLevels(levels, onMove) {
    this.chart.removeOverlay({ groupId: 'ticket' });
    this._keepInView(['entry', 'sl', 'tp'].map((k) => levels?.[k]));
    const list = [];
    const defs = [
      ['entry', '#f0b90b', 'Entrada', 8],
      ['sl', DOWN, 'SL', 150],
      ['tp', UP, 'TP', 270],
    ];
    for (const [kind, color, label, labelX] of defs) {
      const v = levels?.[kind];
      if (!Number.isFinite(v)) continue;
      const report = ({ overlay }) => {
        const p = overlay.points?.[0]?.value;
        if (Number.isFinite(p)) onMove?.(kind, p, false);
      };
      list.push({
        name: 'bvLevel', groupId: 'ticket', lock: false, points: [{ timestamp: this._anchorTs(), value: v }],
        extendData: { color, label: `${label} (arrastrar)`, dashed: true, width: 1.5, labelX, kind },
        onPressedMoving: report,
        onPressedMoveEnd: ({ overlay }) => {
          const p = overlay.points?.[0]?.value;
          if (Number.isFinite(p)) onMove?.(kind, p, true);
        },
        onRightClick: keepOnRightClick,
      });
    }
    if (list.length) this.chart.createOverlay(list);
  }

  // The labels of the level lines as laid out: text and box in client coordinates.
  levelLabelBoxes() {
    const rect = this.el.getBoundingClientRect();
    const yAxis = { convertToPixel: (value) => this.chart.convertToPixel({ value }, { paneId: PANE.candle }).y };
    return this.chart.getOverlays({ name: 'bvLevel' }).filter((o) => o.extendData?.label).map((o) => {
      const y = rect.top + yAxis.convertToPixel(o.points[0].value);
      const x = rect.left + labelX(this.chart, o, yAxis);
      return { label: o.extendData.label, left: x, right: x + labelWidth(o.extendData.label), top: y - LABEL_H / 2, bottom: y + LABEL_H / 2 };
    });
  }

  clearTicketLevels() {
    this.chart.removeOverlay({ groupId: 'ticket' });
    this._keepInView([]);
  }

  // Where a ticket line lies on the page (client coordinates of its y and of the candle
  // pane's top and bottom), or null: for whoever needs to point at it.
  ticketLineClientY(kind) {
    const o = this.chart.getOverlays({ groupId: 'ticket' }).find((x) => x.extendData?.kind === kind);
    if (!o) return null;
    const px = this.chart.convertToPixel(o.points[0], { paneId: PANE.candle });
    const rect = this.el.getBoundingClientRect();
    const main = this.chart.getSize(PANE.candle, 'main');
    return { y: rect.top + px.y, paneTop: rect.top + main.top, paneBottom: rect.top + main.top + main.height };
  }
}

// Rows up to and including the first one on which each series is defined, with the
// default parameters (RSI 14; Stochastic 14, 3, 3). The server fills the rows before that
// with the first defined value; those are not drawn.
const WARM_UP = { rsi: 14, k: 16, d: 18 };

// Points of a list that starts at the beginning of a computed range carry the filled value
// on their first WARM_UP - 1 rows: a run of that many equal values, then the real one.
function filledLead(points, warm) {
  if (points.length < warm) return 0;
  const first = points[0].value;
  for (let i = 1; i < warm; ++i) if (points[i].value !== first) return 0;
  return warm - 1;
}

function mergePoints(map, points, warm = 1) {
  if (!Array.isArray(points)) return;
  const ok = [];
  for (const p of points) {
    if (p && Number.isFinite(p.time) && p.value !== null && p.value !== undefined && Number.isFinite(Number(p.value))) {
      ok.push({ time: p.time, value: Number(p.value) });
    }
  }
  ok.sort((a, b) => a.time - b.time);
  for (let i = filledLead(ok, warm); i < ok.length; ++i) map.set(ok[i].time, ok[i].value);
}

function dedupeSorted(bars) {
  const ok = bars.filter((b) => Number.isFinite(b.timestamp) && Number.isFinite(b.close));
  ok.sort((a, b) => a.timestamp - b.timestamp);
  const out = [];
  for (const b of ok) {
    if (out.length && out[out.length - 1].timestamp === b.timestamp) out[out.length - 1] = b;
    else out.push(b);
  }
  return out;
}

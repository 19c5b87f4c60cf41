// Studies on a chart: the kinds the server computes with their parameters, the values the
// server sent (keyed by candle time) drawn as klinecharts indicators, and the dialog that
// adds, edits and removes them. Nothing is computed in the page.
import { registerIndicator } from '../vendor/klinecharts.js';
import { closeDialog, openDialog } from './dialogs.js';

const SOURCES = ['close', 'open', 'high', 'low', 'hl2', 'hlc3', 'ohlc4'];
const period = (value) => ({ name: 'period', label: 'Periodo', type: 'int', value });
const source = (value = 'close') => ({ name: 'source', label: 'Fuente', type: 'source', value });

// Each kind: its label, its pane ('price' over the candles or 'own'), its lines, its
// parameters with their defaults (as the server's) and the decimals its values are shown
// with (`digits`: the instrument's price decimals unless given).
export const STUDY_KINDS = {
  sma: { label: 'Media móvil simple (SMA)', short: 'SMA', pane: 'price', lines: ['sma'], params: [period(20), source()] },
  ema: { label: 'Media móvil exponencial (EMA)', short: 'EMA', pane: 'price', lines: ['ema'], params: [period(20), source()] },
  wma: { label: 'Media móvil ponderada (WMA)', short: 'WMA', pane: 'price', lines: ['wma'], params: [period(20), source()] },
  bollinger: {
    label: 'Bandas de Bollinger', short: 'BB', pane: 'price', lines: ['middle', 'upper', 'lower'],
    params: [period(20), { name: 'multiplier', label: 'Desviaciones', type: 'real', value: 2 }, source()],
  },
  macd: {
    label: 'MACD', short: 'MACD', pane: 'own', lines: ['macd', 'signal', 'histogram'],
    params: [
      { name: 'fast', label: 'Rápida', type: 'int', value: 12 },
      { name: 'slow', label: 'Lenta', type: 'int', value: 26 },
      { name: 'signal', label: 'Señal', type: 'int', value: 9 },
      source(),
    ],
  },
  atr: { label: 'Rango verdadero medio (ATR)', short: 'ATR', pane: 'own', lines: ['atr'], params: [period(14)] },
  adx: { label: 'ADX / DMI', short: 'ADX', pane: 'own', lines: ['adx', 'plus_di', 'minus_di'], params: [period(14)], digits: 2 },
  vwap: { label: 'VWAP (por sesión)', short: 'VWAP', pane: 'price', lines: ['vwap'], params: [source('hlc3')] },
  ichimoku: {
    label: 'Ichimoku', short: 'Ichimoku', pane: 'price', lines: ['conversion', 'base', 'span_a', 'span_b', 'lagging'],
    params: [
      { name: 'conversion', label: 'Tenkan', type: 'int', value: 9 },
      { name: 'base', label: 'Kijun', type: 'int', value: 26 },
      { name: 'span_b', label: 'Senkou B', type: 'int', value: 52 },
      { name: 'displacement', label: 'Desplazamiento', type: 'int', value: 26 },
    ],
  },
  psar: {
    label: 'SAR parabólico', short: 'SAR', pane: 'price', lines: ['sar'],
    params: [
      { name: 'step', label: 'Paso', type: 'real', value: 0.02 },
      { name: 'max', label: 'Máximo', type: 'real', value: 0.2 },
    ],
  },
  volume_ma: { label: 'Media de volumen', short: 'Vol MA', pane: 'own', lines: ['volume_ma'], params: [period(20)], digits: 1 },
  pivots: { label: 'Puntos pivote (diarios)', short: 'Pivotes', pane: 'price', lines: ['p', 'r1', 's1', 'r2', 's2', 'r3', 's3'], params: [] },
};

const DEFAULT_COLOURS = ['#f5a623', '#26c6da', '#ab47bc', '#66bb6a', '#ef5350', '#ffee58', '#8d6e63'];

// A study's short text: "SMA 20 close".
export function studyLabel(setup) {
  const kind = STUDY_KINDS[setup.kind];
  if (!kind) return setup.kind;
  const values = kind.params.map((p) => setup.params?.[p.name] ?? p.value);
  return [kind.short, ...values].join(' ');
}

// The colour of line `k` of a study drawn in `colour`: the first line in it, the others
// fainter.
function lineColour(colour, k) {
  if (k === 0) return colour;
  const alpha = Math.max(0.35, 0.85 - 0.12 * k);
  const n = parseInt(colour.slice(1, 7), 16);
  return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},${alpha})`;
}

let registered = false;
function registerStudy() {
  if (registered) return;
  registered = true;
  // Each study is an instance of this one, with its own lines, calculation and styles.
  registerIndicator({ name: 'BV_STUDY', calcParams: [], figures: [], calc: (list) => list.map(() => ({})) });
}

// Same setups, same order: nothing to redraw.
export function sameSetups(a, b) {
  return JSON.stringify(a || []) === JSON.stringify(b || []);
}

// The studies of one chart: the set shown and the values the server sent for it.
export class StudyLayer {
  constructor(view) {
    registerStudy();
    this.view = view;
    this.setups = [];
    // Study id → { lines: [{name, offset}], byTime: Map(seconds → values per line) }.
    this.values = new Map();
    this.shown = [];   // indicator ids on the chart
  }

  // The set drawn becomes `setups`; values of studies no longer in it are dropped.
  setSetups(setups) {
    const list = Array.isArray(setups) ? setups.filter((s) => STUDY_KINDS[s?.kind]) : [];
    if (sameSetups(list, this.setups) && this.shown.length === list.length) return;
    for (const id of this.shown) this.view.chart.removeIndicator({ id });
    this.shown = [];
    this.setups = list.map((s) => ({ ...s, params: { ...(s.params || {}) } }));
    this.values.clear();
    this.setups.forEach((s, i) => this._create(s, i));
  }

  clearValues() {
    this.values.clear();
    this.view.refreshIndicators();
  }

  // Values of a run of candles ({times, studies}) merged in; a run that starts at or before
  // the chart's first candle replaces every value held.
  apply(rows, { refresh = true } = {}) {
    const times = Array.isArray(rows?.times) ? rows.times : [];
    if (!times.length || !Array.isArray(rows.studies)) return;
    const first = this.view.chart.getDataList()[0];
    if (first && times[0] * 1000 <= first.timestamp) this.values.clear();
    for (const st of rows.studies) {
      if (!st || !Array.isArray(st.lines)) continue;
      let entry = this.values.get(st.id);
      if (!entry) {
        entry = { lines: [], byTime: new Map() };
        this.values.set(st.id, entry);
      }
      entry.lines = st.lines.map((l) => ({ name: l.name, offset: Number(l.offset) || 0 }));
      times.forEach((t, j) => entry.byTime.set(t, st.lines.map((l) => {
        const v = l.values?.[j];
        return v === null || v === undefined ? undefined : Number(v);
      })));
    }
    if (refresh) this.view.refreshIndicators();
  }

  _create(setup, i) {
    const kind = STUDY_KINDS[setup.kind];
    const colour = /^#[0-9a-fA-F]{6}/.test(setup.colour || '') ? setup.colour : DEFAULT_COLOURS[i % DEFAULT_COLOURS.length];
    const id = `bv_study_${setup.id}`;
    const onPrice = kind.pane === 'price';
    const created = this.view.chart.createIndicator({
      name: 'BV_STUDY',
      id,
      paneId: onPrice ? 'candle_pane' : `pane_study_${setup.id}`,
      shortName: studyLabel(setup),
      precision: kind.digits ?? (this.view.chart.getSymbol?.()?.pricePrecision ?? 5),
      figures: kind.lines.map((name) => (name === 'histogram'
        ? { key: name, title: `${name}: `, type: 'bar', baseValue: 0, styles: ({ data }) => ({ color: (data.current?.histogram ?? 0) >= 0 ? 'rgba(38,166,154,0.55)' : 'rgba(239,83,80,0.55)' }) }
        : { key: name, title: `${name}: `, type: 'line' })),
      styles: { lines: kind.lines.map((_, k) => ({ color: lineColour(colour, k), size: k === 0 ? 1.6 : 1.1 })) },
      calc: (list) => this._calc(setup.id, kind, list),
      ...(setup.kind === 'ichimoku' ? { draw: (args) => this._drawCloud(setup.id, args) } : {}),
    }, onPrice);
    if (created) this.shown.push(id);
  }

  // Ichimoku's cloud: the band between its leading spans filled (green while span A is above
  // span B, red below), and the spans drawn on past the last candle as far as they lead, as
  // they are made from candles already shown. The lines themselves are the figures'.
  _drawCloud(studyId, { ctx, chart, indicator, xAxis, yAxis }) {
    const entry = this.values.get(studyId);
    const list = chart.getDataList();
    const a = entry?.lines.findIndex((l) => l.name === 'span_a') ?? -1;
    const b = entry?.lines.findIndex((l) => l.name === 'span_b') ?? -1;
    if (!list.length || a < 0 || b < 0) return false;
    const shift = entry.lines[a].offset;
    const from = Math.max(0, chart.getVisibleRange().from - 1);
    const points = [];
    for (let j = from; j < list.length + shift; j += 1) {
      const src = list[j - shift];
      const v = src && entry.byTime.get(Math.trunc(src.timestamp / 1000));
      if (!v || !Number.isFinite(v[a]) || !Number.isFinite(v[b])) continue;
      points.push({ x: xAxis.convertToPixel(j), ya: yAxis.convertToPixel(v[a]), yb: yAxis.convertToPixel(v[b]), up: v[a] >= v[b], ahead: j >= list.length });
    }
    ctx.save();
    for (let k = 1; k < points.length; k += 1) {
      const p = points[k - 1];
      const q = points[k];
      ctx.fillStyle = q.up ? 'rgba(38,166,154,0.14)' : 'rgba(239,83,80,0.14)';
      ctx.beginPath();
      ctx.moveTo(p.x, p.ya);
      ctx.lineTo(q.x, q.ya);
      ctx.lineTo(q.x, q.yb);
      ctx.lineTo(p.x, p.yb);
      ctx.closePath();
      ctx.fill();
    }
    const ahead = points.filter((p, k) => p.ahead || points[k + 1]?.ahead);
    const colours = indicator.styles?.lines || [];
    for (const [line, key] of [[a, 'ya'], [b, 'yb']]) {
      ctx.strokeStyle = colours[line]?.color || '#9598a1';
      ctx.lineWidth = 1;
      ctx.beginPath();
      ahead.forEach((p, k) => (k ? ctx.lineTo(p.x, p[key]) : ctx.moveTo(p.x, p[key])));
      ctx.stroke();
    }
    ctx.restore();
    return false;
  }

  // The study's values for each candle of the chart: line k of candle i is the value the
  // server gave for the candle `offset` places before it (warm-up values are left out).
  _calc(studyId, kind, list) {
    const entry = this.values.get(studyId);
    return list.map((bar, i) => {
      const out = {};
      if (!entry) return out;
      kind.lines.forEach((name, k) => {
        const offset = entry.lines[k]?.offset ?? 0;
        const at = list[i - offset];
        const v = at ? entry.byTime.get(Math.trunc(at.timestamp / 1000))?.[k] : undefined;
        if (Number.isFinite(v)) out[name] = v;
      });
      return out;
    });
  }
}

// The dialog of a chart's studies: the list with edit and remove, and a form to add one or
// change the one being edited. `onChange(setups)` receives the whole new set.
export class StudiesDialog {
  constructor() {
    this.el = document.getElementById('dlg-studies');
    this.kindSel = document.getElementById('sd-kind');
    this.paramsEl = document.getElementById('sd-params');
    this.colourEl = document.getElementById('sd-colour');
    this.listEl = document.getElementById('sd-list');
    this.applyBtn = document.getElementById('sd-apply');
    this.errorEl = document.getElementById('sd-error');
    for (const [name, kind] of Object.entries(STUDY_KINDS)) this.kindSel.add(new Option(kind.label, name));
    this.kindSel.addEventListener('change', () => this._fillParams(this.kindSel.value));
    this.applyBtn.addEventListener('click', () => this._apply());
    document.getElementById('sd-close').addEventListener('click', () => closeDialog('dlg-studies'));
    document.getElementById('sd-new').addEventListener('click', () => this._edit(null));
    this.setups = [];
    this.editing = null;
    this.onChange = null;
  }

  open(setups, onChange) {
    this.setups = (setups || []).map((s) => ({ ...s, params: { ...(s.params || {}) } }));
    this.onChange = onChange;
    this._renderList();
    this._edit(null);
    openDialog('dlg-studies');
  }

  _renderList() {
    this.listEl.replaceChildren();
    if (!this.setups.length) {
      const empty = document.createElement('div');
      empty.className = 'muted';
      empty.textContent = 'Ningún estudio en este gráfico.';
      this.listEl.append(empty);
    }
    this.setups.forEach((s) => {
      const row = document.createElement('div');
      row.className = 'study-row';
      row.dataset.id = s.id;
      const swatch = document.createElement('span');
      swatch.className = 'study-swatch';
      swatch.style.background = s.colour || '#f5a623';
      const name = document.createElement('span');
      name.className = 'study-name';
      name.textContent = studyLabel(s);
      const edit = document.createElement('button');
      edit.className = 'btn ghost study-edit';
      edit.textContent = 'Editar';
      edit.addEventListener('click', () => this._edit(s.id));
      const remove = document.createElement('button');
      remove.className = 'btn ghost study-remove';
      remove.textContent = 'Quitar';
      remove.addEventListener('click', () => {
        this.setups = this.setups.filter((x) => x.id !== s.id);
        if (this.editing === s.id) this._edit(null);
        this._changed();
      });
      row.append(swatch, name, edit, remove);
      this.listEl.append(row);
    });
  }

  // The form for study `id`, or for a new one (null).
  _edit(id) {
    const s = this.setups.find((x) => x.id === id) || null;
    this.editing = s ? s.id : null;
    this.kindSel.disabled = !!s;
    this.kindSel.value = s ? s.kind : (this.kindSel.value || 'sma');
    this._fillParams(this.kindSel.value, s?.params);
    this.colourEl.value = s?.colour || DEFAULT_COLOURS[this.setups.length % DEFAULT_COLOURS.length];
    this.applyBtn.textContent = s ? 'Guardar cambios' : 'Añadir';
    document.getElementById('sd-form-title').textContent = s ? `Editar ${studyLabel(s)}` : 'Añadir estudio';
    this.errorEl.hidden = true;
  }

  _fillParams(kindName, values = {}) {
    const kind = STUDY_KINDS[kindName];
    this.paramsEl.replaceChildren();
    for (const p of kind?.params || []) {
      const label = document.createElement('label');
      label.textContent = p.label;
      let input;
      if (p.type === 'source') {
        input = document.createElement('select');
        for (const src of SOURCES) input.add(new Option(src, src));
      } else {
        input = document.createElement('input');
        input.type = 'number';
        input.step = p.type === 'int' ? '1' : 'any';
        input.min = p.type === 'int' ? '1' : '0';
      }
      input.dataset.param = p.name;
      input.value = String(values?.[p.name] ?? p.value);
      label.append(input);
      this.paramsEl.append(label);
    }
  }

  _apply() {
    const kindName = this.kindSel.value;
    const kind = STUDY_KINDS[kindName];
    const params = {};
    for (const p of kind.params) {
      const raw = this.paramsEl.querySelector(`[data-param="${p.name}"]`).value;
      const v = p.type === 'source' ? raw : Number(raw);
      if (p.type !== 'source' && (!Number.isFinite(v) || v <= 0 || (p.type === 'int' && !Number.isInteger(v)))) {
        this.errorEl.textContent = `${p.label}: ${p.type === 'int' ? 'un número entero desde 1' : 'un número mayor que 0'}`;
        this.errorEl.hidden = false;
        return;
      }
      params[p.name] = v;
    }
    const colour = this.colourEl.value;
    if (this.editing) {
      this.setups = this.setups.map((s) => (s.id === this.editing ? { ...s, params, colour } : s));
    } else {
      let n = 1;
      while (this.setups.some((s) => s.id === `${kindName}-${n}`)) n += 1;
      this.setups.push({ id: `${kindName}-${n}`, kind: kindName, params, colour });
    }
    this._edit(null);
    this._changed();
  }

  _changed() {
    this._renderList();
    this.onChange?.(this.setups.map((s) => ({ ...s, params: { ...s.params } })));
  }
}

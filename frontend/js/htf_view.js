// The charts beside the replay chart (H4 beside M15, say; a layout of up to four charts):
// the same instrument at their own timeframes, their candles made by the server from the
// candles already revealed, with their own RSI and Stochastic. Every chart follows the one
// replay clock: the server sends a chart's whole view (replay_htf) after a rewind, a jump
// or a pause, and the periods a step changed (replay_htf_update, its last candle still
// forming) after every step. Each message names its chart (`slot`).
import { ChartView } from './chart.js';
import { TIMEFRAMES, TF_SECONDS } from './format.js';

// What a view needs from the replay desk: send(msg), instrument(), precision(),
// displayName(symbol), dropUpdates() (a pause is on its way: play messages still arriving
// are for candles the page will not show), relayout() (a chart was shown or hidden) and
// crosshair(ms, from) (the pointer's candle time on one chart, for the others).
export class HigherTimeframeView {
  constructor({ el, select, socket, desk, slot = 0 }) {
    this.el = el;
    this.select = select;
    this.desk = desk;
    this.slot = slot;
    this.chart = null; // made when first shown: klinecharts needs a visible element
    this.timeframe = '';
    this.options = [];
    this.select.addEventListener('change', () => this.choose(this.select.value));
    const mine = (m) => (Number(m.slot) || 0) === this.slot;
    socket.on('replay_htf', (m) => { if (mine(m)) this._whole(m); });
    socket.on('replay_htf_update', (m) => { if (mine(m)) this._update(m); });
  }

  // The choices that divide into whole periods of the replay's timeframe: above it for the
  // first chart beside it, from it on for the others.
  setReplayTimeframe(tf) {
    const base = TF_SECONDS[tf];
    this.options = TIMEFRAMES.filter((t) => base && TF_SECONDS[t] % base === 0 && (TF_SECONDS[t] > base || (this.slot > 0 && t === tf)));
    this.select.innerHTML = ['<option value="">—</option>', ...this.options.map((t) => `<option value="${t}">${t}</option>`)].join('');
    if (!this.options.includes(this.timeframe)) this.timeframe = '';
    this.select.value = this.timeframe;
    this._show(!!this.timeframe);
  }

  // Asks the server for the view (after a load, a timeframe change or a reconnection too).
  choose(tf) {
    this.timeframe = tf || '';
    this.select.value = this.timeframe;
    this.desk.send({ type: 'replay_htf', timeframe: this.timeframe || null, slot: this.slot });
    if (!this.timeframe) this._show(false);
  }

  refresh() {
    if (this.timeframe) this.desk.send({ type: 'replay_htf', timeframe: this.timeframe, slot: this.slot });
  }

  hide() {
    this._show(false);
  }

  shown() {
    return !this.el.hidden;
  }

  _show(on) {
    if (this.el.hidden === !on) return;
    this.el.hidden = !on;
    if (on && !this.chart) {
      this.chart = new ChartView(this.el, { seriesKey: `_htf${this.slot || ''}` });
      this.chart.onCrosshair((ms) => this.desk.crosshair(ms, this));
    }
    this.desk.relayout();
  }

  _whole(m) {
    if (!m.timeframe) { this._show(false); return; }
    if (m.timeframe !== this.timeframe) return;
    this._show(true);
    const c = this.chart;
    c.setSymbol({ ticker: `${this.desk.displayName(this.desk.instrument())} · ${m.timeframe}`, precision: this.desk.precision() });
    c.setTimeframe(m.timeframe);
    c.clearIndicators();
    c.addIndicatorPoints(m.indicators);
    c.setData(Array.isArray(m.candles) ? m.candles : []);
  }

  _update(m) {
    if (!this.chart || m.timeframe !== this.timeframe || this.el.hidden || this.desk.dropUpdates()) return;
    this.chart.addIndicatorPoints(m.indicators);
    const list = this.chart.dataList();
    const last = list.length ? list[list.length - 1].timestamp / 1000 : -Infinity;
    const candles = (Array.isArray(m.candles) ? m.candles : []).filter((c) => Number(c.time) >= last);
    // The period that was forming is completed first, then the new ones follow.
    if (candles.length && Number(candles[0].time) === last) this.chart.updateBar(candles.shift());
    if (candles.length) this.chart.appendBars(candles);
    else this.chart.refreshIndicators();
  }

  // For tests and the status line: the candles the view holds now.
  candles() {
    return this.chart ? this.chart.dataList() : [];
  }
}

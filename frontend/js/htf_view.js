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
// are for candles the page will not show), relayout() (a chart was shown or hidden),
// crosshair(ms, from) (the pointer's candle time on one chart, for the others),
// openStudies(setups, onChange) (the studies dialog) and saveUi() (a chart's studies changed).
// Each chart has its own studies: the server computes them over the chart's periods and
// sends their values (replay_studies with the chart's `slot`) after each of its views.
export class HigherTimeframeView {
  constructor({ el, select, socket, desk, slot = 0 }) {
    this.el = el;
    this.select = select;
    this.desk = desk;
    this.slot = slot;
    this.chart = null; // made when first shown: klinecharts needs a visible element
    this.timeframe = '';
    this.options = [];
    this.setups = [];
    this.takeStudies = false; // the last view or update was taken: its studies' values are too
    this.select.addEventListener('change', () => this.choose(this.select.value));
    this.studiesBtn = document.createElement('button');
    this.studiesBtn.className = 'side-studies';
    this.studiesBtn.textContent = 'Estudios';
    this.studiesBtn.title = 'Estudios de este gráfico';
    this.studiesBtn.addEventListener('click', () => this.desk.openStudies(this.setups, (setups) => this.setStudies(setups)));
    this.el.append(this.studiesBtn);
    const mine = (m) => (Number(m.slot) || 0) === this.slot;
    socket.on('replay_htf', (m) => { if (mine(m)) this._whole(m); });
    socket.on('replay_htf_update', (m) => { if (mine(m)) this._update(m); });
    socket.on('replay_studies', (m) => { if (Number.isInteger(m.slot) && m.slot === this.slot) this._studies(m); });
  }

  // The chart's studies: drawn, sent to the server (which answers with their values) and
  // kept in the UI state.
  setStudies(setups) {
    this.restoreStudies(setups);
    if (this.timeframe) this._sendStudies();
    this.desk.saveUi();
  }

  // The set kept in the UI state, taken without asking the server (a view asks for it).
  restoreStudies(setups) {
    this.setups = Array.isArray(setups) ? setups : [];
    this.chart?.studies.setSetups(this.setups);
  }

  _sendStudies() {
    this.desk.send({ type: 'replay_set_studies', studies: this.setups, slot: this.slot });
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

  // Asks the server for the view (after a load, a timeframe change or a reconnection too),
  // and gives it the chart's studies: a new replay, or a server restarted, has none.
  choose(tf) {
    this.timeframe = tf || '';
    this.select.value = this.timeframe;
    this.desk.send({ type: 'replay_htf', timeframe: this.timeframe || null, slot: this.slot });
    if (!this.timeframe) this._show(false);
    else if (this.setups.length) this._sendStudies();
  }

  refresh() {
    if (this.timeframe) this.choose(this.timeframe);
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
      this.chart.studies.setSetups(this.setups);
    }
    this.desk.relayout();
  }

  _whole(m) {
    // The studies' values come right after the view they belong to.
    this.takeStudies = false;
    if (!m.timeframe) { this._show(false); return; }
    if (m.timeframe !== this.timeframe) return;
    this.takeStudies = true;
    this._show(true);
    const c = this.chart;
    c.setSymbol({ ticker: `${this.desk.displayName(this.desk.instrument())} · ${m.timeframe}`, precision: this.desk.precision() });
    c.setTimeframe(m.timeframe);
    c.clearIndicators();
    c.addIndicatorPoints(m.indicators);
    c.setData(Array.isArray(m.candles) ? m.candles : []);
  }

  _update(m) {
    this.takeStudies = false;
    if (!this.chart || m.timeframe !== this.timeframe || this.el.hidden || this.desk.dropUpdates()) return;
    this.takeStudies = true;
    this.chart.addIndicatorPoints(m.indicators);
    const list = this.chart.dataList();
    const last = list.length ? list[list.length - 1].timestamp / 1000 : -Infinity;
    const candles = (Array.isArray(m.candles) ? m.candles : []).filter((c) => Number(c.time) >= last);
    // The period that was forming is completed first, then the new ones follow.
    if (candles.length && Number(candles[0].time) === last) this.chart.updateBar(candles.shift());
    if (candles.length) this.chart.appendBars(candles);
    else this.chart.refreshIndicators();
  }

  // Values of the chart's studies over the periods its last view or update held (or, as the
  // answer to a new set, over its view).
  _studies(m) {
    if (!this.chart || m.timeframe !== this.timeframe || this.el.hidden || !this.takeStudies) return;
    this.chart.studies.setSetups(m.setups);
    this.chart.studies.apply(m);
  }

  // For tests and the status line: the candles the view holds now.
  candles() {
    return this.chart ? this.chart.dataList() : [];
  }
}

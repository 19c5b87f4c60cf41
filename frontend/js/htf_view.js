// A higher timeframe beside the replay chart (H4 beside M15, say): the same instrument, its
// candles made by the server from the candles already revealed, with its own RSI and
// Stochastic. Both charts follow the one replay clock: the server sends the whole view
// (replay_htf) after a rewind, a jump or a pause, and the periods a step changed
// (replay_htf_update, its last candle still forming) after every step.
import { ChartView } from './chart.js';
import { TIMEFRAMES, TF_SECONDS } from './format.js';

// What the view needs from the replay desk: send(msg), instrument(), timeframe(),
// precision(), displayName(symbol), dropUpdates() (a pause is on its way: play messages
// still arriving are for candles the page will not show).
export class HigherTimeframeView {
  constructor({ wrap, el, select, socket, desk }) {
    this.wrap = wrap;
    this.el = el;
    this.select = select;
    this.desk = desk;
    this.chart = null; // made when first shown: klinecharts needs a visible element
    this.timeframe = '';
    this.select.addEventListener('change', () => this.choose(this.select.value));
    socket.on('replay_htf', (m) => this._whole(m));
    socket.on('replay_htf_update', (m) => this._update(m));
  }

  // The choices above the replay's timeframe that divide into whole periods of it.
  setReplayTimeframe(tf) {
    const base = TF_SECONDS[tf];
    const options = TIMEFRAMES.filter((t) => base && TF_SECONDS[t] > base && TF_SECONDS[t] % base === 0);
    this.select.innerHTML = ['<option value="">—</option>', ...options.map((t) => `<option value="${t}">${t}</option>`)].join('');
    if (!options.includes(this.timeframe)) this.timeframe = '';
    this.select.value = this.timeframe;
    this._show(!!this.timeframe);
  }

  // Asks the server for the view (after a load, a timeframe change or a reconnection too).
  choose(tf) {
    this.timeframe = tf || '';
    this.select.value = this.timeframe;
    this.desk.send({ type: 'replay_htf', timeframe: this.timeframe || null });
    if (!this.timeframe) this._show(false);
  }

  refresh() {
    if (this.timeframe) this.desk.send({ type: 'replay_htf', timeframe: this.timeframe });
  }

  hide() {
    this._show(false);
  }

  _show(on) {
    this.el.hidden = !on;
    this.wrap.classList.toggle('split', on);
    if (on && !this.chart) this.chart = new ChartView(this.el, { seriesKey: '_htf' });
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

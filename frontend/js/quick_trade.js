// The one-click buttons over the replay chart: sell at the bid (the candles' price), buy at
// the ask, with the ticket's lots.
import { fmtLots, fmtPrice } from './format.js';

const $ = (id) => document.getElementById(id);

// `quote()` -> { close, precision, pipFactor, spreadPips }, or null with no replay shown;
// `onTrade(direction)`.
export class QuickTrade {
  constructor({ chart, quote, onTrade }) {
    this.chart = chart;
    this.quote = quote;
    $('qt-buy').addEventListener('click', () => onTrade('BUY'));
    $('qt-sell').addEventListener('click', () => onTrade('SELL'));
    // The buttons move when a higher timeframe opens beside the chart, and the room they
    // need is a share of a pane that changes with the window.
    new MutationObserver(() => this.render()).observe($('chart-wrap'), { attributes: true, attributeFilter: ['class'] });
    new ResizeObserver(() => this.render()).observe(chart.el);
  }

  render() {
    const box = $('quick-trade');
    const q = this.quote();
    const hide = !q;
    if (box.hidden !== hide) box.hidden = hide;
    // The candles stay below the buttons: the newest ones lie under them otherwise.
    this.chart.reserveTop(hide ? 0 : box.offsetTop + box.offsetHeight + 8);
    if (hide) return;
    const { close, precision: p } = q;
    const ask = Number.isFinite(close) ? close + (q.spreadPips || 0) / q.pipFactor : null;
    $('qt-bid').textContent = Number.isFinite(close) ? fmtPrice(close, p) : '—';
    $('qt-ask').textContent = ask !== null ? fmtPrice(ask, p) : '—';
    const lots = $('tk-lots').value;
    $('qt-lots').textContent = lots ? `${fmtLots(Number(lots))} lotes` : '';
  }
}

// Replay statistics (the figures from the server) and the closed-trade balance curve.
import {
  fmtMoney, fmtNum, fmtPercent, fmtSigned, fmtInt,
} from './format.js';

const FIGURES = [
  ['total_trades', 'Operaciones', (v) => fmtInt(v)],
  // From the counts when the server sends them: its rate is rounded to two decimals.
  ['win_rate', 'Acierto', (v, s) => fmtPercent(Number.isFinite(s.winning_trades) && s.total_trades > 0 ? s.winning_trades / s.total_trades : v)],
  // With winners and no loss the ratio has no finite value (the server sends the profit).
  ['profit_factor', 'Factor benef.', (v, s) => (noLoss(s) ? '∞' : fmtNum(v, 2))],
  ['rr_ratio', 'Ratio R:R', (v) => fmtNum(v, 2)],
  ['total_pnl_usd', 'Resultado', (v) => fmtSigned(v), true],
  ['total_pnl_pips', 'Pips', (v) => fmtSigned(v, 1), true],
  ['avg_win_usd', 'Ganancia media', (v) => fmtSigned(v), true],
  ['avg_loss_usd', 'Pérdida media', (v) => fmtSigned(v), true],
  ['best_trade_usd', 'Mejor', (v) => fmtSigned(v), true],
  ['worst_trade_usd', 'Peor', (v) => fmtSigned(v), true],
  ['max_drawdown_usd', 'Drawdown máx.', (v) => fmtMoney(v)],
  ['open_pnl_usd', 'P/L abierto', (v) => fmtSigned(v), true],
  // Only trades with a stop-loss have an R: how many of the closed ones it covers.
  ['expectancy_r', 'Esperanza (R)', (v, s) => (Number.isFinite(s.expectancy_r_trades)
    ? `${fmtSigned(v, 2)} (${fmtInt(s.expectancy_r_trades)} de ${fmtInt(s.total_trades)})` : fmtSigned(v, 2)), true],
  ['max_win_streak', 'Racha ganadora', (v) => fmtInt(v)],
  ['max_loss_streak', 'Racha perdedora', (v) => fmtInt(v)],
  ['gross_profit_usd', 'Beneficio bruto', (v) => fmtMoney(v)],
  ['gross_loss_usd', 'Pérdida bruta', (v) => fmtMoney(v)],
  ['total_costs_usd', 'Costes', (v) => fmtMoney(v)],
];

// Winners and no loss: the profit factor has no finite value.
function noLoss(s) {
  if (s.gross_loss_usd !== undefined) return Number(s.gross_profit_usd) > 0 && Number(s.gross_loss_usd) === 0;
  return Number(s.total_trades) > 0 && Number(s.win_rate) > 0 && Number(s.avg_loss_usd) === 0;
}

export class StatsView {
  constructor() {
    this.el = document.getElementById('stats');
    this.canvas = document.getElementById('equity');
    this.lastLabel = document.getElementById('equity-last');
    this.stats = {};
    this.curve = [];
    this.el.innerHTML = FIGURES.map(([k, label]) => `<div class="stat" data-k="${k}"><span>${label}</span><b>—</b></div>`).join('');
    new ResizeObserver(() => this.drawCurve()).observe(this.canvas);
  }

  setStats(stats) {
    if (!stats || typeof stats !== 'object') return;
    this.stats = stats;
    for (const [k, , fmt, signed] of FIGURES) {
      const b = this.el.querySelector(`[data-k="${k}"] b`);
      const v = stats[k];
      b.textContent = v === undefined ? '—' : fmt(v, stats); // each writes null as —
      b.classList.toggle('pos', !!signed && Number(v) > 0);
      b.classList.toggle('neg', !!signed && Number(v) < 0);
    }
  }

  reset() {
    this.setStats(Object.fromEntries(FIGURES.map(([k]) => [k, 0])));
    this.setCurve(0, []);
  }

  // Balance after each closed trade, in closing order, starting from the initial balance.
  setCurve(initialBalance, closedTrades) {
    const pts = [Number(initialBalance) || 0];
    let bal = pts[0];
    for (const t of closedTrades || []) {
      bal += Number(t.pnl_usd) || 0;
      pts.push(bal);
    }
    this.curve = pts;
    this.lastLabel.textContent = closedTrades?.length ? fmtMoney(bal) : '';
    this.drawCurve();
  }

  drawCurve() {
    const c = this.canvas;
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(10, c.clientWidth);
    const h = Math.max(10, c.clientHeight);
    if (c.width !== Math.round(w * dpr) || c.height !== Math.round(h * dpr)) {
      c.width = Math.round(w * dpr);
      c.height = Math.round(h * dpr);
    }
    const ctx = c.getContext('2d');
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const pts = this.curve;
    const pad = { l: 6, r: 6, t: 8, b: 8 };
    ctx.font = '10px sans-serif';
    if (pts.length < 2) {
      ctx.fillStyle = '#6a6d78';
      ctx.textAlign = 'center';
      ctx.fillText('Sin operaciones cerradas', w / 2, h / 2 + 3);
      return;
    }
    let min = Math.min(...pts);
    let max = Math.max(...pts);
    if (max - min < 1e-9) { max += 1; min -= 1; }
    const x = (i) => pad.l + (i / (pts.length - 1)) * (w - pad.l - pad.r);
    const y = (v) => pad.t + (1 - (v - min) / (max - min)) * (h - pad.t - pad.b);
    // starting balance reference
    ctx.strokeStyle = 'rgba(149,152,161,0.35)';
    ctx.setLineDash([3, 3]);
    ctx.beginPath();
    ctx.moveTo(pad.l, y(pts[0]));
    ctx.lineTo(w - pad.r, y(pts[0]));
    ctx.stroke();
    ctx.setLineDash([]);
    const up = pts[pts.length - 1] >= pts[0];
    const color = up ? '#26a69a' : '#ef5350';
    const grad = ctx.createLinearGradient(0, pad.t, 0, h);
    grad.addColorStop(0, up ? 'rgba(38,166,154,0.28)' : 'rgba(239,83,80,0.28)');
    grad.addColorStop(1, 'rgba(0,0,0,0)');
    ctx.beginPath();
    ctx.moveTo(x(0), h - pad.b);
    pts.forEach((v, i) => ctx.lineTo(x(i), y(v)));
    ctx.lineTo(x(pts.length - 1), h - pad.b);
    ctx.closePath();
    ctx.fillStyle = grad;
    ctx.fill();
    ctx.beginPath();
    pts.forEach((v, i) => (i ? ctx.lineTo(x(i), y(v)) : ctx.moveTo(x(i), y(v))));
    ctx.strokeStyle = color;
    ctx.lineWidth = 1.6;
    ctx.stroke();
    ctx.fillStyle = color;
    for (let i = 1; i < pts.length && pts.length <= 60; i++) {
      ctx.beginPath();
      ctx.arc(x(i), y(pts[i]), 2, 0, Math.PI * 2);
      ctx.fill();
    }
  }
}

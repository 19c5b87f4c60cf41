// The review dialog: the equity curve with its drawdown pane, a bar chart per breakdown
// (weekday, hour, session, direction, instrument, tag), the R histogram, and the closed
// trades with their excursions, holding time and the chart pictures kept for them.
// Drawn on canvases from the server's backtest_review message.
import { openDialog, closeDialog } from './dialogs.js';
import { escapeHtml, fmtDay, fmtMoney, fmtNum, fmtPercent, fmtSigned, fmtTime } from './format.js';

const $ = (id) => document.getElementById(id);
const GREEN = '#26a69a';
const RED = '#ef5350';
const BLUE = '#2962ff';
const TEXT = '#9aa4b5';
const GRID = 'rgba(255,255,255,0.08)';

// A canvas sized to its box in device pixels; returns its 2D context in CSS pixels.
function surface(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const w = canvas.clientWidth || canvas.width;
  const h = canvas.clientHeight || canvas.height;
  canvas.width = Math.round(w * ratio);
  canvas.height = Math.round(h * ratio);
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, w, h);
  ctx.font = '11px sans-serif';
  return { ctx, w, h };
}

// "3h 05m", "2d 4h 00m".
export function fmtHolding(seconds) {
  const s = Math.max(0, Number(seconds) || 0);
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  return `${d ? `${d}d ` : ''}${h}h ${String(m).padStart(2, '0')}m`;
}

// The balance after each trade, and below it the drawdown from the running peak; dates of
// the first, middle and last points on the axis, in the page's zone.
function drawEquity(canvas, equity) {
  const { ctx, w, h } = surface(canvas);
  if (!equity.length) return;
  const left = 70, right = 10, eqH = h * 0.62, gap = 18, ddTop = eqH + gap, ddH = h - ddTop - 20;
  const balances = equity.map((p) => p.balance);
  let hi = Math.max(...balances), lo = Math.min(...balances);
  if (hi === lo) { hi += 1; lo -= 1; }
  const ddMax = Math.max(...equity.map((p) => p.drawdown_usd), 1e-9);
  const x = (i) => left + ((w - left - right) * i) / Math.max(1, equity.length - 1);
  const ye = (v) => 8 + ((hi - v) / (hi - lo)) * (eqH - 16);
  const yd = (v) => ddTop + (v / ddMax) * ddH;
  ctx.strokeStyle = GRID;
  ctx.strokeRect(left, 0, w - left - right, eqH);
  ctx.strokeRect(left, ddTop, w - left - right, ddH);
  ctx.strokeStyle = BLUE;
  ctx.lineWidth = 2;
  ctx.beginPath();
  equity.forEach((p, i) => (i ? ctx.lineTo(x(i), ye(p.balance)) : ctx.moveTo(x(i), ye(p.balance))));
  ctx.stroke();
  ctx.fillStyle = 'rgba(239,83,80,0.5)';
  ctx.beginPath();
  ctx.moveTo(x(0), yd(0));
  equity.forEach((p, i) => ctx.lineTo(x(i), yd(p.drawdown_usd)));
  ctx.lineTo(x(equity.length - 1), yd(0));
  ctx.fill();
  ctx.fillStyle = TEXT;
  ctx.textAlign = 'right';
  ctx.fillText(fmtMoney(hi), left - 6, ye(hi) + 4);
  ctx.fillText(fmtMoney(lo), left - 6, ye(lo) + 4);
  ctx.fillText('Caída', left - 6, ddTop + 10);
  ctx.fillText(`-${fmtMoney(ddMax)}`, left - 6, ddTop + ddH);
  // Days, or days and hours when the curve spans less than three days.
  const short = equity[equity.length - 1].time - equity[0].time < 3 * 86400;
  const ticks = [...new Set([0, Math.floor((equity.length - 1) / 2), equity.length - 1])];
  for (const i of ticks) {
    ctx.textAlign = i === 0 ? 'left' : i === equity.length - 1 ? 'right' : 'center';
    ctx.fillText(short ? fmtTime(equity[i].time) : fmtDay(equity[i].time * 1000), x(i), h - 4);
  }
}

// Bars with their labels below; positive values green, negative red (or all in `color`).
function drawBars(canvas, bars, { color = null, format = (v) => fmtNum(v, 2) } = {}) {
  const { ctx, w, h } = surface(canvas);
  if (!bars.length) return;
  const left = 60, bottom = 34, top = 10;
  let hi = Math.max(0, ...bars.map((b) => b.value)), lo = Math.min(0, ...bars.map((b) => b.value));
  if (hi === lo) hi = lo + 1;
  const y = (v) => top + ((hi - v) / (hi - lo)) * (h - top - bottom);
  const slot = (w - left) / bars.length;
  ctx.strokeStyle = GRID;
  ctx.beginPath();
  ctx.moveTo(left, y(0));
  ctx.lineTo(w, y(0));
  ctx.stroke();
  ctx.fillStyle = TEXT;
  ctx.textAlign = 'right';
  ctx.fillText(format(hi), left - 6, y(hi) + 4);
  if (lo < 0) ctx.fillText(format(lo), left - 6, y(lo) + 4);
  // A bar at most 60 px wide, centred in its slot: a few groups do not make slabs.
  const width = Math.min(slot * 0.7, 60);
  bars.forEach((b, i) => {
    const mid = left + slot * (i + 0.5);
    const y0 = y(Math.max(b.value, 0)), y1 = y(Math.min(b.value, 0));
    ctx.fillStyle = color || (b.value >= 0 ? GREEN : RED);
    ctx.fillRect(mid - width / 2, y0, width, Math.max(y1 - y0, 1));
    ctx.fillStyle = TEXT;
    ctx.textAlign = 'center';
    if (slot > 18 || i % 2 === 0) ctx.fillText(b.label, mid, h - bottom + 14);
  });
}

// `send(message)`; `precision()` of the replay's prices.
export class ReviewDialog {
  constructor({ send }) {
    this.send = send;
    this.review = null;
    this.trades = [];
    this.breakdown = 'weekday';
    $('rv-close').addEventListener('click', () => closeDialog('dlg-review'));
    $('rv-export').addEventListener('click', () => this.send({ type: 'backtest_export_report', time_zone: this.zone }));
    $('rv-tabs').addEventListener('click', (e) => {
      const b = e.target.closest('button[data-breakdown]');
      if (b) this.showBreakdown(b.dataset.breakdown);
    });
    $('rv-trades').addEventListener('click', (e) => {
      const row = e.target.closest('tr[data-id]');
      if (row) this.send({ type: 'trade_snapshot_get', trade_id: row.dataset.id });
    });
  }

  get isOpen() { return !$('dlg-review').hidden; }

  // Asks for the review of the replay's closed trades (`trades`, for the table) in `zone`.
  open(trades, zone) {
    this.trades = Array.isArray(trades) ? trades : [];
    this.zone = zone;
    $('rv-status').textContent = 'Calculando…';
    $('rv-snapshots').innerHTML = '';
    openDialog('dlg-review');
    this.send({ type: 'backtest_review', time_zone: zone });
  }

  setReview(review) {
    this.review = review;
    $('rv-status').textContent = `Caída máxima ${fmtMoney(review.max_drawdown_usd)} (${fmtNum(review.max_drawdown_pct, 2)} %) · zona ${review.time_zone}`;
    drawEquity($('rv-equity'), review.equity || []);
    const h = review.r_histogram || { bins: [] };
    drawBars($('rv-hist'), h.bins.map((b) => ({ label: fmtNum(b.from, 1), value: b.count })), { color: BLUE, format: (v) => String(Math.round(v)) });
    $('rv-hist-note').textContent = h.without_r ? `Sin stop-loss inicial (sin R): ${h.without_r}` : '';
    this.showBreakdown(this.breakdown);
    this.renderTrades();
  }

  showBreakdown(name) {
    this.breakdown = name;
    for (const b of $('rv-tabs').querySelectorAll('button')) b.classList.toggle('active', b.dataset.breakdown === name);
    const bd = (this.review?.breakdowns || []).find((b) => b.name === name);
    if (!bd) return;
    drawBars($('rv-breakdown-chart'), bd.groups.map((g) => ({ label: g.label, value: g.net_usd })));
    $('rv-breakdown-table').innerHTML = '<thead><tr><th>Grupo</th><th class="num">Operaciones</th><th class="num">Aciertos</th>'
      + '<th class="num">Neto</th><th class="num">Esperanza (R)</th></tr></thead><tbody>'
      + bd.groups.filter((g) => g.trades).map((g) => `<tr><td>${escapeHtml(g.label)}</td><td class="num">${g.trades}</td>`
        + `<td class="num">${fmtPercent(g.win_rate)}</td><td class="num">${fmtSigned(g.net_usd)}</td>`
        + `<td class="num">${g.expectancy_r === null ? '—' : fmtNum(g.expectancy_r, 2)}</td></tr>`).join('')
      + '</tbody>';
  }

  renderTrades() {
    const byId = new Map((this.review?.trades || []).map((e) => [e.id, e]));
    const r = (v) => (v === null || v === undefined ? '—' : fmtNum(v, 2));
    $('rv-trades').innerHTML = '<thead><tr><th>#</th><th>Dirección</th><th>Apertura</th><th class="num">USD</th><th class="num">R</th>'
      + '<th class="num">MAE pips</th><th class="num">MFE pips</th><th class="num">MAE R</th><th class="num">MFE R</th><th class="num">Duración</th></tr></thead><tbody>'
      + this.trades.map((t, i) => {
        const e = byId.get(t.id) || {};
        return `<tr data-id="${escapeHtml(t.id)}" title="Ver los gráficos de entrada y salida"><td>${i + 1}</td>`
          + `<td>${t.direction === 'BUY' ? 'Compra' : 'Venta'}</td><td>${fmtTime(t.entry_time)}</td>`
          + `<td class="num">${fmtSigned(t.pnl_usd)}</td><td class="num">${r(t.r_multiple)}</td>`
          + `<td class="num">${fmtNum(e.mae_pips, 1)}</td><td class="num">${fmtNum(e.mfe_pips, 1)}</td>`
          + `<td class="num">${r(e.mae_r)}</td><td class="num">${r(e.mfe_r)}</td><td class="num">${fmtHolding(e.holding_seconds)}</td></tr>`;
      }).join('') + '</tbody>';
  }

  showSnapshots(m) {
    showTradePictures($('rv-snapshots'), m);
  }
}

// The pictures of a trade (trade_snapshot_data: data URLs checked by the server, null when
// none was kept) written into `el`.
export function showTradePictures(el, m) {
  const pic = (url, label) => (typeof url === 'string' && url.startsWith('data:image/')
    ? `<figure><figcaption>${label}</figcaption><img alt="${label}" src="${url}"></figure>` : '');
  const html = pic(m.entry, 'Entrada') + pic(m.exit, 'Salida');
  el.innerHTML = html || '<div class="muted">No hay gráficos guardados de esta operación.</div>';
}

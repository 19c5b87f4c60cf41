// Open, pending and closed trade tables with close, cancel and editable notes.
import { escapeHtml, fmtPrice, fmtSigned, fmtTime } from './format.js';

const RESULT_LABEL = { SL: 'Stop loss', TP: 'Take profit', MANUAL: 'Manual' };

// When the candle of a stop-loss or take-profit held more than one event, what ordered them:
// the one-minute candles of that period or the fixed rule (stop-loss first).
const EXIT_RULE = {
  m1: ['M1', 'Orden dentro de la vela tomado de las velas de un minuto'],
  fixed: ['regla', 'Sin velas de un minuto: regla fija (el stop-loss primero)'],
};
function ruleTag(t) {
  const r = EXIT_RULE[t.exit_rule];
  return r ? ` <span class="exit-rule" data-rule="${escapeHtml(t.exit_rule)}" title="${escapeHtml(r[1])}">${r[0]}</span>` : '';
}

export class TradesView {
  constructor({ onClose, onCancel, onNotes }) {
    this.onClose = onClose;
    this.onCancel = onCancel;
    this.onNotes = onNotes;
    this.tab = 'open';
    this.lists = { open: [], pending: [], closed: [] };
    this.precision = 5;
    this.table = document.getElementById('trade-table');
    this.tabs = document.getElementById('trade-tabs');
    this.tabs.addEventListener('click', (e) => {
      const b = e.target.closest('.tab');
      if (!b) return;
      this.setTab(b.dataset.tab);
    });
    this.table.addEventListener('click', (e) => {
      const b = e.target.closest('button[data-act]');
      if (!b) return;
      if (b.dataset.act === 'close') this.onClose?.(b.dataset.id);
      if (b.dataset.act === 'cancel') this.onCancel?.(b.dataset.id);
    });
    this.table.addEventListener('keydown', (e) => {
      const inp = e.target.closest('.notes-input');
      if (!inp) return;
      if (e.key === 'Enter') { inp.blur(); e.preventDefault(); }
      if (e.key === 'Escape') { inp.value = inp.dataset.orig; inp.blur(); e.preventDefault(); e.stopPropagation(); }
    });
    // `change` comes before the field's blur, so the note goes out even when a postponed
    // rebuild of the table replaces the field right after.
    this.table.addEventListener('change', (e) => {
      const inp = e.target.closest('.notes-input');
      if (!inp || inp.value === inp.dataset.orig) return;
      inp.dataset.orig = inp.value;
      for (const list of Object.values(this.lists)) {
        const t = list.find((x) => x.id === inp.dataset.id);
        if (t) t.notes = inp.value;
      }
      this.onNotes?.(inp.dataset.id, inp.value);
    });
  }

  setTab(tab) {
    this.tab = tab;
    for (const b of this.tabs.children) b.classList.toggle('active', b.dataset.tab === tab);
    this.render(true);
  }

  setLists({ open, pending, closed }, precision) {
    if (Array.isArray(open)) this.lists.open = open;
    if (Array.isArray(pending)) this.lists.pending = pending;
    if (Array.isArray(closed)) this.lists.closed = closed;
    if (Number.isFinite(precision)) this.precision = precision;
    document.getElementById('cnt-open').textContent = this.lists.open.length;
    document.getElementById('cnt-pending').textContent = this.lists.pending.length;
    document.getElementById('cnt-closed').textContent = this.lists.closed.length;
    this.render(false);
  }

  render(force) {
    // Keep a notes field that is being edited.
    const active = document.activeElement;
    if (!force && active && active.classList?.contains('notes-input') && this.table.contains(active)) {
      this._pendingRender = true;
      active.addEventListener('blur', () => { if (this._pendingRender) { this._pendingRender = false; this.render(true); } }, { once: true });
      return;
    }
    const p = this.precision;
    const list = this.lists[this.tab];
    const dir = (t) => (t.direction === 'BUY'
      ? '<span class="dir-buy">COMPRA</span>' : '<span class="dir-sell">VENTA</span>');
    const notes = (t, editable) => (editable
      ? `<input class="notes-input" data-id="${escapeHtml(t.id)}" data-orig="${escapeHtml(t.notes || '')}" value="${escapeHtml(t.notes || '')}" placeholder="Añadir nota…">`
      : escapeHtml(t.notes || ''));
    let head;
    let rows;
    if (this.tab === 'open') {
      head = ['ID', 'Dirección', 'Apertura', 'Entrada', 'Lotes', 'SL', 'TP', 'Riesgo %', 'Notas', ''];
      rows = list.map((t) => `<tr data-id="${escapeHtml(t.id)}"><td class="mono">${escapeHtml(t.id)}</td><td>${dir(t)}</td><td>${fmtTime(t.entry_time)}</td>`
        + `<td class="num">${fmtPrice(t.entry_price, p)}</td><td class="num">${t.lot_size}</td>`
        + `<td class="num">${t.stop_loss ? fmtPrice(t.stop_loss, p) : '—'}</td><td class="num">${t.take_profit ? fmtPrice(t.take_profit, p) : '—'}</td>`
        + `<td class="num">${t.risk_percent && t.stop_loss ? t.risk_percent : '—'}</td>`
        + `<td>${notes(t, true)}</td><td><button class="mini-btn" data-act="close" data-id="${escapeHtml(t.id)}">Cerrar</button></td></tr>`);
    } else if (this.tab === 'pending') {
      head = ['ID', 'Dirección', 'Colocada', 'Precio', 'Lotes', 'SL', 'TP', 'Notas', ''];
      rows = list.map((t) => `<tr data-id="${escapeHtml(t.id)}"><td class="mono">${escapeHtml(t.id)}</td><td>${dir(t)}</td><td>${fmtTime(t.entry_time)}</td>`
        + `<td class="num">${fmtPrice(t.entry_price, p)}</td><td class="num">${t.lot_size}</td>`
        + `<td class="num">${t.stop_loss ? fmtPrice(t.stop_loss, p) : '—'}</td><td class="num">${t.take_profit ? fmtPrice(t.take_profit, p) : '—'}</td>`
        + `<td>${notes(t, false)}</td><td><button class="mini-btn" data-act="cancel" data-id="${escapeHtml(t.id)}">Cancelar</button></td></tr>`);
    } else {
      head = ['#', 'Dirección', 'Apertura', 'Entrada', 'Cierre', 'Salida', 'Lotes', 'Pips', 'USD', 'Resultado', 'Notas'];
      rows = list.map((t, i) => {
        const cls = Number(t.pnl_usd) > 0 ? 'pos' : Number(t.pnl_usd) < 0 ? 'neg' : '';
        return `<tr data-id="${escapeHtml(t.id)}"><td class="mono">${i + 1}</td><td>${dir(t)}</td><td>${fmtTime(t.entry_time)}</td>`
          + `<td class="num">${fmtPrice(t.entry_price, p)}</td><td>${fmtTime(t.exit_time)}</td><td class="num">${fmtPrice(t.exit_price, p)}</td>`
          + `<td class="num">${t.lot_size}</td><td class="num ${cls}">${fmtSigned(t.pnl_pips, 1)}</td><td class="num ${cls}">${fmtSigned(t.pnl_usd)}</td>`
          + `<td>${escapeHtml(RESULT_LABEL[t.result] || t.result || '')}${ruleTag(t)}</td><td>${notes(t, true)}</td></tr>`;
      });
      rows.reverse();
    }
    const empty = { open: 'No hay operaciones abiertas', pending: 'No hay órdenes pendientes', closed: 'No hay operaciones cerradas' }[this.tab];
    const numeric = new Set(['Entrada', 'Lotes', 'SL', 'TP', 'Riesgo %', 'Precio', 'Salida', 'Pips', 'USD']);
    const html = `<thead><tr>${head.map((h) => `<th${numeric.has(h) ? ' class="num"' : ''}>${h}</th>`).join('')}</tr></thead><tbody>${
      rows.length ? rows.join('') : `<tr><td class="empty" colspan="${head.length}">${empty}</td></tr>`}</tbody>`;
    // The replay sends the lists with every candle: an unchanged table is left alone, so a
    // click on its buttons is not lost to a rebuild between press and release.
    if (!force && html === this._html) return;
    this._html = html;
    this.table.innerHTML = html;
  }
}

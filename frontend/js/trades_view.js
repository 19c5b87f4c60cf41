// Open, pending and closed trade tables: close, cancel, break-even and partial close;
// stop-loss, take-profit, trailing stop, a pending order's price, tags and notes edited
// in their cells.
import {
  escapeHtml, fmtLots, fmtNum, fmtPercent, fmtPrice, fmtSigned, fmtTime, openResult, parseNum, pendingKind,
} from './format.js';

// A camera: the chart pictures of a closed trade.
const CAMERA = '<svg viewBox="0 0 16 16"><path d="M2 5.5H5L6.2 3.8H9.8L11 5.5H14V12.5H2Z"/><circle cx="8" cy="9" r="2.2"/></svg>';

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

// Tags typed in a cell: words split at commas and white space.
export function parseTags(text) {
  return [...new Set(String(text).split(/[\s,]+/).map((w) => w.trim()).filter(Boolean))];
}

export class TradesView {
  // onModify(id, member, value): member 'stop_loss', 'take_profit', 'entry_price' or
  // 'trailing_stop_pips', value a number or null (removed).
  // market() -> { info, balance, close }: the instrument's record, the balance and the
  // price now, for the risk, the live result and the kind of a pending order.
  // onPictures(id): show the chart pictures kept for a closed trade.
  constructor({ onClose, onCancel, onNotes, onModify, onBreakEven, onPartial, onTags, onPictures, market }) {
    this.market = market || (() => ({}));
    this.onClose = onClose;
    this.onCancel = onCancel;
    this.onNotes = onNotes;
    this.onModify = onModify;
    this.onBreakEven = onBreakEven;
    this.onPartial = onPartial;
    this.onTags = onTags;
    this.onPictures = onPictures;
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
      const id = b.dataset.id;
      if (b.dataset.act === 'close') this.onClose?.(id);
      if (b.dataset.act === 'cancel') this.onCancel?.(id);
      if (b.dataset.act === 'be') this.onBreakEven?.(id);
      if (b.dataset.act === 'pics') this.onPictures?.(id);
      if (b.dataset.act === 'partial') {
        const inp = b.closest('tr')?.querySelector('.partial-lots');
        const lots = parseNum(inp?.value);
        if (Number.isFinite(lots) && lots > 0) this.onPartial?.(id, lots);
      }
    });
    this.table.addEventListener('keydown', (e) => {
      const inp = e.target.closest('.cell-input');
      if (!inp) return;
      if (e.key === 'Enter') { inp.blur(); e.preventDefault(); }
      if (e.key === 'Escape') { inp.value = inp.dataset.orig; inp.blur(); e.preventDefault(); e.stopPropagation(); }
    });
    // `change` comes before the field's blur, so the edit goes out even when a postponed
    // rebuild of the table replaces the field right after.
    this.table.addEventListener('change', (e) => {
      const inp = e.target.closest('.cell-input');
      if (!inp || inp.value === inp.dataset.orig || !inp.dataset.field) return;
      const { id, field } = inp.dataset;
      inp.dataset.orig = inp.value;
      if (field === 'notes') {
        for (const list of Object.values(this.lists)) {
          const t = list.find((x) => x.id === id);
          if (t) t.notes = inp.value;
        }
        this.onNotes?.(id, inp.value);
      } else if (field === 'tags') {
        this.onTags?.(id, parseTags(inp.value));
      } else {
        const text = inp.value.trim();
        const v = text === '' ? null : parseNum(text);
        if (text === '' || v !== null) this.onModify?.(id, field, v);
      }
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

  // Every tag of the session's trades, for the tag fields to offer.
  _knownTags() {
    const all = new Set();
    for (const list of Object.values(this.lists)) for (const t of list) for (const g of t.tags || []) all.add(g);
    const dl = document.getElementById('tag-options');
    const html = [...all].sort().map((g) => `<option value="${escapeHtml(g)}">`).join('');
    if (dl && dl.innerHTML !== html) dl.innerHTML = html;
  }

  render(force) {
    // Keep a field that is being edited.
    const active = document.activeElement;
    if (!force && active && active.classList?.contains('cell-input') && this.table.contains(active)) {
      this._pendingRender = true;
      active.addEventListener('blur', () => { if (this._pendingRender) { this._pendingRender = false; this.render(true); } }, { once: true });
      return;
    }
    this._knownTags();
    const p = this.precision;
    const { close } = this.market();
    const list = this.lists[this.tab];
    const dir = (t, kind = '') => (t.direction === 'BUY'
      ? `<span class="dir-buy">COMPRA${kind}</span>` : `<span class="dir-sell">VENTA${kind}</span>`);
    const orderKind = (t) => {
      const k = pendingKind(t.direction, t.entry_price, close);
      return k ? ` ${k === 'LIMIT' ? 'LIMIT' : 'STOP'}` : '';
    };

    const input = (t, field, value, cls, extra = '') => `<input class="cell-input ${cls}" data-id="${escapeHtml(t.id)}" data-field="${field}" data-orig="${escapeHtml(value)}" value="${escapeHtml(value)}"${extra}>`;
    const notes = (t, editable) => (editable
      ? input(t, 'notes', t.notes || '', 'notes-input', ' placeholder="Añadir nota…"')
      : escapeHtml(t.notes || ''));
    const price = (v) => (v ? fmtPrice(v, p) : '');
    const level = (t, field) => input(t, field, price(t[field]), 'level-input', ' inputmode="decimal" placeholder="—"');
    const tags = (t) => input(t, 'tags', (t.tags || []).join(' '), 'tags-input', ' list="tag-options" placeholder="etiquetas"');
    const id = (t) => escapeHtml(t.id);
    let head;
    let rows;
    if (this.tab === 'open') {
      head = ['ID', 'Dirección', 'Apertura', 'Entrada', 'Lotes', 'SL', 'TP', 'Trailing', 'Riesgo %', 'P/L', 'R', 'Etiquetas', 'Notas', ''];
      rows = list.map((t) => `<tr data-id="${id(t)}"><td class="mono">${id(t)}</td><td>${dir(t)}</td><td>${fmtTime(t.entry_time)}</td>`
        + `<td class="num">${fmtPrice(t.entry_price, p)}</td><td class="num">${fmtLots(t.lot_size)}</td>`
        + `<td class="num">${level(t, 'stop_loss')}</td><td class="num">${level(t, 'take_profit')}</td>`
        + `<td class="num">${input(t, 'trailing_stop_pips', t.trailing_stop_pips ? fmtNum(t.trailing_stop_pips, 1) : '', 'level-input trail-input', ' inputmode="decimal" placeholder="pips"')}</td>`
        + '<td class="num" data-live="risk"></td><td class="num live" data-live="pnl"></td><td class="num live" data-live="r"></td>'
        + `<td>${tags(t)}</td><td>${notes(t, true)}</td>`
        + `<td class="acts"><button class="mini-btn" data-act="be" data-id="${id(t)}" title="Stop loss al precio de entrada">BE</button>`
        + `<input class="partial-lots" inputmode="decimal" value="${fmtLots(Number((t.lot_size / 2).toFixed(4)))}" title="Lotes a cerrar">`
        + `<button class="mini-btn" data-act="partial" data-id="${id(t)}" title="Cerrar parte de los lotes">Parcial</button>`
        + `<button class="mini-btn" data-act="close" data-id="${id(t)}">Cerrar</button></td></tr>`);
    } else if (this.tab === 'pending') {
      head = ['ID', 'Dirección', 'Colocada', 'Precio', 'Lotes', 'SL', 'TP', 'Notas', ''];
      rows = list.map((t) => `<tr data-id="${id(t)}"><td class="mono">${id(t)}</td><td>${dir(t, orderKind(t))}</td><td>${fmtTime(t.entry_time)}</td>`
        + `<td class="num">${level(t, 'entry_price')}</td><td class="num">${fmtLots(t.lot_size)}</td>`
        + `<td class="num">${level(t, 'stop_loss')}</td><td class="num">${level(t, 'take_profit')}</td>`
        + `<td>${notes(t, false)}</td><td><button class="mini-btn" data-act="cancel" data-id="${id(t)}">Cancelar</button></td></tr>`);
    } else {
      head = ['#', 'Dirección', 'Apertura', 'Entrada', 'Cierre', 'Salida', 'Lotes', 'Pips', 'USD', 'Resultado', 'R', 'Costes', 'Etiquetas', 'Notas', ''];
      rows = list.map((t, i) => {
        const cls = Number(t.pnl_usd) > 0 ? 'pos' : Number(t.pnl_usd) < 0 ? 'neg' : '';
        const part = t.parent_id ? ` <span class="muted" title="Cierre parcial de ${escapeHtml(t.parent_id)}">½</span>` : '';
        return `<tr data-id="${id(t)}"><td class="mono">${i + 1}${part}</td><td>${dir(t)}</td><td>${fmtTime(t.entry_time)}</td>`
          + `<td class="num">${fmtPrice(t.entry_price, p)}</td><td>${fmtTime(t.exit_time)}</td><td class="num">${fmtPrice(t.exit_price, p)}</td>`
          + `<td class="num">${fmtLots(t.lot_size)}</td><td class="num ${cls}">${fmtSigned(t.pnl_pips, 1)}</td><td class="num ${cls}">${fmtSigned(t.pnl_usd)}</td>`
          + `<td>${escapeHtml(RESULT_LABEL[t.result] || t.result || '')}${ruleTag(t)}</td>`
          + `<td class="num ${cls}">${t.r_multiple === null || t.r_multiple === undefined ? '—' : fmtNum(t.r_multiple, 2)}</td>`
          + `<td class="num">${t.costs_usd ? fmtNum(t.costs_usd, 2) : '—'}</td>`
          + `<td>${tags(t)}</td><td>${notes(t, true)}</td>`
          + `<td class="acts"><button class="mini-btn" data-act="pics" data-id="${id(t)}" title="Ver los gráficos de entrada y salida" aria-label="Gráficos">${CAMERA}</button></td></tr>`;
      });
      rows.reverse();
    }
    const empty = { open: 'No hay operaciones abiertas', pending: 'No hay órdenes pendientes', closed: 'No hay operaciones cerradas' }[this.tab];
    const numeric = new Set(['Entrada', 'Lotes', 'SL', 'TP', 'Trailing', 'Riesgo %', 'P/L', 'Precio', 'Salida', 'Pips', 'USD', 'R', 'Costes']);
    const cls = (h) => (numeric.has(h) ? ' class="num"' : h === '' ? ' class="acts"' : '');
    const html = `<thead><tr>${head.map((h) => `<th${cls(h)}>${h}</th>`).join('')}</tr></thead><tbody>${
      rows.length ? rows.join('') : `<tr><td class="empty" colspan="${head.length}">${empty}</td></tr>`}</tbody>`;
    // The replay sends the lists with every candle: an unchanged table is left alone, so a
    // click on its buttons is not lost to a rebuild between press and release.
    if (!force && html === this._html) { this.updateLive(); return; }
    this._html = html;
    this.table.innerHTML = html;
    this.updateLive();
  }

  // The figures that move with the price, written into their cells without a rebuild: each
  // open trade's result now and in R, and its risk.
  updateLive() {
    if (this.tab !== 'open' || !this.lists.open.length) return;
    const { info, close, balance } = this.market();
    for (const tr of this.table.tBodies[0]?.rows ?? []) {
      const t = this.lists.open.find((x) => x.id === tr.dataset.id);
      if (!t) continue;
      const { pnl, r } = openResult(t, close, info);
      const cell = (k, text, v = 0) => {
        const td = tr.querySelector(`[data-live="${k}"]`);
        if (!td) return;
        if (td.textContent !== text) td.textContent = text;
        td.classList.toggle('pos', v > 0);
        td.classList.toggle('neg', v < 0);
      };
      cell('pnl', fmtSigned(pnl), pnl);
      cell('r', r === null ? '—' : fmtSigned(r, 2), r);
      // The server's figure (at the stop-loss now, null without one) of the balance now.
      const risk = Number.isFinite(t.risk_usd) ? t.risk_usd : null;
      cell('risk', risk === null || !(balance > 0) ? '—' : fmtPercent(risk / balance, 2));
    }
  }
}

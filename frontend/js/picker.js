// Instrument picker: search, filter chips, list grouped by provider and type, keyboard driven.
import { openDialog, closeDialog } from './dialogs.js';
import { escapeHtml } from './format.js';
import { matchRank } from './instrument_names.js';

const TYPE_LABEL = { CURRENCY: 'Divisas', METAL: 'Metales', CFD: 'CFD', CRYPTO: 'Cripto' };
const FILTERS = [
  ['all', 'Todos'], ['CURRENCY', 'Divisas'], ['METAL', 'Metales'], ['CFD', 'CFD'], ['CRYPTO', 'Cripto'],
];
const MAX_ROWS = 600;

export class InstrumentPicker {
  constructor() {
    this.instruments = [];
    this.filter = 'all';
    this.items = [];
    this.sel = 0;
    this.onPick = null;
    this.current = null;
    this.search = document.getElementById('pk-search');
    this.list = document.getElementById('pk-list');
    this.filters = document.getElementById('pk-filters');
    this.filters.innerHTML = FILTERS.map(([k, l]) => `<button class="pk-chip" data-f="${k}">${l}</button>`).join('');
    this.filters.addEventListener('click', (e) => {
      const b = e.target.closest('.pk-chip');
      if (!b) return;
      this.filter = b.dataset.f;
      this.render();
      this.search.focus();
    });
    this.search.addEventListener('input', () => { this.sel = 0; this.render(); });
    this.search.addEventListener('keydown', (e) => this._key(e));
    this.list.addEventListener('mousemove', (e) => {
      const it = e.target.closest('.pk-item');
      if (!it) return;
      const i = Number(it.dataset.i);
      if (i !== this.sel) { this.sel = i; this._mark(false); }
    });
    this.list.addEventListener('click', (e) => {
      const it = e.target.closest('.pk-item');
      if (it) this._choose(Number(it.dataset.i));
    });
  }

  setInstruments(list) { this.instruments = Array.isArray(list) ? list : []; }

  open({ current, onPick }) {
    this.current = current;
    this.onPick = onPick;
    this.search.value = '';
    this.sel = 0;
    openDialog('dlg-picker');
    this.render();
    this.search.focus();
  }

  // Entries of the chosen kind that the search finds, those found by code or by the
  // start of a common name first.
  _matches() {
    const query = this.search.value;
    const ranked = [];
    for (const i of this.instruments) {
      if (this.filter !== 'all' && (i.type || 'CFD') !== this.filter) {
        if (!(this.filter === 'CFD' && !TYPE_LABEL[i.type])) continue;
      }
      const rank = matchRank(i, query);
      if (rank) ranked.push({ i, rank });
    }
    ranked.sort((a, b) => b.rank - a.rank);
    return ranked.map((r) => r.i);
  }

  render() {
    for (const c of this.filters.children) c.classList.toggle('active', c.dataset.f === this.filter);
    const matches = this._matches();
    const groups = new Map();
    for (const i of matches) {
      const prov = i.provider === 'OANDA' ? 'OANDA' : 'Binance';
      const key = `${prov} · ${TYPE_LABEL[i.type] || i.type || 'CFD'}`;
      if (!groups.has(key)) groups.set(key, []);
      groups.get(key).push(i);
    }
    this.items = [];
    const html = [];
    for (const [g, list] of groups) {
      html.push(`<div class="pk-group">${escapeHtml(g)} <span>(${list.length})</span></div>`);
      for (const i of list) {
        if (this.items.length >= MAX_ROWS) break;
        const idx = this.items.length;
        this.items.push(i.symbol);
        const cur = i.symbol === this.current ? ' current' : '';
        html.push(`<div class="pk-item${cur}" data-i="${idx}"><span class="pk-disp">${escapeHtml(i.display || i.symbol)}</span>`
          + `<span class="pk-sym">${escapeHtml(i.symbol)}</span><span class="pk-type">${escapeHtml(TYPE_LABEL[i.type] || i.type || '')}</span></div>`);
      }
    }
    const typed = this.search.value.trim().toUpperCase().replaceAll('/', '_');
    if (typed && !this.items.length && /^[A-Z0-9_]{5,30}$/.test(typed)) {
      const idx = this.items.length;
      this.items.push(typed);
      html.push(`<div class="pk-group">Otro</div><div class="pk-item" data-i="${idx}"><span class="pk-disp">Abrir ${escapeHtml(typed)}</span>`
        + `<span class="pk-sym">${typed.includes('_') ? 'OANDA' : 'Binance'}</span></div>`);
    }
    if (!this.items.length) {
      html.push(`<div class="pk-empty">${this.instruments.length ? 'Sin resultados' : 'No hay instrumentos disponibles'}</div>`);
    }
    this.list.innerHTML = html.join('');
    if (this.sel >= this.items.length) this.sel = Math.max(0, this.items.length - 1);
    this._mark(true);
  }

  _mark(scroll) {
    for (const el of this.list.querySelectorAll('.pk-item.sel')) el.classList.remove('sel');
    const el = this.list.querySelector(`.pk-item[data-i="${this.sel}"]`);
    if (el) {
      el.classList.add('sel');
      if (scroll) el.scrollIntoView({ block: 'nearest' });
    }
  }

  _key(e) {
    if (e.key === 'ArrowDown') { this.sel = Math.min(this.items.length - 1, this.sel + 1); this._mark(true); e.preventDefault(); }
    else if (e.key === 'ArrowUp') { this.sel = Math.max(0, this.sel - 1); this._mark(true); e.preventDefault(); }
    else if (e.key === 'PageDown') { this.sel = Math.min(this.items.length - 1, this.sel + 12); this._mark(true); e.preventDefault(); }
    else if (e.key === 'PageUp') { this.sel = Math.max(0, this.sel - 12); this._mark(true); e.preventDefault(); }
    else if (e.key === 'Enter') { this._choose(this.sel); e.preventDefault(); }
  }

  _choose(i) {
    const sym = this.items[i];
    if (!sym) return;
    closeDialog('dlg-picker');
    this.onPick?.(sym);
  }
}

// The saved sessions dialog: the list the server last sent, with load and delete buttons.
import { openDialog, closeDialog, confirmDialog } from './dialogs.js';
import { fmtInt, fmtMoney, fmtClock, escapeHtml } from './format.js';
import { askName } from './session_info.js';

const $ = (id) => document.getElementById(id);

// `displayName(symbol)`; `replaces()` whether loading a session replaces a replay shown;
// `onList()` asks the server for the list; `onLoad(filename)`, `onDelete(filename)`,
// `onRename(filename, name)`.
export class SessionsDialog {
  constructor({ displayName, replaces, onList, onLoad, onDelete, onRename }) {
    this.displayName = displayName;
    this.onList = onList;
    this.list = [];
    $('ss-close').addEventListener('click', () => closeDialog('dlg-sessions'));
    $('ss-list').addEventListener('click', async (e) => {
      const b = e.target.closest('button[data-act]');
      if (!b) return;
      const name = b.dataset.file;
      const entry = this.list.find((s) => s.filename === name);
      const title = entry?.name || name;
      if (b.dataset.act === 'rename') {
        const typed = await askName(title);
        if (typed !== null && typed !== title) onRename(name, typed);
        return;
      }
      if (b.dataset.act === 'load') {
        if (replaces() && !(await confirmDialog('¿Cargar esta sesión? El backtest actual se sustituirá.'))) return;
        closeDialog('dlg-sessions');
        onLoad(name);
      } else if (b.dataset.act === 'delete') {
        if (await confirmDialog(`¿Eliminar la sesión «${title}»?`, { yes: 'Eliminar' })) onDelete(name);
      }
    });
  }

  // Shows the last list at once and asks for a fresh one.
  open() {
    this.onList();
    this.render(this.list);
    openDialog('dlg-sessions');
  }

  setList(list) {
    this.list = Array.isArray(list) ? list : [];
    this.render(this.list);
  }

  render(list) {
    const el = $('ss-list');
    if (!list.length) {
      el.innerHTML = '<div class="pk-empty">No hay sesiones guardadas</div>';
      return;
    }
    const head = '<div class="ss-row head"><span>Nombre</span><span>Instrumento</span><span>TF</span><span>Inicio</span><span>Balance</span><span>Ops.</span><span>Creada</span><span></span></div>';
    el.innerHTML = head + list.map((s) => {
      const ms = typeof s.created_at === 'string' ? Date.parse(s.created_at) : NaN;
      const created = Number.isFinite(ms) ? fmtClock(ms / 1000) : '—';
      // A blind backtest not yet ended keeps its start hidden here too.
      const start = s.blind === 'hidden' ? 'oculta' : (s.target_date || s.date || '—');
      const file = escapeHtml(s.filename);
      return `<div class="ss-row" data-file="${file}"><span title="${escapeHtml(s.name || s.filename)}"><b>${escapeHtml(s.name || s.filename)}</b></span>`
        + `<span>${escapeHtml(this.displayName(s.instrument || ''))}</span>`
        + `<span>${escapeHtml(s.timeframe ?? '—')}</span><span class="mono">${escapeHtml(start)}</span>`
        + `<span class="mono">${s.balance === null || s.balance === undefined ? '—' : fmtMoney(s.balance)}</span><span class="mono">${fmtInt(s.trades)}</span>`
        + `<span class="mono">${escapeHtml(created)}</span><span class="acts">`
        + `<button class="btn ghost" data-act="rename" data-file="${file}" title="Cambiar el nombre">✎</button>`
        + `<button class="btn primary" data-act="load" data-file="${escapeHtml(s.filename)}">Cargar</button>`
        + `<button class="btn ghost" data-act="delete" data-file="${escapeHtml(s.filename)}" title="Eliminar">✕</button></span></div>`;
    }).join('');
  }
}

// The replay's name, its end date and whether it is a blind backtest: the name in the bar
// (a click renames it), the automatic saves, the end of the replay and, while a blind
// backtest runs, every date of the replay hidden (time axes, clock, trade tables, the jump
// to a date, the CSV) until it ends or the trader reveals it.
import { openDialog, closeDialog } from './dialogs.js';
import { toast } from './toast.js';
import { fmtClock, hideTimes } from './format.js';

const $ = (id) => document.getElementById(id);

// The name a replay gets when the trader gives none (the server makes the same).
export function defaultSessionName(instrument, timeframe, date, blind) {
  const base = `${instrument || ''} ${timeframe || ''}`.trim();
  if (blind) return `${base} a ciegas`;
  return date ? `${base} ${date}` : base;
}

// Asks for a name in the rename dialog; resolves with it, or null when cancelled.
export function askName(current) {
  return new Promise((resolve) => {
    const input = $('rn-name');
    input.value = current || '';
    const done = (value) => {
      $('rn-ok').onclick = null;
      $('rn-cancel').onclick = null;
      input.onkeydown = null;
      closeDialog('dlg-rename');
      resolve(value);
    };
    $('rn-ok').onclick = () => done(input.value.trim());
    $('rn-cancel').onclick = () => done(null);
    input.onkeydown = (e) => {
      if (e.key === 'Enter') done(input.value.trim());
      else if (e.key === 'Escape') done(null);
    };
    openDialog('dlg-rename');
    input.focus();
    input.select();
  });
}

// `desk` is the replay desk (replay.js): its chart, the charts beside it, send().
export class SessionInfo {
  constructor(desk) {
    this.desk = desk;
    this.reset();
    $('rp-name').addEventListener('click', () => this.rename());
    $('rp-reveal').addEventListener('click', () => this.desk.send({ type: 'backtest_reveal' }));
  }

  reset() {
    this.name = '';
    this.blind = null; // null, 'hidden' or 'revealed'
    this.endDate = null;
    this.targetDate = '';
    this.render();
  }

  get hidden() { return this.blind === 'hidden'; }

  // The members name, blind, end_date and target_date of a server message.
  take(m) {
    if (typeof m.name === 'string') this.name = m.name;
    if ('blind' in m) this.blind = m.blind === 'hidden' || m.blind === 'revealed' ? m.blind : null;
    if ('end_date' in m) this.endDate = typeof m.end_date === 'string' ? m.end_date : null;
    if (typeof m.target_date === 'string') this.targetDate = m.target_date;
    this.render();
  }

  render() {
    const hidden = this.hidden;
    hideTimes(hidden);
    this.desk.chart.hideDates(hidden);
    for (const v of this.desk.sides) v.chart?.hideDates(hidden);
    $('rp-name').textContent = this.name || '—';
    $('rp-name').title = `${this.name}${this.endDate ? ` · termina el ${this.endDate}` : ''}: clic para cambiar el nombre`;
    $('rp-reveal').hidden = !hidden;
    for (const id of ['rp-jump', 'rp-jump-go', 'rp-export']) $(id).disabled = hidden;
    // The jump to a date has no use while dates are hidden: its room goes to the reveal button.
    $('rp-jump').closest('label').hidden = hidden;
    $('rp-jump-go').hidden = hidden;
    if (hidden) $('rp-jump').value = '';
    // Everything drawn with dates is drawn again.
    this.desk.tradesView.render?.(true);
    if (this.desk.active) this.desk._renderBar();
  }

  async rename() {
    if (!this.desk.active) return;
    const name = await askName(this.name);
    if (name !== null && name !== this.name) this.desk.send({ type: 'backtest_rename', name });
  }

  // The trader left the replay: dates show again.
  leave() {
    this.reset();
    $('rp-save').classList.remove('saved');
  }
}

// Handlers of the server's messages about the replay's name, saves and end. They run after
// those of replay_handlers.js for the same message.
export const SESSION_HANDLERS = {
  backtest_loaded(desk, m) {
    if (!('name' in m)) return; // a timeframe change's: the replay stays the same
    desk.sessionInfo.take(m);
    $('rp-save').classList.remove('saved');
  },

  backtest_loaded_session(desk, m) {
    desk.sessionInfo.take(m);
    $('rp-save').classList.remove('saved');
  },

  // The replay the server holds, before its state after a reconnection.
  backtest_session_info(desk, m) {
    desk.sessionInfo.take(m);
    desk.challengeView.set(m.challenge);
    desk.chart.setChallengeBreach(desk.challengeView.breachTime());
  },

  backtest_renamed(desk, m) {
    desk.sessionInfo.take(m);
    toast(`Sesión renombrada: ${m.name}`, { kind: 'ok' });
  },

  backtest_autosaved(desk, m) {
    const btn = $('rp-save');
    btn.classList.add('saved');
    btn.title = `Guardada automáticamente a las ${fmtClock(Date.now() / 1000).slice(11)} (${m.filename}). Ctrl+S guarda ahora.`;
  },

  replay_ended(desk, m) {
    if (!desk.active) return;
    desk.state.playing = false;
    desk._renderBar();
    toast(m.message || 'El backtest ha llegado a su final.', { kind: 'warn', timeout: 8000 });
  },

  backtest_revealed(desk, m) {
    desk.sessionInfo.take(m);
    toast(`Fin del backtest a ciegas: empezó el ${m.target_date}${m.end_date ? ` y termina el ${m.end_date}` : ''}.`,
      { kind: 'ok', title: 'Fechas reveladas', timeout: 10000 });
  },
};

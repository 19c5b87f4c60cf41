// The loading dialog of a backtest start or a timeframe change: its bar, its counts and
// the cancel button of a start.
import { openDialog, closeDialog, isOpen } from './dialogs.js';
import { toast } from './toast.js';
import { fmtInt } from './format.js';

const TF_CHANGE_SILENCE_MS = 60000;
const $ = (id) => document.getElementById(id);

export class ProgressView {
  constructor({ onCancel }) {
    this.kind = null; // what is loading: 'start' | 'tf' | null
    this.watch = 0;
    $('pg-cancel').addEventListener('click', () => onCancel());
  }

  open(kind, title) {
    this.kind = kind;
    $('pg-title').textContent = title;
    this._bar(0);
    $('pg-text').textContent = 'Preparando…';
    $('pg-cancel').hidden = kind !== 'start';
    openDialog('dlg-progress', { locked: true });
    this.keepWaiting();
  }

  // A progress report: the share loaded and the candles counted.
  report(percent, count) {
    this._bar(Math.max(0, Math.min(100, Number(percent) || 0)));
    $('pg-text').textContent = `${fmtInt(count)} velas cargadas`;
  }

  // Every candle is there: the first window is being made.
  loaded(total) {
    this._bar(100);
    $('pg-text').textContent = `${fmtInt(total)} velas · preparando la ventana…`;
  }

  // A timeframe change that fails is only logged by the server: without news for a while
  // the dialog gives up instead of staying locked.
  keepWaiting() {
    clearTimeout(this.watch);
    if (this.kind !== 'tf') return;
    this.watch = setTimeout(() => {
      if (this.kind !== 'tf') return;
      this.close();
      toast('El servidor no completó el cambio de timeframe.', { kind: 'error' });
    }, TF_CHANGE_SILENCE_MS);
  }

  close() {
    clearTimeout(this.watch);
    this.kind = null;
    if (isOpen('dlg-progress')) closeDialog('dlg-progress');
  }

  _bar(pct) {
    $('pg-fill').style.width = `${pct}%`;
    $('pg-pct').textContent = `${pct}%`;
  }
}

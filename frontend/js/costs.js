// Trading costs of the replay: spread in pips and commission per lot and side for each kind
// of instrument, stored in config.json through /api/config/save.
import { api } from './api.js';
import { openDialog, closeDialog } from './dialogs.js';
import { toast } from './toast.js';

const KINDS = [
  ['forex_major', 'Forex mayores'],
  ['forex_other', 'Otros pares forex'],
  ['metal', 'Metales'],
  ['index', 'Índices y otros CFD'],
  ['crypto', 'Criptomonedas'],
];

export class CostsDialog {
  constructor() {
    this.rows = document.getElementById('tc-rows');
    this.error = document.getElementById('tc-error');
    this.defaults = null;
    this.stored = null;
    this.rows.innerHTML = KINDS.map(([k, label]) => `<tr><td>${label}</td>`
      + `<td class="num"><input type="number" min="0" step="any" data-k="${k}" data-m="spread_pips"></td>`
      + `<td class="num"><input type="number" min="0" step="any" data-k="${k}" data-m="commission_per_lot"></td></tr>`).join('');
    document.getElementById('tc-typical').addEventListener('click', () => this._fill(this.defaults));
    document.getElementById('tc-zero').addEventListener('click', () => this._fill(null));
    document.getElementById('tc-cancel').addEventListener('click', () => closeDialog('dlg-costs'));
    document.getElementById('tc-save').addEventListener('click', () => this.save());
  }

  async open() {
    this.error.hidden = true;
    openDialog('dlg-costs');
    try {
      const res = await api.costs();
      this.defaults = res?.defaults ?? null;
      this.stored = res?.trading_costs ?? null;
      // Nothing stored yet: no costs until the trader saves some.
      this._fill(this.stored);
    } catch (e) {
      this._showError(`No se pudieron leer los costes: ${e.message}`);
    }
  }

  _inputs() { return [...this.rows.querySelectorAll('input')]; }

  // Values of a trading_costs object; kinds it lacks take the typical values, all zero without one.
  _fill(costs) {
    for (const inp of this._inputs()) {
      const { k, m } = inp.dataset;
      const v = costs ? (costs[m]?.[k] ?? this.defaults?.[m]?.[k] ?? 0) : 0;
      inp.value = String(v);
    }
  }

  _showError(text) {
    this.error.textContent = text;
    this.error.hidden = false;
  }

  async save() {
    const costs = { ...(this.stored && typeof this.stored === 'object' ? this.stored : {}), spread_pips: {}, commission_per_lot: {} };
    for (const inp of this._inputs()) {
      const v = Number(inp.value);
      if (inp.value.trim() === '' || !Number.isFinite(v) || v < 0) {
        this._showError('Los costes deben ser números mayores o iguales que cero.');
        inp.focus();
        return;
      }
      costs[inp.dataset.m][inp.dataset.k] = v;
    }
    try {
      const res = await api.saveConfig({ trading_costs: costs });
      if (res?.status !== 'success') {
        this._showError(`No se pudo guardar: ${res?.message || 'error desconocido'}`);
        return;
      }
    } catch (e) {
      this._showError(`No se pudo guardar: ${e.message}`);
      return;
    }
    this.stored = costs;
    closeDialog('dlg-costs');
    toast('Costes de trading guardados: se aplican a los próximos backtests.', { kind: 'ok' });
  }
}

// Settings: the OANDA set-up (API key, account id and environment, saved through
// /api/config/save) and the local candle store (on or off, its size, clearing it).
import { api } from './api.js';
import { openDialog, closeDialog } from './dialogs.js';
import { toast } from './toast.js';

export class Wizard {
  constructor({ onSaved }) {
    this.onSaved = onSaved;
    this.key = document.getElementById('wz-key');
    this.account = document.getElementById('wz-account');
    this.env = document.getElementById('wz-env');
    this.hide = document.getElementById('wz-hide');
    this.error = document.getElementById('wz-error');
    this.saveBtn = document.getElementById('wz-save');
    this.skipBtn = document.getElementById('wz-skip');
    this.saveBtn.addEventListener('click', () => this.save());
    this.skipBtn.addEventListener('click', () => this.skip());
    this.store = document.getElementById('wz-store');
    this.storeSize = document.getElementById('wz-store-size');
    this.storeClear = document.getElementById('wz-store-clear');
    this.store.addEventListener('change', () => this._setStore(this.store.checked));
    this.storeClear.addEventListener('click', () => this._clearStore());
    for (const el of [this.key, this.account]) {
      el.addEventListener('keydown', (e) => { if (e.key === 'Enter') this.save(); });
    }
  }

  open(status) {
    this.error.hidden = true;
    this.key.value = '';
    this.account.value = '';
    this.hide.checked = !!status?.hide_wizard;
    this.shownHidden = this.hide.checked;
    openDialog('dlg-wizard');
    this.key.focus();
    this._showStore();
  }

  async _showStore() {
    try {
      const st = await api.store();
      this.store.checked = !!st.enabled;
      const mb = (Number(st.size_bytes) || 0) / (1024 * 1024);
      this.storeSize.textContent = `Ocupa ${mb.toFixed(1)} MB`;
    } catch {
      this.storeSize.textContent = 'Tamaño desconocido';
    }
  }

  async _setStore(on) {
    if (await this._post({ candle_store: on })) this._showStore();
  }

  async _clearStore() {
    this.storeClear.disabled = true;
    try {
      const res = await api.clearStore();
      if (res?.status !== 'success') throw new Error(res?.message || 'error desconocido');
      toast('Datos locales vaciados.', { kind: 'ok' });
      this._showStore();
    } catch (e) {
      toast(`No se pudieron vaciar los datos locales: ${e.message}`, { kind: 'error' });
    } finally {
      this.storeClear.disabled = false;
    }
  }

  _showError(text) {
    this.error.textContent = text;
    this.error.hidden = false;
  }

  async _post(body) {
    this.saveBtn.disabled = true;
    this.skipBtn.disabled = true;
    try {
      const res = await api.saveConfig(body);
      if (res?.status !== 'success') {
        this._showError(`No se pudo guardar la configuración: ${res?.message || 'error desconocido'}`);
        return false;
      }
      return true;
    } catch (e) {
      this._showError(`No se pudo guardar la configuración: ${e.message}`);
      return false;
    } finally {
      this.saveBtn.disabled = false;
      this.skipBtn.disabled = false;
    }
  }

  async save() {
    const apiKey = this.key.value.trim();
    const accountId = this.account.value.trim();
    if (!apiKey || !accountId) {
      this._showError('Introduce la clave de API y el ID de cuenta.');
      return;
    }
    this.error.hidden = true;
    const ok = await this._post({
      api_key: apiKey, account_id: accountId, environment: this.env.value, hide_wizard: this.hide.checked,
    });
    if (!ok) return;
    this.key.value = '';
    closeDialog('dlg-wizard');
    toast('Credenciales de OANDA guardadas.', { kind: 'ok' });
    this.onSaved?.();
  }

  // "Crypto only": the "don't show again" box is saved whichever way it was changed.
  async skip() {
    if (this.hide.checked !== this.shownHidden) {
      const ok = await this._post({ hide_wizard: this.hide.checked });
      if (!ok) return;
      this.onSaved?.();
    }
    closeDialog('dlg-wizard');
  }
}

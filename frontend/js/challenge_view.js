// The funded-account challenge of a replay: the rule fields of the start dialog, and the
// panel in the statistics with each rule's figure against its limit and the breach.
import { fmtMoney, fmtLots, fmtInt, fmtTime } from './format.js';

const $ = (id) => document.getElementById(id);

const STATUS = { active: 'En curso', passed: 'Superado', breached: 'Incumplido' };
const RULE = { daily_loss: 'Pérdida diaria', max_drawdown: 'Drawdown máximo' };

// The rules the dialog asks for (null while "Modo desafío" is off). Empty fields are
// limits not checked; `error(text)` reports a value that is no positive number.
// The money limits may be typed as a percentage of the account (the starting `balance`),
// as firms state them: they are sent in USD, to the cent.
export function readChallengeForm(error, balance) {
  if (!$('bt-ch-on').checked) return null;
  const rules = {};
  const percent = $('bt-ch-unit').value === 'pct';
  const amount = (id, key, money = true) => {
    const v = $(id).value.trim();
    if (v === '') return true;
    const n = Number(v);
    if (!Number.isFinite(n) || n <= 0) { error(`${$(id).dataset.label} debe ser un número mayor que cero.`); return false; }
    rules[key] = money && percent ? Math.round(n * balance) / 100 : n;
    return true;
  };
  if (!amount('bt-ch-daily', 'daily_loss_limit') || !amount('bt-ch-dd', 'max_drawdown')
      || !amount('bt-ch-target', 'profit_target') || !amount('bt-ch-lot', 'max_lot', false)) return undefined;
  rules.daily_loss_basis = $('bt-ch-basis').value;
  rules.drawdown_kind = $('bt-ch-kind').value;
  const hour = Number($('bt-ch-hour').value);
  if (!Number.isInteger(hour) || hour < 0 || hour > 23) { error('La hora de reinicio debe estar entre 0 y 23.'); return undefined; }
  rules.reset_hour = hour;
  rules.reset_zone = $('bt-ch-zone').value.trim() || 'America/New_York';
  const days = $('bt-ch-days').value.trim();
  if (days !== '') {
    const n = Number(days);
    if (!Number.isInteger(n) || n < 0) { error('Los días mínimos de trading deben ser un número entero.'); return undefined; }
    rules.min_trading_days = n;
  }
  return rules;
}

// Shows the rule fields only while the mode is on.
export function bindChallengeForm() {
  const sync = () => { $('bt-ch-fields').hidden = !$('bt-ch-on').checked; };
  $('bt-ch-on').addEventListener('change', sync);
  $('bt-ch-unit').addEventListener('change', () => {
    const unit = $('bt-ch-unit').value === 'pct' ? '(%)' : '(USD)';
    for (const el of document.querySelectorAll('#bt-ch-fields .ch-unit')) el.textContent = unit;
  });
  sync();
}

export class ChallengeView {
  constructor() {
    this.el = $('challenge-panel');
    this.rules = null;
    this.figures = null;
  }

  // From a load: {rules, state} or null (no challenge).
  set(challenge) {
    if (!challenge || !challenge.rules) {
      this.rules = null;
      this.figures = null;
    } else {
      const s = challenge.state || {};
      this.rules = challenge.rules;
      this.lastStatus = s.status;
      this.figures = { status: s.status, daily_loss: s.daily_loss, drawdown: s.drawdown, profit: s.profit,
        trading_days: s.trading_days, breach: s.breach ?? null };
    }
    this.render();
  }

  // From challenge_update.
  update(m) {
    this.rules = m.rules;
    this.figures = m;
    this.render();
  }

  // The moment (Unix seconds) of the breach, or null.
  breachTime() {
    const t = this.figures?.breach?.time;
    return Number.isFinite(t) ? t : null;
  }

  render() {
    const el = this.el;
    if (!this.rules) { el.hidden = true; el.innerHTML = ''; return; }
    el.hidden = false;
    const r = this.rules;
    const f = this.figures || {};
    const row = (label, value, limit, over) =>
      `<div class="ch-row${over ? ' over' : ''}"><span>${label}</span><b>${value}${limit ? ` / ${limit}` : ''}</b></div>`;
    const near = (v, l) => Number.isFinite(l) && Number(v) >= 0.8 * l;
    const rows = [];
    if (r.daily_loss_limit) {
      rows.push(row(`Pérdida diaria (${r.daily_loss_basis === 'balance' ? 'balance' : 'equity'})`,
        fmtMoney(f.daily_loss ?? 0), fmtMoney(r.daily_loss_limit), near(f.daily_loss, r.daily_loss_limit)));
    }
    if (r.max_drawdown) {
      rows.push(row(`Drawdown (${r.drawdown_kind === 'trailing' ? 'dinámico' : 'estático'})`,
        fmtMoney(f.drawdown ?? 0), fmtMoney(r.max_drawdown), near(f.drawdown, r.max_drawdown)));
    }
    if (r.profit_target) rows.push(row('Objetivo de beneficio', fmtMoney(f.profit ?? 0), fmtMoney(r.profit_target), false));
    if (r.min_trading_days) rows.push(row('Días de trading', fmtInt(f.trading_days ?? 0), fmtInt(r.min_trading_days), false));
    if (r.max_lot) rows.push(row('Lote máximo', fmtLots(r.max_lot), '', false));
    const status = f.status || 'active';
    const b = f.breach;
    const breach = b
      ? `<div class="ch-breach">${RULE[b.rule] || b.rule}: ${fmtMoney(b.value)} (límite ${fmtMoney(b.limit)}) el ${fmtTime(b.time)}. El replay sigue como práctica.</div>`
      : '';
    el.innerHTML = `<div class="ch-head"><span>Desafío · ${fmtMoney(r.account_size)}</span><b class="ch-status ${status}">${STATUS[status] || status}</b></div>${rows.join('')}${breach}`;
  }
}

// Order ticket of the replay: direction, market or pending, SL/TP typed or dragged on the chart,
// a trailing stop distance, lots suggested from the risk (or sized by it when the trader
// chooses that mode), notes.
import {
  contractMultiplier, fmtLots, fmtNum, fmtPercent, fmtSigned, isForex, pendingKind, pipFactor,
} from './format.js';
import { toast } from './toast.js';

export class Ticket {
  // ctx: { chart, send(msg), state() -> { instrument, balance, close, precision, spreadPips, commission } }
  constructor(ctx) {
    this.ctx = ctx;
    this.dir = 'BUY';
    this.kind = 'market';
    // Sizing by risk is a mode the trader turns on; the lots are never replaced otherwise.
    this.sizeByRisk = false;
    this.showLevels = false;
    this.noteQueue = [];
    this.el = {
      dir: document.getElementById('tk-dir'),
      kind: document.getElementById('tk-kind'),
      entry: document.getElementById('tk-entry'),
      lots: document.getElementById('tk-lots'),
      sl: document.getElementById('tk-sl'),
      tp: document.getElementById('tk-tp'),
      trail: document.getElementById('tk-trail'),
      risk: document.getElementById('tk-risk'),
      sizeMode: document.getElementById('tk-size-risk'),
      suggest: document.getElementById('tk-suggest'),
      dist: document.getElementById('tk-dist'),
      notes: document.getElementById('tk-notes'),
      levels: document.getElementById('tk-levels'),
      submit: document.getElementById('tk-submit'),
    };
    this.el.dir.addEventListener('click', (e) => {
      const b = e.target.closest('[data-dir]');
      if (b) this.setDirection(b.dataset.dir);
    });
    this.el.kind.addEventListener('click', (e) => {
      const b = e.target.closest('[data-kind]');
      if (b) this.setKind(b.dataset.kind);
    });
    // Typing a level shows the preview lines, which then follow the fields (and the fields the lines).
    for (const k of ['entry', 'sl', 'tp']) {
      this.el[k].addEventListener('input', () => {
        if (!this.showLevels && this._num(this.el[k]) !== null) this.showLevels = true;
        this.update();
      });
    }
    this.el.risk.addEventListener('input', () => this.update());
    this.el.sizeMode.addEventListener('change', () => this.setSizeByRisk(this.el.sizeMode.checked));
    // A size typed by the trader ends the mode.
    this.el.lots.addEventListener('input', () => this.setSizeByRisk(false));
    this.el.suggest.addEventListener('click', () => {
      const v = this.suggestedLots();
      if (v) { this.el.lots.value = String(v); this.update(); }
    });
    this.el.levels.addEventListener('click', () => this.toggleLevels());
    this.el.submit.addEventListener('click', () => this.submit());
    for (const k of ['entry', 'lots', 'sl', 'tp', 'trail', 'risk']) {
      this.el[k].addEventListener('keydown', (e) => { if (e.key === 'Enter') this.submit(); });
    }
    this.setDirection('BUY');
  }

  setDirection(dir) {
    this.dir = dir === 'SELL' ? 'SELL' : 'BUY';
    for (const b of this.el.dir.children) b.classList.toggle('active', b.dataset.dir === this.dir);
    this.update();
  }

  setKind(kind) {
    this.kind = kind === 'pending' ? 'pending' : 'market';
    for (const b of this.el.kind.children) b.classList.toggle('active', b.dataset.kind === this.kind);
    this.el.entry.disabled = this.kind === 'market';
    if (this.kind === 'pending' && !this.el.entry.value) {
      const { close, precision } = this.ctx.state();
      if (Number.isFinite(close)) this.el.entry.value = close.toFixed(precision);
    }
    if (this.kind === 'market') this.el.entry.value = '';
    this.update();
  }

  _num(el) {
    const v = el.value.trim() === '' ? NaN : Number(el.value);
    return Number.isFinite(v) ? v : null;
  }

  setSizeByRisk(on) {
    this.sizeByRisk = !!on;
    this.el.sizeMode.checked = this.sizeByRisk;
    this.update();
  }

  refPrice() {
    if (this.kind === 'pending') return this._num(this.el.entry);
    const { close } = this.ctx.state();
    return Number.isFinite(close) ? close : null;
  }

  // The price the order fills at: a market buy pays the spread (the candles are bids).
  fillPrice() {
    const ref = this.refPrice();
    if (ref === null || this.kind === 'pending' || this.dir !== 'BUY') return ref;
    const { instrument, spreadPips } = this.ctx.state();
    return ref + (Number(spreadPips) || 0) / pipFactor(instrument);
  }

  // What one lot loses at the stop-loss: the move from the fill price and both sides' commission.
  _lossPerLot(sl) {
    const { instrument, commission } = this.ctx.state();
    const entry = this.fillPrice();
    if (!entry || !sl) return null;
    const sign = this.dir === 'BUY' ? 1 : -1;
    return (entry - sl) * sign * contractMultiplier(instrument) + 2 * (Number(commission) || 0);
  }

  suggestedLots() {
    const { instrument, balance } = this.ctx.state();
    const perLot = this._lossPerLot(this._num(this.el.sl));
    const risk = this._num(this.el.risk);
    if (!perLot || perLot <= 0 || !risk || risk <= 0 || !Number.isFinite(balance)) return null;
    const raw = (balance * risk / 100) / perLot;
    const step = isForex(instrument) ? 0.01 : 0.0001;
    const lots = Math.floor(raw / step + 1e-9) * step;
    if (lots < step) return null;
    return Number(lots.toFixed(isForex(instrument) ? 2 : 4));
  }

  // The suggested lot size and the pips/money hints: the price and the balance move with
  // every revealed candle, so the replay calls this after each one.
  refreshHints() {
    const { instrument } = this.ctx.state();
    // A market order's entry line moves with the price.
    if (this.showLevels && this.kind === 'market' && this.refPrice() !== this.drawnEntry) this._drawLevels();
    const sug = this.suggestedLots();
    this.el.suggest.textContent = sug ? fmtLots(sug) : '—';
    // The mode's size is marked, so the trader sees the ticket chose it.
    if (this.sizeByRisk && sug && this._num(this.el.lots) !== sug) this.el.lots.value = String(sug);
    const sized = this.sizeByRisk && !!sug && this._num(this.el.lots) === sug;
    this.el.lots.classList.toggle('sized', sized);
    this.el.lots.title = sized ? `Tamaño calculado por el riesgo (${fmtNum(this._num(this.el.risk), 1)} % del balance)` : '';
    // From the fill price: the spread and the commission are part of what the levels risk and give.
    const { balance, commission } = this.ctx.state();
    const entry = this.fillPrice();
    const sl = this._num(this.el.sl);
    const tp = this._num(this.el.tp);
    const lots = this._num(this.el.lots) || 0.01;
    const pf = pipFactor(instrument);
    const mult = contractMultiplier(instrument);
    const sign = this.dir === 'BUY' ? 1 : -1;
    const fees = 2 * (Number(commission) || 0) * lots;
    const parts = [];
    let riskMoney = null;
    if (entry && sl) {
      const pips = (sl - entry) * sign * pf;
      riskMoney = (sl - entry) * sign * lots * mult - fees;
      const pct = Number.isFinite(balance) && balance > 0 && riskMoney < 0 ? ` · ${fmtPercent(-riskMoney / balance, 2)}` : '';
      parts.push(`SL ${fmtSigned(pips, 1)} pips (${fmtSigned(riskMoney)}${pct})`);
    } else if (this.sizeByRisk) {
      parts.push('Indica un stop loss para calcular el lote');
    }
    if (entry && tp) {
      const pips = (tp - entry) * sign * pf;
      const money = (tp - entry) * sign * lots * mult - fees;
      parts.push(`TP ${fmtSigned(pips, 1)} pips (${fmtSigned(money)})`);
      if (riskMoney && riskMoney < 0) parts.push(`R:R ${fmtNum(Math.abs(money / riskMoney), 2)}`);
    }
    this.el.dist.textContent = parts.join(' · ');
  }

  // Recomputes the hints and the preview lines after any change.
  update() {
    this.refreshHints();
    const order = pendingKind(this.dir, this._num(this.el.entry), this.ctx.state().close);
    const label = this.kind === 'market'
      ? (this.dir === 'BUY' ? 'Comprar a mercado' : 'Vender a mercado')
      : `Colocar ${this.dir === 'BUY' ? 'compra' : 'venta'} ${order === 'STOP' ? 'stop' : order === 'LIMIT' ? 'limit' : 'pendiente'}`;
    this.el.submit.textContent = label;
    this.el.submit.className = `btn ${this.dir === 'BUY' ? 'buy' : 'sell'}`;
    this.el.levels.classList.toggle('active', this.showLevels);
    if (this.showLevels) this._drawLevels();
  }

  _drawLevels() {
    const sl = this._num(this.el.sl);
    const tp = this._num(this.el.tp);
    this.drawnEntry = this.refPrice();
    this.ctx.chart.setTicketLevels({
      // A market order's entry line is the price now; dragging it makes the order pending.
      entry: this.drawnEntry ?? undefined,
      sl: sl ?? undefined,
      tp: tp ?? undefined,
    }, (kind, price, done) => this._dragged(kind, price, done));
  }

  _dragged(kind, price, done) {
    const { precision } = this.ctx.state();
    // Dragging the market entry line places a pending order at the level let go.
    if (kind === 'entry' && this.kind === 'market' && done) this.setKind('pending');
    const el = { entry: this.el.entry, sl: this.el.sl, tp: this.el.tp }[kind];
    el.value = price.toFixed(precision);
    if (done) this.update();
    else {
      const sug = this.suggestedLots();
      this.el.suggest.textContent = sug ? fmtLots(sug) : '—';
    }
  }

  // Shows draggable SL/TP lines, placing default levels around the price when none is typed.
  toggleLevels(force) {
    this.showLevels = force ?? !this.showLevels;
    if (!this.showLevels) {
      this.ctx.chart.clearTicketLevels();
      this.update();
      return;
    }
    const { instrument, precision } = this.ctx.state();
    const ref = this.refPrice();
    if (ref) {
      const dist = isForex(instrument) ? 20 / pipFactor(instrument) : ref * 0.01;
      const sign = this.dir === 'BUY' ? 1 : -1;
      if (!this._num(this.el.sl)) this.el.sl.value = (ref - sign * dist).toFixed(precision);
      if (!this._num(this.el.tp)) this.el.tp.value = (ref + sign * 2 * dist).toFixed(precision);
    }
    this.update();
  }

  _validate(entry, sl, tp, lots, trail) {
    if (!lots || lots <= 0) return 'Indica un tamaño de lote mayor que cero.';
    if (trail !== null && trail <= 0) return 'El trailing stop es una distancia en pips mayor que cero.';
    if (this.kind === 'pending' && !entry) return 'Indica el precio de entrada de la orden pendiente.';
    const ref = this.refPrice();
    if (!ref) return 'No hay precio actual.';
    if (this.dir === 'BUY') {
      if (sl && sl >= ref) return 'El stop loss de una compra debe estar por debajo del precio de entrada.';
      if (tp && tp <= ref) return 'El take profit de una compra debe estar por encima del precio de entrada.';
    } else {
      if (sl && sl <= ref) return 'El stop loss de una venta debe estar por encima del precio de entrada.';
      if (tp && tp >= ref) return 'El take profit de una venta debe estar por debajo del precio de entrada.';
    }
    return null;
  }

  submit() {
    const entry = this.kind === 'pending' ? this._num(this.el.entry) : null;
    const sl = this._num(this.el.sl);
    const tp = this._num(this.el.tp);
    const lots = this._num(this.el.lots);
    const trail = this._num(this.el.trail);
    const problem = this._validate(entry, sl, tp, lots, trail);
    if (problem) {
      toast(problem, { kind: 'warn' });
      return;
    }
    const ok = this.ctx.send({
      type: 'trade_open',
      direction: this.dir,
      lot_size: lots,
      stop_loss: sl,
      take_profit: tp,
      entry_price: entry,
      risk_percent: this._num(this.el.risk) || 0,
      trailing_stop_pips: trail,
    });
    if (!ok) {
      toast('Sin conexión con el servidor.', { kind: 'error' });
      return;
    }
    this.noteQueue.push(this.el.notes.value.trim());
    this.el.notes.value = '';
    this.el.sl.value = '';
    this.el.tp.value = '';
    if (this.kind === 'pending') this.el.entry.value = '';
    this.toggleLevels(false);
  }

  // One-click order from the buttons over the chart: a market order in `dir` with the
  // ticket's lots, risk and (when typed or previewed) levels.
  quick(dir) {
    this.setDirection(dir);
    this.setKind('market');
    this.submit();
  }

  // Notes typed for the order that the server just confirmed.
  takeNote() { return this.noteQueue.length ? this.noteQueue.shift() : ''; }

  reset() {
    this.noteQueue = [];
    this.el.sl.value = '';
    this.el.tp.value = '';
    this.el.trail.value = '';
    this.el.entry.value = '';
    this.el.notes.value = '';
    this.setKind('market');
    this.toggleLevels(false);
  }
}

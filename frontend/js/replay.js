// Backtest replay: loading with progress, the replay controls, trades, statistics, sessions,
// CSV export and timeframe changes. The chart holds exactly the candles revealed so far.
import { openDialog, closeDialog, confirmDialog, isOpen } from './dialogs.js';
import { toast } from './toast.js';
import { win } from './bridge.js';
import {
  TIMEFRAMES, TF_SECONDS, fmtDateOnly, fmtInt, fmtLots, fmtMoney, fmtPrice, fmtSigned, fmtTime, escapeHtml, pendingKind, pipFactor,
} from './format.js';
import { StatsView } from './stats_view.js';
import { TradesView } from './trades_view.js';
import { Ticket } from './ticket.js';
import { HigherTimeframeView } from './htf_view.js';

export const SPEEDS = [1, 2, 5, 10, 20, 50, 100, 250, 500];

// What a speed does on the server: up to 10 one candle every 1/speed s; up to 100
// speed/10 candles every 0.1 s; above, speed/10 candles every 0.05 s.
export function candlesPerSecond(speed) {
  if (speed <= 10) return speed;
  return Math.trunc(speed / 10) * (speed <= 100 ? 10 : 20);
}

// Open and pending trades in full, closed ones by count and the newest: the closed list
// only grows at its end or is cut back from it.
// Unix milliseconds as the value of a datetime-local input (the page's local time).
function localInputValue(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

function listsKey({ open, pending, closed }) {
  return JSON.stringify([open, pending, closed.length, closed[closed.length - 1] ?? null]);
}
const PAGE = 300;
const WINDOW = 500;
const TF_CHANGE_SILENCE_MS = 60000;

// What the replay desk needs from the page around it. The chart, the socket and the
// instrument picker are shared with the live view; `host` is the rest of the page:
//   displayName(symbol), precisionOf(symbol)    how an instrument is shown
//   liveSelection() -> { instrument, timeframe } what the live chart shows
//   enterReplayMode(fresh), enterLiveMode()     switch the page's mode
//   refreshTitles(), updateStatusPrice(), renderTools()
//   showLoading(text), hideLoading(), setEmpty(on)
//   flushDrawings()                             send a pending drawings save now
//   saveUi()                                    the UI state changed
export class Replay {
  constructor({ chart, socket, picker, host }) {
    this.chart = chart;
    this.socket = socket;
    this.picker = picker;
    this.host = host;
    this.active = false;
    this.instrument = null;
    this.instrumentInfo = null;
    this.timeframe = null;
    this.balance = null;
    this.initialBalance = null;
    this.total = 0;
    this.currentIndex = 0;
    this.offset = 0; // global index of the chart's first candle
    this.playing = false;
    this.speed = 1;
    this.lists = { open: [], pending: [], closed: [] };
    this.stats = {};
    this.loading = null; // 'start' | 'tf' | null
    this.historyQueue = []; // answers of backtest_load_more_history, in order: { kind, generation }
    this.stepFill = { count: 0, timer: 0 };
    this.seekMode = false;
    this.pendingSessionDrawings = null;
    this.lastSessions = [];
    this.exportRequested = false;
    this.csvStyle = ''; // 'es': for a spreadsheet set to Spanish
    this.loadingSession = false; // a saved session asked for, its answer not yet in
    // The server answers a load and a timeframe change with a fixed order of messages: a
    // load's backtest_loaded comes before its first window, a timeframe change's window
    // (is_tf_change) before its backtest_loaded. These say which one comes next.
    this.expect = { loadWindow: false, tfLoaded: false };
    // What the next animation frame draws: candles to append, whether the trade lists or
    // the statistics changed. Messages only update the state; drawing happens once a frame.
    this.frame = { id: 0, bars: [], trades: false, stats: false };
    this.listsKey = '';
    // Pause asked, answer not yet in: play messages already on their way are dropped.
    this.pausePending = false;

    this.statsView = new StatsView();
    this.tradesView = new TradesView({
      onClose: (id) => this.send({ type: 'trade_close', trade_id: id }),
      onCancel: (id) => this.send({ type: 'trade_cancel_pending', trade_id: id }),
      onNotes: (id, notes) => this.send({ type: 'trade_update_notes', trade_id: id, notes }),
      onModify: (id, member, value) => this.send({ type: 'trade_modify', trade_id: id, [member]: value }),
      onBreakEven: (id) => this.send({ type: 'trade_break_even', trade_id: id }),
      onPartial: (id, lots) => this.send({ type: 'trade_partial_close', trade_id: id, lot_size: lots }),
      onTags: (id, tags) => this.send({ type: 'trade_update_tags', trade_id: id, tags }),
      market: () => ({ info: this.info(), balance: this.balance, close: this.chart.lastBar()?.close }),
    });
    // A trade's line let go at a new level on the chart.
    this.chart.onTradeLevel = (id, member, price) => {
      if (!this.active) return;
      const p = this.host.precisionOf(this.instrument);
      this.send({ type: 'trade_modify', trade_id: id, [member]: Number(price.toFixed(p)) });
    };
    this.spreadPips = 0;
    this.commissionPerLot = 0;
    this.ticket = new Ticket({
      chart,
      send: (m) => this.send(m),
      state: () => ({
        instrument: this.info(),
        balance: this.balance,
        close: this.chart.lastBar()?.close,
        precision: this.host.precisionOf(this.instrument),
        spreadPips: this.spreadPips,
        commission: this.commissionPerLot,
      }),
    });
    // The charts beside the replay chart: the first chooses its timeframe in the bar, the
    // other two (a layout of four) on their own corner.
    const sideDesk = {
      send: (m) => this.send(m),
      instrument: () => this.instrument,
      precision: () => this.host.precisionOf(this.instrument),
      displayName: (sym) => this.host.displayName(sym),
      dropUpdates: () => this.pausePending,
      relayout: () => this._relayout(),
      crosshair: (ms, from) => this._syncCrosshair(ms, from),
    };
    this.sides = [['chart-htf', 'rp-htf'], ['chart-side-1', 'rp-side-1'], ['chart-side-2', 'rp-side-2']].map(([el, sel], slot) =>
      new HigherTimeframeView({ el: document.getElementById(el), select: document.getElementById(sel), socket, desk: sideDesk, slot }));
    this.htf = this.sides[0];
    this.layout = 1;
    document.getElementById('rp-layout').addEventListener('change', (e) => this.setLayout(Number(e.target.value)));
    this.chart.onCrosshair((ms) => this._syncCrosshair(ms, null));
    this.statsView.reset();
    // The buy/sell buttons move when a higher timeframe opens beside the chart, and the
    // room they need is a share of a pane that changes with the window.
    new MutationObserver(() => this._renderQuickTrade()).observe(document.getElementById('chart-wrap'), { attributes: true, attributeFilter: ['class'] });
    new ResizeObserver(() => this._renderQuickTrade()).observe(chart.el);
    this._bindControls();
    this._bindMessages();
  }

  // Commands for the replay name the replay they are meant for, so that the server drops
  // one that reaches it after another replay was loaded.
  send(msg) {
    if (this.sessionId && /^(replay_|trade_|backtest_(jump|load_more_history|save|export_csv))/.test(msg.type)) {
      msg = { ...msg, session_id: this.sessionId };
    }
    return this.socket.send(msg);
  }

  // The server's record of the instrument; the name alone until one came.
  info() {
    return this.instrumentInfo?.name === this.instrument ? this.instrumentInfo : this.instrument;
  }

  // ---- controls ------------------------------------------------------------------------------

  _bindControls() {
    const $ = (id) => document.getElementById(id);
    $('rp-play').addEventListener('click', () => this.togglePlay());
    $('rp-fwd').addEventListener('click', () => this.step('forward'));
    $('rp-back').addEventListener('click', () => this.step('backward'));
    $('rp-speed').innerHTML = SPEEDS.map((v) => {
      const n = candlesPerSecond(v);
      return `<option value="${v}">${fmtInt(n)} ${n === 1 ? 'vela' : 'velas'}/s</option>`;
    }).join('');
    $('rp-speed').value = String(this.speed);
    $('rp-speed').addEventListener('change', (e) => this.setSpeed(Number(e.target.value)));
    $('qt-buy').addEventListener('click', () => { if (this.active) this.ticket.quick('BUY'); });
    $('qt-sell').addEventListener('click', () => { if (this.active) this.ticket.quick('SELL'); });
    $('rp-latest').addEventListener('click', () => {
      this.chart.scrollToRealTime();
      this._renderLatestButton();
    });
    this.chart.onViewChange = () => this._renderLatestButton();
    $('rp-seek').addEventListener('click', () => this.setSeekMode(!this.seekMode));
    $('rp-jump-go').addEventListener('click', () => this.jumpTo($('rp-jump').value));
    $('rp-jump').addEventListener('keydown', (e) => { if (e.key === 'Enter') this.jumpTo(e.target.value); });
    $('rp-jump').addEventListener('focus', (e) => {
      const bar = this.chart.lastBar();
      if (!e.target.value && bar) e.target.value = localInputValue(bar.timestamp);
    });
    $('rp-save').addEventListener('click', () => this.save());
    $('rp-export').addEventListener('click', () => this.exportCsv());
    $('rp-stop').addEventListener('click', () => this.stop());
    $('bt-start').addEventListener('click', () => this._startFromDialog());
    $('bt-cancel').addEventListener('click', () => closeDialog('dlg-backtest'));
    $('bt-pick').addEventListener('click', () => {
      this.picker.open({
        current: $('bt-instrument').dataset.symbol,
        onPick: (sym) => {
          $('bt-instrument').dataset.symbol = sym;
          $('bt-instrument').value = this.host.displayName(sym);
        },
      });
    });
    for (const id of ['bt-date', 'bt-balance']) {
      $(id).addEventListener('keydown', (e) => { if (e.key === 'Enter') this._startFromDialog(); });
    }
    $('pg-cancel').addEventListener('click', () => this.send({ type: 'backtest_cancel_load' }));
    $('ss-close').addEventListener('click', () => closeDialog('dlg-sessions'));
    $('ss-list').addEventListener('click', async (e) => {
      const b = e.target.closest('button[data-act]');
      if (!b) return;
      const name = b.dataset.file;
      if (b.dataset.act === 'load') {
        if (this.active && !(await confirmDialog('¿Cargar esta sesión? El backtest actual se sustituirá.'))) return;
        closeDialog('dlg-sessions');
        this.host.showLoading('Cargando sesión…');
        this.loadingSession = true;
        this.send({ type: 'backtest_load', filename: name });
      } else if (b.dataset.act === 'delete') {
        if (await confirmDialog(`¿Eliminar la sesión ${name}?`, { yes: 'Eliminar' })) {
          this.send({ type: 'backtest_delete_session', filename: name });
        }
      }
    });
    this.chart.el.addEventListener('click', (e) => {
      if (!this.active) return;
      if (!this.seekMode && !e.altKey) return;
      const idx = this.chart.dataIndexAtClient(e.clientX, e.clientY);
      if (idx === null) return;
      // Back to an earlier candle as a backward step: what happened after it (trades opened,
      // closed or filled later) is undone too, exactly as when stepping back.
      const target = this.offset + idx;
      if (target < this.currentIndex) this.step('backward', this.currentIndex - target);
      else if (target > this.currentIndex) this.send({ type: 'replay_seek', index: idx, frontend_offset: this.offset });
      this.setSeekMode(false);
    }, true);
  }

  // One, two or four charts, each at its own timeframe, all on the replay's one clock: the
  // charts beside the main one take the next timeframes above it unless one was chosen.
  setLayout(n) {
    this.layout = [1, 2, 4].includes(n) ? n : 1;
    document.getElementById('rp-layout').value = String(this.layout);
    const wanted = this.layout === 4 ? 3 : this.layout - 1;
    const base = TF_SECONDS[this.timeframe] || 0;
    this.sides.forEach((v, i) => {
      if (i >= wanted) { if (v.timeframe) v.choose(''); return; }
      if (v.timeframe) return;
      const used = this.sides.map((o) => o.timeframe);
      const free = v.options.filter((t) => TF_SECONDS[t] > base && !used.includes(t));
      v.choose(free[0] || v.options.at(-1) || '');
    });
    this._relayout();
  }

  _relayout() {
    const wrap = document.getElementById('chart-wrap');
    const shown = this.sides.map((v) => v.shown());
    const quad = shown[1] || shown[2];
    wrap.classList.toggle('quad', quad);
    wrap.classList.toggle('split', !quad && shown[0]);
    // A quarter of the area: small indicator panes, so that the candles keep their room.
    this.chart.compactPanes(quad);
    for (const v of this.sides) v.chart?.compactPanes(quad);
    for (const id of ['rp-side-1', 'rp-side-2']) document.getElementById(id).hidden = !quad;
    const n = quad ? 4 : shown[0] ? 2 : 1;
    if (n !== this.layout) { this.layout = n; document.getElementById('rp-layout').value = String(n); }
  }

  // The pointer's candle time on one chart shows the crosshair on the same moment in the others.
  _syncCrosshair(ms, from) {
    if (from) this.chart.showCrosshairAt(ms);
    for (const v of this.sides) if (v !== from && v.chart && v.shown()) v.chart.showCrosshairAt(ms);
  }

  openStartDialog() {
    const $ = (id) => document.getElementById(id);
    const live = this.host.liveSelection();
    const sym = this.active ? this.instrument : live.instrument;
    $('bt-instrument').dataset.symbol = sym || '';
    $('bt-instrument').value = sym ? this.host.displayName(sym) : '';
    $('bt-tf').innerHTML = TIMEFRAMES.map((t) => `<option value="${t}">${t}</option>`).join('');
    $('bt-tf').value = (this.active ? this.timeframe : live.timeframe) || 'M5';
    if (!$('bt-date').value) {
      const d = new Date();
      d.setMonth(d.getMonth() - 1);
      $('bt-date').value = fmtDateOnly(d);
    }
    $('bt-date').max = fmtDateOnly(new Date());
    $('bt-error').hidden = true;
    openDialog('dlg-backtest');
    $('bt-date').focus();
  }

  async _startFromDialog() {
    const $ = (id) => document.getElementById(id);
    const instrument = $('bt-instrument').dataset.symbol;
    const timeframe = $('bt-tf').value;
    const date = $('bt-date').value;
    const balance = Number($('bt-balance').value);
    const err = (t) => { $('bt-error').textContent = t; $('bt-error').hidden = false; };
    if (!instrument) return err('Elige un instrumento.');
    if (!/^\d{4}-\d{2}-\d{2}$/.test(date)) return err('Indica una fecha de inicio válida.');
    if (date > fmtDateOnly(new Date())) return err('La fecha de inicio no puede estar en el futuro.');
    if (!Number.isFinite(balance) || balance <= 0) return err('El balance inicial debe ser mayor que cero.');
    if (this.hasOpenTrades() && !(await confirmDialog('Hay operaciones abiertas en el backtest actual. ¿Empezar uno nuevo? Lo que no hayas guardado se perderá.', { yes: 'Empezar' }))) return;
    closeDialog('dlg-backtest');
    this.start({ instrument, timeframe, from_date: date, balance });
  }

  start({ instrument, timeframe, from_date, balance }) {
    if (!this.send({ type: 'backtest_start', instrument, timeframe, from_date, balance })) {
      toast('Sin conexión con el servidor.', { kind: 'error' });
      return;
    }
    this.requested = { instrument, timeframe, from_date, balance };
    this._openProgress('start', `Cargando ${this.host.displayName(instrument)} ${timeframe} desde ${from_date}`);
  }

  _openProgress(kind, title) {
    this.loading = kind;
    document.getElementById('pg-title').textContent = title;
    document.getElementById('pg-fill').style.width = '0%';
    document.getElementById('pg-pct').textContent = '0%';
    document.getElementById('pg-text').textContent = 'Preparando…';
    document.getElementById('pg-cancel').hidden = kind !== 'start';
    openDialog('dlg-progress', { locked: true });
    this._watchProgress();
  }

  // A timeframe change that fails is only logged by the server: without news for a while
  // the dialog gives up instead of staying locked.
  _watchProgress() {
    clearTimeout(this.progressWatch);
    if (this.loading !== 'tf') return;
    this.progressWatch = setTimeout(() => {
      if (this.loading !== 'tf') return;
      this._closeProgress();
      toast('El servidor no completó el cambio de timeframe.', { kind: 'error' });
    }, TF_CHANGE_SILENCE_MS);
  }

  _closeProgress() {
    clearTimeout(this.progressWatch);
    this.loading = null;
    if (isOpen('dlg-progress')) closeDialog('dlg-progress');
  }

  togglePlay() {
    if (!this.active) return;
    if (this.playing) {
      // The page stays where it is: the server steps back to the candle shown here if
      // it had already sent more.
      this.send({ type: 'replay_pause', current_index: this.currentIndex });
      this.playing = false;
      this.pausePending = true;
    } else {
      if (this.currentIndex >= this.total - 1) {
        toast('El backtest ha llegado a la última vela.', { kind: 'warn' });
        return;
      }
      this.send({ type: 'replay_play', speed: this.speed });
      this.playing = true;
    }
    this._renderBar();
  }

  setSpeed(speed) {
    if (!SPEEDS.includes(speed)) return;
    this.speed = speed;
    document.getElementById('rp-speed').value = String(speed);
    if (this.playing) this.send({ type: 'replay_play', speed });
    this.host.saveUi();
  }

  changeSpeed(delta) {
    const i = SPEEDS.indexOf(this.speed);
    this.setSpeed(SPEEDS[Math.max(0, Math.min(SPEEDS.length - 1, i + delta))]);
  }

  barsPerStep() {
    const v = Math.trunc(Number(document.getElementById('rp-bars').value));
    return Number.isFinite(v) && v >= 1 ? Math.min(v, 10000) : 1;
  }

  step(direction, bars = this.barsPerStep()) {
    if (!this.active) return;
    this.send({ type: 'replay_step', direction, bars });
  }

  // To the candle whose period holds a date and time typed in the page's local time: forward
  // the server steps there (orders, stop-losses and take-profits on the way), back it rewinds.
  jumpTo(value) {
    if (!this.active) return false;
    const ms = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2})?$/.test(value || '') ? new Date(value).getTime() : NaN;
    if (!Number.isFinite(ms)) {
      toast('Indica una fecha y hora válidas.', { kind: 'warn' });
      return false;
    }
    return this.send({ type: 'backtest_jump', time: Math.floor(ms / 1000) });
  }

  setSeekMode(on) {
    this.seekMode = !!on && this.active;
    document.getElementById('rp-seek').classList.toggle('active', this.seekMode);
    this.chart.el.classList.toggle('seek-mode', this.seekMode);
    if (this.seekMode) {
      this.chart.cancelTool();
      this.host.renderTools();
    }
  }

  save({ overwrite = false } = {}) {
    if (!this.active) return;
    this.host.flushDrawings();
    const msg = { type: 'backtest_save', drawings: this.chart.serializeDrawings() };
    if (overwrite) msg.overwrite = true;
    this.send(msg);
  }

  hasOpenTrades() {
    return this.active && (this.lists.open.length > 0 || this.lists.pending.length > 0);
  }

  exportCsv() {
    if (!this.active) return;
    this.exportRequested = true;
    this.send(this.csvStyle ? { type: 'backtest_export_csv', style: this.csvStyle } : { type: 'backtest_export_csv' });
  }

  async stop() {
    if (!this.active) return;
    if (!(await confirmDialog('¿Detener el backtest y volver al gráfico en vivo? Lo que no hayas guardado se perderá.', { yes: 'Detener' }))) return;
    this.send({ type: 'backtest_stop' });
  }

  changeTimeframe(tf) {
    if (!this.active || tf === this.timeframe || this.loading) return;
    if (!this.send({ type: 'backtest_change_timeframe', timeframe: tf })) {
      toast('Sin conexión con el servidor.', { kind: 'error' });
      return;
    }
    this.playing = false;
    this._openProgress('tf', `Cambiando a ${tf}`);
  }

  openSessions() {
    this.send({ type: 'backtest_list_sessions' });
    this._renderSessions(this.lastSessions);
    openDialog('dlg-sessions');
  }

  // Older revealed candles when the user scrolls to the left edge.
  loadOlder(generation) {
    if (!this.active || this.offset <= 0) return false;
    if (!this.send({ type: 'backtest_load_more_history', current_offset: this.offset, count: PAGE })) return false;
    this.historyQueue.push({ kind: 'prepend', generation });
    return true;
  }

  // ---- state -------------------------------------------------------------------------------

  _applyCommon(m) {
    if (Number.isFinite(m.current_index)) this.currentIndex = m.current_index;
    if (Number.isFinite(m.total)) this.total = m.total;
    if (m.balance !== undefined && m.balance !== null) this.balance = Number(m.balance);
    for (const [key, name] of [['open_trades', 'open'], ['pending_trades', 'pending'], ['closed_trades', 'closed']]) {
      if (Array.isArray(m[key])) this.lists[name] = m[key];
    }
    const key = listsKey(this.lists);
    if (key !== this.listsKey) { this.listsKey = key; this.frame.trades = true; }
    if (m.stats && typeof m.stats === 'object' && Object.keys(m.stats).length) {
      this.stats = m.stats;
      this.frame.stats = true;
    }
    this._queueFrame();
  }

  _queueFrame() {
    if (!this.frame.id) this.frame.id = requestAnimationFrame(() => this._drawFrame());
  }

  // Everything that changed since the last frame, drawn from the latest state.
  _drawFrame() {
    const f = this.frame;
    f.id = 0;
    if (f.bars.length) {
      const bars = f.bars;
      f.bars = [];
      this.chart.appendBars(bars);
      this.host.setEmpty(false);
    }
    if (f.trades) { f.trades = false; this._renderTrades(); } else this.tradesView.updateLive();
    if (f.stats) { f.stats = false; this.statsView.setStats(this.stats); }
    this._renderBar();
    this.ticket.refreshHints();
    this._renderLatestButton();
    this._renderQuickTrade();
  }

  // The one-click buttons over the chart: the bid (the candles' price) and the ask.
  _renderQuickTrade() {
    const box = document.getElementById('quick-trade');
    const hide = !this.active;
    if (box.hidden !== hide) box.hidden = hide;
    // The candles stay below the buttons: the newest ones lie under them otherwise.
    this.chart.reserveTop(hide ? 0 : box.offsetTop + box.offsetHeight + 8);
    if (hide) return;
    const close = this.chart.lastBar()?.close;
    const p = this.host.precisionOf(this.instrument);
    const pf = pipFactor(this.info());
    const ask = Number.isFinite(close) ? close + (this.spreadPips || 0) / pf : null;
    document.getElementById('qt-bid').textContent = Number.isFinite(close) ? fmtPrice(close, p) : '—';
    document.getElementById('qt-ask').textContent = ask !== null ? fmtPrice(ask, p) : '—';
    const lots = document.getElementById('tk-lots').value;
    document.getElementById('qt-lots').textContent = lots ? `${fmtLots(Number(lots))} lotes` : '';
  }

  // "Go to the latest candle": shown while the trader has scrolled away from it.
  _renderLatestButton() {
    const btn = document.getElementById('rp-latest');
    const hide = !this.active || this.chart.latestInView();
    if (btn.hidden !== hide) btn.hidden = hide;
  }

  _renderTrades() {
    const p = this.host.precisionOf(this.instrument);
    this.tradesView.setLists(this.lists, p);
    this.statsView.setCurve(this.initialBalance ?? this.balance, this.lists.closed);
    this.chart.setTrades({ ...this.lists, precision: p });
    this._flushPendingNotes();
  }

  _renderBar() {
    const $ = (id) => document.getElementById(id);
    const bar = this.chart.lastBar();
    $('rp-date').textContent = bar ? fmtTime(bar.timestamp / 1000) : '—';
    $('rp-pos').textContent = this.total ? `Vela ${fmtInt(this.currentIndex + 1)} / ${fmtInt(this.total)}` : '—';
    $('rp-progress-fill').style.width = this.total ? `${((this.currentIndex + 1) / this.total) * 100}%` : '0%';
    $('rp-balance').textContent = fmtMoney(this.balance);
    const play = $('rp-play');
    // Rebuilt only on a change: replacing the icon under the pointer would swallow the click.
    if (play.dataset.playing !== String(this.playing)) {
      play.dataset.playing = String(this.playing);
      play.innerHTML = this.playing
        ? '<svg viewBox="0 0 16 16"><rect x="3.5" y="3" width="3" height="10"/><rect x="9.5" y="3" width="3" height="10"/></svg>'
        : '<svg viewBox="0 0 16 16"><path d="M4.5 3L13 8L4.5 13Z"/></svg>';
    }
    play.classList.toggle('playing', this.playing);
    play.title = this.playing ? 'Pausa (Espacio)' : 'Reproducir (Espacio)';
    this.host.updateStatusPrice();
  }

  _enter({ instrument, timeframe, info }) {
    const wasActive = this.active;
    this.active = true;
    if (info) this.instrumentInfo = info;
    this.instrument = instrument;
    this.timeframe = timeframe;
    this.host.enterReplayMode(!wasActive);
    for (const v of this.sides) v.setReplayTimeframe(timeframe);
  }

  _replaceChart(candles, indicators, offset, hasMore) {
    const chart = this.chart;
    this.frame.bars = [];
    this.historyQueue = this.historyQueue.map((h) => ({ ...h, generation: -1 }));
    chart.setSymbol({ ticker: this.host.displayName(this.instrument), precision: this.host.precisionOf(this.instrument) });
    chart.setTimeframe(this.timeframe);
    chart.clearIndicators();
    chart.addIndicatorPoints(indicators);
    this.offset = offset;
    chart.setData(candles, { hasMore: hasMore && offset > 0 });
    this.host.setEmpty(!candles?.length);
    this.host.hideLoading();
  }

  // The chart from a list of candles whose last revealed one is at `ci`: the window of candles
  // up to it, indicator points within their times; older candles are paged back on demand.
  _showWindow(all, indicators, ci, base = 0) {
    const start = Math.max(0, ci - WINDOW);
    const visible = all.slice(start, ci + 1);
    const limit = all.length ? all[ci].time : -Infinity;
    const from = visible.length ? visible[0].time : Infinity;
    const cut = (pts) => (Array.isArray(pts) ? pts.filter((p) => p && p.time <= limit && p.time >= from) : []);
    const ind = indicators || {};
    this._replaceChart(visible, { rsi: cut(ind.rsi), stoch_k: cut(ind.stoch_k), stoch_d: cut(ind.stoch_d) }, base + start, base + start > 0);
  }

  _flushPendingNotes() {
    if (!this.notesForPending) return;
    for (const [id, notes] of [...this.notesForPending]) {
      if (this.lists.open.some((t) => t.id === id)) {
        this.send({ type: 'trade_update_notes', trade_id: id, notes });
        this.notesForPending.delete(id);
      } else if (!this.lists.pending.some((t) => t.id === id)) {
        this.notesForPending.delete(id);
      }
    }
  }

  // Indicators of candles that came in a burst: a multi-bar step reports only the last one's.
  // A single candle (of a one-bar step or of the play loop) carries its own and asks nothing.
  _scheduleStepFill() {
    this.stepFill.count += 1;
    clearTimeout(this.stepFill.timer);
    this.stepFill.timer = setTimeout(() => {
      const n = this.stepFill.count;
      this.stepFill.count = 0;
      if (n > 1 && this.active
          && this.send({ type: 'backtest_load_more_history', current_offset: this.currentIndex + 1, count: n })) {
        this.historyQueue.push({ kind: 'fill', generation: this.chart.generation });
      }
    }, 40);
  }

  exitToLive() {
    this.active = false;
    this.playing = false;
    this.pausePending = false;
    this.frame.bars = [];
    this.listsKey = '';
    this._renderLatestButton();
    this.loading = null;
    this.historyQueue = [];
    this.lists = { open: [], pending: [], closed: [] };
    this.setSeekMode(false);
    for (const v of this.sides) v.hide();
    this.ticket.reset();
    this.statsView.reset();
    this.tradesView.setLists(this.lists);
    this.chart.setTrades({});
    this.chart.clearTicketLevels();
    this._renderQuickTrade();
  }

  // ---- messages ----------------------------------------------------------------------------

  _bindMessages() {
    // Answers name the replay they belong to: one that names another replay than the one
    // shown (a stale answer to a command sent before a load) is ignored.
    const NEW_SESSION = new Set(['backtest_loaded', 'backtest_loaded_session']);
    const on = (t, fn) => this.socket.on(t, (m) => {
      if (typeof m?.session_id === 'string') {
        const fresh = NEW_SESSION.has(t) || (t === 'replay_batch' && this.expect.loadWindow);
        if (fresh) this.sessionId = m.session_id;
        else if (this.sessionId && m.session_id !== this.sessionId) return;
      }
      fn(m);
    });

    on('backtest_progress', (m) => {
      if (!this.loading) this._openProgress(this.active ? 'tf' : 'start', 'Cargando histórico');
      else this._watchProgress();
      const pct = Math.max(0, Math.min(100, Number(m.percent) || 0));
      document.getElementById('pg-fill').style.width = `${pct}%`;
      document.getElementById('pg-pct').textContent = `${pct}%`;
      document.getElementById('pg-text').textContent = `${fmtInt(m.count)} velas cargadas`;
    });

    on('backtest_loaded', (m) => {
      if (!this.expect.tfLoaded) {
        // A fresh load: the first window follows.
        this.expect.loadWindow = true;
        this.host.flushDrawings();
        this.initialBalance = Number(m.balance);
        this.balance = Number(m.balance);
        this.spreadPips = Number(m.spread_pips) || 0;
        this.commissionPerLot = Number(m.commission_per_lot) || 0;
        this.lists = { open: [], pending: [], closed: [] };
        this.stats = {};
        this.statsView.reset();
        this.ticket.reset();
        this.fromDate = m.from_date;
        this.targetDate = m.target_date;
        this.playing = false;
        this._enter({ instrument: m.instrument, timeframe: m.timeframe, info: m.instrument_info });
        // Every candle is there (a load read from the local store sends few or no progress reports).
        document.getElementById('pg-fill').style.width = '100%';
        document.getElementById('pg-pct').textContent = '100%';
        document.getElementById('pg-text').textContent = `${fmtInt(m.total_candles)} velas · preparando la ventana…`;
        this.chart.clearDrawings();
        this.send({ type: 'load_drawings', instrument: m.instrument, is_backtest: true });
      } else {
        // The end of a timeframe change, whose window has come.
        this.expect.tfLoaded = false;
        if (m.timeframe) this.timeframe = m.timeframe;
        this._closeProgress();
        this.host.refreshTitles();
      }
    });

    on('replay_batch', (m) => {
      const tfChange = m.is_tf_change === true;
      if (tfChange || this.expect.loadWindow) {
        // First window after a load or a timeframe change: replaces the chart.
        this.expect.loadWindow = false;
        this.expect.tfLoaded = tfChange;
        if (m.instrument) this.instrument = m.instrument;
        if (m.timeframe) this.timeframe = m.timeframe;
        if (!this.active) this._enter({ instrument: this.instrument || this.requested?.instrument, timeframe: this.timeframe || this.requested?.timeframe });
        this.playing = false;
        this._replaceChart(m.candles, m.indicators, Number(m.global_offset) || 0, !!m.has_more_history);
        this._applyCommon(m);
        for (const v of this.sides) { v.setReplayTimeframe(this.timeframe); v.refresh(); }
        if (!tfChange) this._closeProgress();
        else this.host.refreshTitles();
        this.host.saveUi();
        return;
      }
      if (!this.active || this.pausePending) return;
      this.chart.addIndicatorPoints(m.indicators);
      if (Array.isArray(m.candles)) for (const c of m.candles) this.frame.bars.push(c);
      this._applyCommon(m);
      if (this.currentIndex >= this.total - 1) this.playing = false;
    });

    // From a step or from the play loop. Candles that come after a pause was asked are
    // dropped whatever sent them: the server goes back to the candle the page shows.
    on('replay_candle', (m) => {
      if (!this.active || this.pausePending) return;
      this.chart.addIndicatorUpdate(m.indicators);
      if (m.candle) this.frame.bars.push(m.candle);
      this._applyCommon(m);
      if (this.currentIndex >= this.total - 1) this.playing = false;
      this._scheduleStepFill();
    });

    // A jump to a date: the replay as it stands there, like a rewind's answer.
    on('replay_jump', (m) => {
      if (!this.active) return;
      this.playing = false;
      const all = Array.isArray(m.candles) ? m.candles : [];
      this._showWindow(all, m.indicators, all.length - 1, Number(m.global_offset) || 0);
      this._applyCommon(m);
      if (m.clamped) toast('La fecha es anterior al histórico cargado: el replay está en su primera vela.', { kind: 'warn' });
    });

    on('replay_rewind', (m) => {
      if (!this.active) return;
      // The window of candles that ends at the current one (from `global_offset`); the chart
      // pages back for older ones, like after a load.
      const all = Array.isArray(m.candles) ? m.candles : [];
      this._showWindow(all, m.indicators, all.length - 1, Number(m.global_offset) || 0);
      this._applyCommon(m);
      this.host.hideLoading();
    });

    // With the account state at the candle where the page paused.
    on('replay_paused', (m) => {
      this.pausePending = false;
      this.playing = false;
      if (this.active) this._applyCommon(m);
      else if (Number.isFinite(m.current_index)) this.currentIndex = m.current_index;
    });

    on('backtest_historical_prepend', (m) => {
      const req = this.historyQueue.shift();
      if (!req || !this.active) return;
      const chart = this.chart;
      if (req.kind === 'fill') {
        if (req.generation !== chart.generation) return;
        chart.addIndicatorPoints(m.indicators);
        chart.refreshIndicators();
        return;
      }
      if (req.generation !== chart.generation) return;
      chart.addIndicatorPoints(m.indicators);
      const candles = Array.isArray(m.candles) ? m.candles : [];
      if (chart.resolveOlder(candles, !!m.has_more, req.generation)) {
        this.offset = Number(m.new_offset) || 0;
      }
    });

    const tradeToast = (t, text, kind = 'info') => {
      const p = this.host.precisionOf(this.instrument);
      toast(`${t.direction === 'BUY' ? 'Compra' : 'Venta'} ${fmtLots(t.lot_size)} lotes @ ${fmtPrice(t.entry_price, p)}${text}`, { kind, title: '' });
    };

    on('trade_opened', (m) => {
      if (!this.active) return;
      const note = this.ticket.takeNote();
      this._applyCommon(m);
      const t = m.trade || {};
      if (note && t.id) {
        if (t.status === 'pending') {
          this.notesForPending = this.notesForPending || new Map();
          this.notesForPending.set(t.id, note);
        } else {
          this.send({ type: 'trade_update_notes', trade_id: t.id, notes: note });
        }
      }
      const kind = t.status === 'pending' ? pendingKind(t.direction, t.entry_price, this.chart.lastBar()?.close) : null;
      tradeToast(t, t.status === 'pending' ? ` · orden ${kind === 'STOP' ? 'stop' : 'limit'} colocada` : ' · operación abierta', 'ok');
    });

    on('trade_cancelled', (m) => {
      if (!this.active) return;
      if (Array.isArray(m.pending_trades)) this.lists.pending = m.pending_trades;
      this._renderTrades();
      toast(`Orden pendiente ${m.trade_id} cancelada.`);
    });

    on('trade_closed', (m) => {
      if (!this.active) return;
      this._applyCommon(m);
      const t = m.trade || {};
      tradeToast(t, ` · cerrada a mano: ${fmtSigned(t.pnl_usd)} USD (${fmtSigned(t.pnl_pips, 1)} pips)`, Number(t.pnl_usd) > 0 ? 'ok' : 'warn');
    });

    const hit = (label) => (m) => {
      // A hit of the play loop after the pause was asked: the server undoes it.
      if (!this.active || this.pausePending) return;
      this._applyCommon(m);
      const t = m.trade || {};
      const p = this.host.precisionOf(this.instrument);
      toast(`${t.direction === 'BUY' ? 'Compra' : 'Venta'} ${fmtLots(t.lot_size)} lotes cerrada a ${fmtPrice(t.exit_price, p)}: ${fmtSigned(t.pnl_usd)} USD (${fmtSigned(t.pnl_pips, 1)} pips)`,
        { kind: Number(t.pnl_usd) > 0 ? 'ok' : 'error', title: label, timeout: 6000 });
    };
    on('trade_sl_hit', hit('Stop loss alcanzado'));
    on('trade_tp_hit', hit('Take profit alcanzado'));

    on('notes_updated', () => {});

    on('trade_modified', (m) => {
      if (!this.active) return;
      this._applyCommon(m);
    });

    on('trade_partially_closed', (m) => {
      if (!this.active) return;
      this._applyCommon(m);
      const t = m.trade || {};
      tradeToast(t, ` · cierre parcial: ${fmtSigned(t.pnl_usd)} USD (${fmtSigned(t.pnl_pips, 1)} pips); quedan ${fmtLots(m.remaining?.lot_size)} lotes`,
        Number(t.pnl_usd) > 0 ? 'ok' : 'warn');
    });

    on('tags_updated', (m) => {
      if (!this.active) return;
      for (const list of Object.values(this.lists)) {
        const t = list.find((x) => x.id === m.trade_id);
        if (t) t.tags = Array.isArray(m.tags) ? m.tags : [];
      }
      this.listsKey = '';
      this.frame.trades = true;
      this._queueFrame();
    });

    // The file name belongs to another backtest: replaced only when the trader says so.
    on('backtest_save_conflict', async (m) => {
      if (!this.active) return;
      const ok = await confirmDialog(`Ya hay una sesión guardada como ${m.filename} de otro backtest. ¿Reemplazarla?`, { yes: 'Reemplazar' });
      if (ok) this.save({ overwrite: true });
    });

    on('backtest_saved', (m) => {
      toast(`Sesión guardada: ${m.filename}`, { kind: 'ok' });
      if (isOpen('dlg-sessions')) this.send({ type: 'backtest_list_sessions' });
    });

    on('backtest_csv_ready', async (m) => {
      if (!this.exportRequested) return;
      this.exportRequested = false;
      const content = typeof m.content === 'string' ? m.content : '';
      if (win.available()) {
        const ok = await win.saveCsv(content);
        if (ok === true) toast('CSV guardado.', { kind: 'ok' });
        if (ok !== null) return; // saved, cancelled or refused with its own message
      }
      downloadText(content, 'backtest_results.csv');
      toast('CSV descargado.', { kind: 'ok' });
    });

    on('sessions_list', (m) => {
      this.lastSessions = Array.isArray(m.sessions) ? m.sessions : [];
      this._renderSessions(this.lastSessions);
    });

    on('backtest_loaded_session', (m) => this._loadedSession(m));

    on('backtest_cancelled', () => {
      if (this.loading === 'start') toast('Carga del backtest cancelada.');
      this._closeProgress();
    });

    on('backtest_stopped', () => {
      const was = this.active;
      this.exitToLive();
      if (was) this.host.enterLiveMode();
    });

    on('drawings_loaded', (m) => {
      if (!m.is_backtest || !this.active || m.instrument !== this.instrument) return;
      this.chart.restoreDrawings(m.drawings);
    });

    on('error', (m) => {
      if (this.loading === 'start' && m.code === 'backtest_load_failed') this._closeProgress();
      // A refused change: lines dragged and cells edited go back to the server's levels.
      if (this.active && typeof m.code === 'string' && m.code.startsWith('trade_')) {
        this.tradesView.render(true);
        this._renderTrades();
      }
      // Whatever went wrong, the saved session is not coming.
      if (this.loadingSession) {
        this.loadingSession = false;
        this.host.hideLoading();
      }
    });
  }

  _loadedSession(m) {
    this.loadingSession = false;
    this.host.flushDrawings();
    const all = Array.isArray(m.candles) ? m.candles : [];
    const ci = Math.max(0, Math.min(all.length - 1, Number(m.current_index) || 0));
    this.initialBalance = Number(m.initial_balance);
    this.spreadPips = Number(m.spread_pips) || 0;
    this.commissionPerLot = Number(m.commission_per_lot) || 0;
    this.playing = false;
    this.stats = {};
    this.ticket.reset();
    this._enter({ instrument: m.instrument, timeframe: m.granularity, info: m.instrument_info });
    this._showWindow(all, m.all_indicators, ci);
    // The message holds the revealed candles only; the session is longer.
    this._applyCommon({ ...m, current_index: ci, total: Number.isFinite(m.total) ? m.total : all.length });
    if (!m.stats || !Object.keys(m.stats).length) this.statsView.reset();
    this.chart.restoreDrawings(Array.isArray(m.drawings) ? m.drawings : []);
    for (const v of this.sides) v.refresh();
    this.host.hideLoading();
    this.host.refreshTitles();
    this.host.saveUi();
    toast(`Sesión cargada: ${this.host.displayName(m.instrument)} ${m.granularity}`, { kind: 'ok' });
  }

  _renderSessions(list) {
    const el = document.getElementById('ss-list');
    if (!list.length) {
      el.innerHTML = '<div class="pk-empty">No hay sesiones guardadas</div>';
      return;
    }
    const head = '<div class="ss-row head"><span>Instrumento</span><span>TF</span><span>Inicio</span><span>Balance</span><span>Ops.</span><span>Creada</span><span></span></div>';
    el.innerHTML = head + list.map((s) => {
      const ms = typeof s.created_at === 'string' ? Date.parse(s.created_at) : NaN;
      const created = Number.isFinite(ms) ? fmtTime(ms / 1000) : '—';
      return `<div class="ss-row" data-file="${escapeHtml(s.filename)}"><span><b>${escapeHtml(this.host.displayName(s.instrument || ''))}</b></span>`
        + `<span>${escapeHtml(s.timeframe ?? '—')}</span><span class="mono">${escapeHtml(s.target_date || s.date || '—')}</span>`
        + `<span class="mono">${s.balance === null || s.balance === undefined ? '—' : fmtMoney(s.balance)}</span><span class="mono">${fmtInt(s.trades)}</span>`
        + `<span class="mono">${escapeHtml(created)}</span><span class="acts">`
        + `<button class="btn primary" data-act="load" data-file="${escapeHtml(s.filename)}">Cargar</button>`
        + `<button class="btn ghost" data-act="delete" data-file="${escapeHtml(s.filename)}" title="Eliminar">✕</button></span></div>`;
    }).join('');
  }

  // The connection dropped: what the server sends meanwhile is lost, so nothing is waited for.
  connectionLost() {
    this.historyQueue = [];
    this.expect = { loadWindow: false, tfLoaded: false };
    this.chart.cancelOlder();
    if (this.loading) {
      this._closeProgress();
      toast('Se perdió la conexión durante la carga del histórico.', { kind: 'error' });
    }
    this.pausePending = false;
    if (this.playing) {
      this.playing = false;
      if (this.active) this._renderBar();
    }
  }

  // After a reconnection: the server's replay goes on; take its state back without moving it.
  resync() {
    this.playing = false;
    this.send({ type: 'replay_sync' });
    for (const v of this.sides) v.refresh();
  }

  // The server still holds a replay after the page (re)connected: continue it, paused. A page
  // that has none shows the one the saved UI state names until the server's state comes.
  resume(saved = {}) {
    if (!this.active) {
      const live = this.host.liveSelection();
      this.initialBalance = saved.initial_balance ?? null;
      this._enter({ instrument: saved.instrument || live.instrument || '', timeframe: saved.timeframe || live.timeframe || 'M5' });
    }
    this.host.showLoading('Recuperando el backtest…');
    this.resync();
    if (this.instrument) this.send({ type: 'load_drawings', instrument: this.instrument, is_backtest: true });
  }

  // The replay's part of the saved UI state, and its restoring.
  uiState() {
    return {
      speed: this.speed,
      bars: this.barsPerStep(),
      tradesTab: this.tradesView.tab,
      csvStyle: this.csvStyle,
      replay: this.active ? { instrument: this.instrument, timeframe: this.timeframe, initial_balance: this.initialBalance } : null,
    };
  }

  restoreUi(state) {
    if (Number.isFinite(state.speed)) this.setSpeed(state.speed);
    if (Number.isFinite(state.bars) && state.bars >= 1) document.getElementById('rp-bars').value = String(state.bars);
    if (state.tradesTab) this.tradesView.setTab(state.tradesTab);
    if (state.csvStyle === 'es') this.csvStyle = 'es';
  }
}

function downloadText(content, name) {
  const blob = new Blob([content], { type: 'text/csv;charset=utf-8' });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 2000);
}

// Backtest replay: loading with progress, the replay controls, trades, statistics, sessions,
// CSV export and timeframe changes. The chart holds exactly the candles revealed so far.
// The replay's state is a ReplayState (replay_state.js), changed by the handlers of the
// server's messages (replay_handlers.js); the bar, the progress dialog, the sessions dialog
// and the quick-trade buttons are views of their own.
import { openDialog, closeDialog, confirmDialog } from './dialogs.js';
import { toast } from './toast.js';
import {
  TIMEFRAMES, TF_SECONDS, effectiveTimeZone, fmtDay, parseZoned, pipFactor,
} from './format.js';
import { StatsView } from './stats_view.js';
import { ChallengeView, bindChallengeForm, readChallengeForm } from './challenge_view.js';
import { TradesView } from './trades_view.js';
import { Ticket } from './ticket.js';
import { HigherTimeframeView } from './htf_view.js';
import { ReplayState } from './replay_state.js';
import { HANDLERS } from './replay_handlers.js';
import { ReplayBar, SPEEDS } from './replay_bar.js';
import { ProgressView } from './progress_view.js';
import { SessionsDialog } from './sessions_dialog.js';
import { QuickTrade } from './quick_trade.js';
import { SessionInfo, SESSION_HANDLERS, defaultSessionName } from './session_info.js';
import { ReviewDialog, showTradePictures } from './review_view.js';

const PAGE = 300;
const WINDOW = 500;
const $ = (id) => document.getElementById(id);

// What the replay desk needs from the page around it. The chart, the socket and the
// instrument picker are shared with the live view; `host` is the rest of the page:
//   displayName(symbol), precisionOf(symbol)    how an instrument is shown
//   liveSelection() -> { instrument, timeframe } what the live chart shows
//   enterReplayMode(fresh), enterLiveMode()     switch the page's mode
//   refreshTitles(), updateStatusPrice(), renderTools()
//   showLoading(text), hideLoading(), setEmpty(on)
//   flushDrawings()                             send a pending drawings save now
//   saveUi()                                    the UI state changed
//   openStudies(setups, onChange)               the studies dialog, for a chart's set
export class Replay {
  constructor({ chart, socket, picker, host }) {
    this.chart = chart;
    this.socket = socket;
    this.picker = picker;
    this.host = host;
    this.state = new ReplayState();
    this.speed = 1;
    this.stepFill = { count: 0, timer: 0 };
    this.seekMode = false;
    this.exportRequested = false;
    this.csvStyle = ''; // 'es': for a spreadsheet set to Spanish
    this.loadingSession = false; // a saved session asked for, its answer not yet in
    this.notesForPending = new Map(); // notes typed for orders not yet filled, by trade id
    // What the next animation frame draws: candles to append, whether the trade lists or
    // the statistics changed. Messages only update the state; drawing happens once a frame.
    this.frame = { id: 0, bars: [], trades: false, stats: false, snaps: [] };

    this.statsView = new StatsView();
    this.challengeView = new ChallengeView();
    bindChallengeForm();
    this.tradesView = new TradesView({
      onClose: (id) => this.send({ type: 'trade_close', trade_id: id }),
      onCancel: (id) => this.send({ type: 'trade_cancel_pending', trade_id: id }),
      onNotes: (id, notes) => this.send({ type: 'trade_update_notes', trade_id: id, notes }),
      onModify: (id, member, value) => this.send({ type: 'trade_modify', trade_id: id, [member]: value }),
      onBreakEven: (id) => this.send({ type: 'trade_break_even', trade_id: id }),
      onPartial: (id, lots) => this.send({ type: 'trade_partial_close', trade_id: id, lot_size: lots }),
      onTags: (id, tags) => this.send({ type: 'trade_update_tags', trade_id: id, tags }),
      onPictures: (id) => this.send({ type: 'trade_snapshot_get', trade_id: id }),
      market: () => ({ info: this.info(), balance: this.balance, close: this.chart.lastBar()?.close }),
    });
    // A trade's line let go at a new level on the chart.
    this.chart.onTradeLevel = (id, member, price) => {
      if (!this.active) return;
      const p = this.host.precisionOf(this.instrument);
      this.send({ type: 'trade_modify', trade_id: id, [member]: Number(price.toFixed(p)) });
    };
    this.ticket = new Ticket({
      chart,
      send: (m) => this.send(m),
      state: () => ({
        instrument: this.info(),
        balance: this.balance,
        close: this.chart.lastBar()?.close,
        precision: this.host.precisionOf(this.instrument),
        spreadPips: this.state.spreadPips,
        commission: this.state.commissionPerLot,
      }),
    });
    // The charts beside the replay chart: the first chooses its timeframe in the bar, the
    // other two (a layout of four) on their own corner.
    const sideDesk = {
      send: (m) => this.send(m),
      instrument: () => this.instrument,
      precision: () => this.host.precisionOf(this.instrument),
      displayName: (sym) => this.host.displayName(sym),
      dropUpdates: () => this.state.pausePending,
      relayout: () => this._relayout(),
      crosshair: (ms, from) => this._syncCrosshair(ms, from),
      openStudies: (setups, onChange) => this.host.openStudies(setups, onChange),
      saveUi: () => this.host.saveUi(),
    };
    this.sides = [['chart-htf', 'rp-htf'], ['chart-side-1', 'rp-side-1'], ['chart-side-2', 'rp-side-2']].map(([el, sel], slot) =>
      new HigherTimeframeView({ el: $(el), select: $(sel), socket, desk: sideDesk, slot }));
    this.htf = this.sides[0];
    this.sessionInfo = new SessionInfo(this);
    this.layout = 1;
    this.chart.onCrosshair((ms) => this._syncCrosshair(ms, null));
    this.statsView.reset();

    this.bar = new ReplayBar({
      lastBar: () => this.chart.lastBar(),
      actions: {
        togglePlay: () => this.togglePlay(),
        step: (direction) => this.step(direction),
        setSpeed: (speed) => this.setSpeed(speed),
        toggleSeek: () => this.setSeekMode(!this.seekMode),
        jumpTo: (value) => this.jumpTo(value),
        save: () => this.save(),
        exportCsv: () => this.exportCsv(),
        review: () => this.openReview(),
        stop: () => this.stop(),
        setLayout: (n) => this.setLayout(n),
        latest: () => {
          this.chart.scrollToRealTime();
          this._renderLatestButton();
        },
      },
    });
    this.bar.showSpeed(this.speed);
    this.review = new ReviewDialog({ send: (m) => this.send(m) });
    $('tp-close').addEventListener('click', () => closeDialog('dlg-trade-pics'));
    this.progress = new ProgressView({ onCancel: () => this.send({ type: 'backtest_cancel_load' }) });
    this.sessions = new SessionsDialog({
      displayName: (sym) => this.host.displayName(sym),
      replaces: () => this.active,
      onList: () => this.send({ type: 'backtest_list_sessions' }),
      onLoad: (filename) => {
        this.host.showLoading('Cargando sesión…');
        this.loadingSession = true;
        this.send({ type: 'backtest_load', filename });
      },
      onDelete: (filename) => this.send({ type: 'backtest_delete_session', filename }),
      onRename: (filename, name) => this.send({ type: 'backtest_rename', filename, name }),
    });
    this.quickTrade = new QuickTrade({
      chart,
      onTrade: (direction) => { if (this.active) this.ticket.quick(direction); },
      quote: () => (!this.active ? null : {
        close: this.chart.lastBar()?.close,
        precision: this.host.precisionOf(this.instrument),
        pipFactor: pipFactor(this.info()),
        spreadPips: this.state.spreadPips,
      }),
    });
    this._bindControls();
    // Answers name the replay they belong to: one that names another replay than the one
    // shown (a stale answer to a command sent before a load) is ignored.
    for (const handlers of [HANDLERS, SESSION_HANDLERS]) {
      for (const [type, handle] of Object.entries(handlers)) {
        socket.on(type, (m) => { if (this.state.admits(type, m)) handle(this, m); });
      }
    }
  }

  // What the rest of the page and the diagnostics read of the replay.
  get active() { return this.state.active; }
  get instrument() { return this.state.instrument; }
  get timeframe() { return this.state.timeframe; }
  get balance() { return this.state.balance; }
  get initialBalance() { return this.state.initialBalance; }
  get currentIndex() { return this.state.currentIndex; }
  get total() { return this.state.total; }
  get offset() { return this.state.offset; }
  get playing() { return this.state.playing; }
  get lists() { return this.state.lists; }

  // Commands for the replay name the replay they are meant for.
  send(msg) {
    return this.socket.send(this.state.command(msg));
  }

  // The server's record of the instrument; the name alone until one came.
  info() {
    return this.state.info();
  }

  // ---- controls ------------------------------------------------------------------------------

  _bindControls() {
    this.chart.onViewChange = () => this._renderLatestButton();
    $('bt-start').addEventListener('click', () => this._startFromDialog());
    $('bt-cancel').addEventListener('click', () => closeDialog('dlg-backtest'));
    $('bt-pick').addEventListener('click', () => {
      this.picker.open({
        current: $('bt-instrument').dataset.symbol,
        onPick: (sym) => {
          $('bt-instrument').dataset.symbol = sym;
          $('bt-instrument').value = this.host.displayName(sym);
          this._suggestName();
        },
      });
    });
    // The name follows the choices until the trader types one.
    for (const id of ['bt-tf', 'bt-date', 'bt-blind']) $(id).addEventListener('change', () => this._suggestName());
    $('bt-date').addEventListener('input', () => this._suggestName());
    $('bt-name').addEventListener('input', () => { $('bt-name').dataset.typed = $('bt-name').value.trim() ? '1' : ''; });
    $('bt-blind').addEventListener('change', () => { $('bt-date').disabled = $('bt-blind').checked; });
    for (const id of ['bt-date', 'bt-balance', 'bt-name', 'bt-end']) {
      $(id).addEventListener('keydown', (e) => { if (e.key === 'Enter') this._startFromDialog(); });
    }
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
    this.bar.showLayout(this.layout);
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
    const wrap = $('chart-wrap');
    const shown = this.sides.map((v) => v.shown());
    const quad = shown[1] || shown[2];
    wrap.classList.toggle('quad', quad);
    wrap.classList.toggle('split', !quad && shown[0]);
    // A quarter of the area: small indicator panes, so that the candles keep their room.
    this.chart.compactPanes(quad);
    for (const v of this.sides) v.chart?.compactPanes(quad);
    for (const id of ['rp-side-1', 'rp-side-2']) $(id).hidden = !quad;
    const n = quad ? 4 : shown[0] ? 2 : 1;
    if (n !== this.layout) { this.layout = n; this.bar.showLayout(n); }
  }

  // The pointer's candle time on one chart shows the crosshair on the same moment in the others.
  _syncCrosshair(ms, from) {
    if (from) this.chart.showCrosshairAt(ms);
    for (const v of this.sides) if (v !== from && v.chart && v.shown()) v.chart.showCrosshairAt(ms);
  }

  openStartDialog() {
    const live = this.host.liveSelection();
    const sym = this.active ? this.instrument : live.instrument;
    $('bt-instrument').dataset.symbol = sym || '';
    $('bt-instrument').value = sym ? this.host.displayName(sym) : '';
    $('bt-tf').innerHTML = TIMEFRAMES.map((t) => `<option value="${t}">${t}</option>`).join('');
    $('bt-tf').value = (this.active ? this.timeframe : live.timeframe) || 'M5';
    // Dates are days of the page's time zone.
    if (!$('bt-date').value) $('bt-date').value = fmtDay(Date.now() - 30 * 86400e3);
    $('bt-date').max = fmtDay(Date.now());
    $('bt-end').max = fmtDay(Date.now());
    $('bt-date').disabled = $('bt-blind').checked;
    $('bt-name').dataset.typed = '';
    this._suggestName();
    $('bt-error').hidden = true;
    openDialog('dlg-backtest');
    $('bt-date').focus();
  }

  // The default name of the replay the dialog would start, shown until the trader types one.
  _suggestName() {
    const input = $('bt-name');
    if (input.dataset.typed) return;
    input.value = defaultSessionName($('bt-instrument').dataset.symbol, $('bt-tf').value, $('bt-date').value, $('bt-blind').checked);
  }

  async _startFromDialog() {
    const instrument = $('bt-instrument').dataset.symbol;
    const timeframe = $('bt-tf').value;
    const date = $('bt-date').value;
    const balance = Number($('bt-balance').value);
    const blind = $('bt-blind').checked;
    const end = $('bt-end').value;
    const name = $('bt-name').value.trim();
    const today = fmtDay(Date.now());
    const err = (t) => { $('bt-error').textContent = t; $('bt-error').hidden = false; };
    if (!instrument) return err('Elige un instrumento.');
    if (!blind && !/^\d{4}-\d{2}-\d{2}$/.test(date)) return err('Indica una fecha de inicio válida.');
    if (!blind && date > today) return err('La fecha de inicio no puede estar en el futuro.');
    if (end && !/^\d{4}-\d{2}-\d{2}$/.test(end)) return err('Indica una fecha final válida o déjala vacía.');
    if (end && !blind && end <= date) return err('La fecha final debe ser posterior a la fecha de inicio.');
    if (!Number.isFinite(balance) || balance <= 0) return err('El balance inicial debe ser mayor que cero.');
    const challenge = readChallengeForm(err, balance);
    if (challenge === undefined) return undefined;
    if (this.hasOpenTrades() && !(await confirmDialog('Hay operaciones abiertas en el backtest actual. ¿Empezar uno nuevo? Lo que no hayas guardado se perderá.', { yes: 'Empezar' }))) return;
    closeDialog('dlg-backtest');
    this.start({ instrument, timeframe, from_date: date, balance, name, end_date: end, blind, challenge });
  }

  // `from_date` is a day of the page's time zone: the replay starts at its 00:00 there.
  // `name`, `end_date` and `blind` are optional: the server names the replay when no name is
  // given; a blind start ignores `from_date`.
  // `challenge` (optional): the rules of a funded-account challenge played over the replay.
  start({ instrument, timeframe, from_date, balance, name = '', end_date = '', blind = false, challenge = null }) {
    const startTime = Math.floor(parseZoned(from_date) / 1000);
    const msg = { type: 'backtest_start', instrument, timeframe, from_date, balance };
    if (Number.isFinite(startTime) && !blind) msg.start_time = startTime;
    if (name) msg.name = name;
    if (end_date) msg.end_date = end_date;
    if (blind) msg.blind = true;
    if (challenge) msg.challenge = challenge;
    if (!this.send(msg)) {
      toast('Sin conexión con el servidor.', { kind: 'error' });
      return;
    }
    this.requested = { instrument, timeframe, from_date, balance };
    const what = `${this.host.displayName(instrument)} ${timeframe}`;
    this.progress.open('start', blind ? `Cargando ${what} a ciegas (el inicio se elige al azar)` : `Cargando ${what} desde ${from_date}`);
  }

  togglePlay() {
    if (!this.active) return;
    const s = this.state;
    if (s.playing) {
      // The page stays where it is: the server steps back to the candle shown here if
      // it had already sent more.
      this.send({ type: 'replay_pause', current_index: s.currentIndex });
      s.playing = false;
      s.pausePending = true;
    } else {
      if (s.atLastCandle()) {
        toast('El backtest ha llegado a la última vela.', { kind: 'warn' });
        return;
      }
      this.send({ type: 'replay_play', speed: this.speed });
      s.playing = true;
    }
    this._renderBar();
  }

  setSpeed(speed) {
    if (!SPEEDS.includes(speed)) return;
    this.speed = speed;
    this.bar.showSpeed(speed);
    if (this.playing) this.send({ type: 'replay_play', speed });
    this.host.saveUi();
  }

  changeSpeed(delta) {
    const i = SPEEDS.indexOf(this.speed);
    this.setSpeed(SPEEDS[Math.max(0, Math.min(SPEEDS.length - 1, i + delta))]);
  }

  barsPerStep() {
    return this.bar.barsPerStep();
  }

  step(direction, bars = this.barsPerStep()) {
    if (!this.active) return;
    this.send({ type: 'replay_step', direction, bars });
  }

  // To the candle whose period holds a date and time typed in the page's time zone: forward
  // the server steps there (orders, stop-losses and take-profits on the way), back it rewinds.
  jumpTo(value) {
    if (!this.active || this.sessionInfo.hidden) return false;
    const ms = /T/.test(value || '') ? parseZoned(value) : NaN;
    if (!Number.isFinite(ms)) {
      toast('Indica una fecha y hora válidas.', { kind: 'warn' });
      return false;
    }
    return this.send({ type: 'backtest_jump', time: Math.floor(ms / 1000) });
  }

  setSeekMode(on) {
    this.seekMode = !!on && this.active;
    this.bar.showSeek(this.seekMode);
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
    return this.state.hasOpenTrades();
  }

  exportCsv() {
    if (!this.active) return;
    if (this.sessionInfo.hidden) {
      toast('El CSV lleva las fechas: estará disponible al terminar el backtest a ciegas.', { kind: 'warn' });
      return;
    }
    this.exportRequested = true;
    const msg = { type: 'backtest_export_csv' };
    if (this.csvStyle) msg.style = this.csvStyle;
    msg.time_zone = effectiveTimeZone();   // the times as the page shows them, the zone named
    this.send(msg);
  }

  // The review of the closed trades, weekdays and hours in the page's zone.
  openReview() {
    if (!this.active) return;
    if (this.sessionInfo.hidden) {
      toast('La revisión lleva las fechas: estará disponible al terminar el backtest a ciegas.', { kind: 'warn' });
      return;
    }
    this.review.open(this.state.lists.closed, effectiveTimeZone());
  }

  // A trade's pictures: in the review when it is open, else in a dialog of their own.
  showTradePictures(m) {
    if (this.review.isOpen) { this.review.showSnapshots(m); return; }
    const trade = this.state.lists.closed.findIndex((t) => t.id === m.trade_id);
    $('tp-title').textContent = trade >= 0 ? `Gráficos de la operación ${trade + 1}` : 'Gráficos de la operación';
    showTradePictures($('tp-body'), m);
    openDialog('dlg-trade-pics');
  }

  // A small picture of the chart when a trade opens or closes, kept by the server with the
  // trade (for the review and the report): taken once the next frame has drawn the candle
  // it happened on. While a fast play closes trade after trade, one per 200 ms at most.
  snapshot(tradeId, moment) {
    if (!this.active || !tradeId) return;
    this.frame.snaps.push({ tradeId, moment, session: this.state.sessionId });
    this.draw({});
  }

  async _takeSnapshots() {
    const snaps = this.frame.snaps;
    this.frame.snaps = [];
    for (const { tradeId, moment, session } of snaps) {
      const now = performance.now();
      if (this.state.playing && now - (this.lastSnapshot ?? -1e9) < 200) continue;
      this.lastSnapshot = now;
      let image = '';
      try {
        image = await this.chart.pictureUrl();
      } catch {
        continue;   // a chart that cannot be drawn now: no picture
      }
      if (this.active && session === this.state.sessionId && image.startsWith('data:image/')) {
        this.send({ type: 'trade_snapshot', trade_id: tradeId, moment, image });
      }
    }
  }

  async stop() {
    if (!this.active) return;
    if (!(await confirmDialog('¿Detener el backtest y volver al gráfico en vivo? Lo que no hayas guardado se perderá.', { yes: 'Detener' }))) return;
    this.send({ type: 'backtest_stop' });
  }

  changeTimeframe(tf) {
    if (!this.active || tf === this.timeframe || this.progress.kind) return;
    if (!this.send({ type: 'backtest_change_timeframe', timeframe: tf })) {
      toast('Sin conexión con el servidor.', { kind: 'error' });
      return;
    }
    this.state.playing = false;
    this.progress.open('tf', `Cambiando a ${tf}`);
  }

  openSessions() {
    this.sessions.open();
  }

  // Older revealed candles when the user scrolls to the left edge.
  loadOlder(generation) {
    if (!this.active || this.offset <= 0) return false;
    if (!this.send({ type: 'backtest_load_more_history', current_offset: this.offset, count: PAGE })) return false;
    this.state.expectHistory('prepend', generation);
    return true;
  }

  // ---- drawing -----------------------------------------------------------------------------

  // A message's clock and account members taken; what changed is drawn on the next frame.
  applyCommon(m) {
    const pending = new Set(this.state.lists.pending.map((t) => t.id));
    this.draw(this.state.apply(m));
    // Orders filled by this message: a picture of their entry.
    if (pending.size) for (const t of this.state.lists.open) if (pending.has(t.id)) this.snapshot(t.id, 'entry');
  }

  draw({ trades = false, stats = false }) {
    if (trades) this.frame.trades = true;
    if (stats) this.frame.stats = true;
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
    if (f.trades) { f.trades = false; this.renderTrades(); } else this.tradesView.updateLive();
    if (f.stats) { f.stats = false; this.statsView.setStats(this.state.stats); }
    this._renderBar();
    this.ticket.refreshHints();
    this._renderLatestButton();
    this.quickTrade.render();
    if (f.snaps.length) this._takeSnapshots();
  }

  _renderLatestButton() {
    this.bar.showLatest(this.active && !this.chart.latestInView());
  }

  renderTrades() {
    const p = this.host.precisionOf(this.instrument);
    this.tradesView.setLists(this.lists, p);
    this.statsView.setCurve(this.initialBalance ?? this.balance, this.lists.closed);
    this.chart.setTrades({ ...this.lists, precision: p });
    this.chart.setChallengeBreach(this.challengeView.breachTime());
    this._flushPendingNotes();
  }

  // After a change of time zone: the tables and the clock written again.
  refreshTimes() {
    this.tradesView.render(true);
    this._renderBar();
  }

  _renderBar() {
    const { currentIndex, total, balance, playing } = this.state;
    this.bar.render({ bar: this.chart.lastBar(), currentIndex, total, balance, playing });
    this.host.updateStatusPrice();
  }

  enter(replay) {
    const wasActive = this.state.enter(replay);
    this.host.enterReplayMode(!wasActive);
    for (const v of this.sides) v.setReplayTimeframe(this.timeframe);
  }

  replaceChart(candles, indicators, offset, hasMore) {
    const chart = this.chart;
    this.frame.bars = [];
    this.state.dropHistory();
    chart.setSymbol({ ticker: this.host.displayName(this.instrument), precision: this.host.precisionOf(this.instrument) });
    chart.setTimeframe(this.timeframe);
    chart.clearIndicators();
    chart.addIndicatorPoints(indicators);
    this.state.offset = offset;
    chart.setData(candles, { hasMore: hasMore && offset > 0 });
    this.host.setEmpty(!candles?.length);
    this.host.hideLoading();
  }

  // The chart from a list of candles whose last revealed one is at `ci`: the window of candles
  // up to it, indicator points within their times; older candles are paged back on demand.
  showWindow(all, indicators, ci, base = 0) {
    const start = Math.max(0, ci - WINDOW);
    const visible = all.slice(start, ci + 1);
    const limit = all.length ? all[ci].time : -Infinity;
    const from = visible.length ? visible[0].time : Infinity;
    const cut = (pts) => (Array.isArray(pts) ? pts.filter((p) => p && p.time <= limit && p.time >= from) : []);
    const ind = indicators || {};
    this.replaceChart(visible, { rsi: cut(ind.rsi), stoch_k: cut(ind.stoch_k), stoch_d: cut(ind.stoch_d) }, base + start, base + start > 0);
  }

  _flushPendingNotes() {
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
  scheduleStepFill() {
    this.stepFill.count += 1;
    clearTimeout(this.stepFill.timer);
    this.stepFill.timer = setTimeout(() => {
      const n = this.stepFill.count;
      this.stepFill.count = 0;
      if (n > 1 && this.active
          && this.send({ type: 'backtest_load_more_history', current_offset: this.currentIndex + 1, count: n })) {
        this.state.expectHistory('fill', this.chart.generation);
      }
    }, 40);
  }

  exitToLive() {
    this.state.exit();
    this.sessionInfo.leave();
    this.frame.bars = [];
    this._renderLatestButton();
    this.progress.kind = null;
    this.setSeekMode(false);
    for (const v of this.sides) v.hide();
    this.ticket.reset();
    this.statsView.reset();
    this.tradesView.setLists(this.lists);
    this.chart.setTrades({});
    this.chart.clearTicketLevels();
    this.quickTrade.render();
  }

  // The connection dropped: what the server sends meanwhile is lost, so nothing is waited for.
  connectionLost() {
    const wasPlaying = this.state.connectionLost();
    this.chart.cancelOlder();
    if (this.progress.kind) {
      this.progress.close();
      toast('Se perdió la conexión durante la carga del histórico.', { kind: 'error' });
    }
    if (wasPlaying && this.active) this._renderBar();
  }

  // After a reconnection: the server's replay goes on; take its state back without moving it.
  resync() {
    this.state.playing = false;
    this.send({ type: 'replay_sync' });
    for (const v of this.sides) v.refresh();
  }

  // The server still holds a replay after the page (re)connected: continue it, paused. A page
  // that has none shows the one the saved UI state names until the server's state comes.
  resume(saved = {}) {
    if (!this.active) {
      const live = this.host.liveSelection();
      this.state.initialBalance = saved.initial_balance ?? null;
      this.enter({ instrument: saved.instrument || live.instrument || '', timeframe: saved.timeframe || live.timeframe || 'M5' });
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
      side_studies: this.sides.map((v) => v.setups),
      replay: this.active ? { instrument: this.instrument, timeframe: this.timeframe, initial_balance: this.initialBalance } : null,
    };
  }

  restoreUi(state) {
    if (Number.isFinite(state.speed)) this.setSpeed(state.speed);
    if (Number.isFinite(state.bars) && state.bars >= 1) this.bar.setBarsPerStep(state.bars);
    if (state.tradesTab) this.tradesView.setTab(state.tradesTab);
    if (state.csvStyle === 'es') this.csvStyle = 'es';
    if (Array.isArray(state.side_studies)) this.sides.forEach((v, i) => v.restoreStudies(state.side_studies[i]));
  }
}

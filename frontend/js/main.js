// Page entry: wires the title bar, the chart, the live subscription, the backtest replay, the
// dialogs and the keyboard.
import { api } from './api.js';
import { setupTitleBar, win } from './bridge.js';
import {
  ChartView, DRAW_TOOLS, PANE, setChartsTimeZone, showSessions,
} from './chart.js';
import { setupDialogs, anyOpen, openDialog, closeDialog } from './dialogs.js';
import {
  TIMEFRAMES, TF_LABEL, ZONE_CHOICES, fmtPrice, fmtTime, pricePrecision, setTimeZone, timeZone, validTimeZone,
} from './format.js';
import { InstrumentPicker } from './picker.js';
import { Replay } from './replay.js';
import { StudiesDialog } from './studies.js';
import { toast } from './toast.js';
import { Wizard } from './wizard.js';
import { CostsDialog } from './costs.js';
import { Socket, wsUrl } from './ws.js';

const HISTORY_TIMEOUT_MS = 20000;
const OLDER_TIMEOUT_MS = 30000;

// The provider of an instrument as the trader knows it: Binance symbols carry no "_".
function providerName(instrument) {
  return instrument && instrument.includes('_') ? 'OANDA' : 'Binance';
}

class App {
  constructor() {
    this.mode = 'live';
    this.status = null;
    // How the live chart's provider feed stands (the server's feed_status), null until known.
    this.feed = null;
    this.instruments = [];
    this.instMap = new Map();
    // `answers`: subscribe requests whose history (or error) has not come yet. The server
    // answers them one by one in order, so only the last answer is for what is shown.
    this.live = { instrument: null, timeframe: null, awaiting: false, timer: 0, answers: 0 };
    this.older = []; // pending load_more requests, in order: { generation, instrument, timer }
    this.ui = { panes: null, panels: { right: false, bottom: false }, speed: 1, bars: 1, sessions: false };
    this.restored = false;
    this.handshake = null;
    this.drawSave = { timer: 0, pending: null };
    this.uiSaveTimer = 0;
    this.sessionLoaded = false;
    // The live chart's studies (kept in the UI state) and whether the server of this
    // connection has them.
    this.liveStudies = [];
    this.studiesSent = false;

    setupDialogs();
    setupTitleBar({ beforeClose: () => { this.flushDrawings(); this.flushUi(); } });
    this.chart = new ChartView(document.getElementById('chart'));
    this.socket = new Socket(wsUrl());
    this.picker = new InstrumentPicker();
    this.wizard = new Wizard({ onSaved: () => this.afterConfigSaved() });
    this.costs = new CostsDialog();
    this.studiesDialog = new StudiesDialog();
    this.replay = new Replay({
      chart: this.chart,
      socket: this.socket,
      picker: this.picker,
      host: {
        displayName: (symbol) => this.displayName(symbol),
        precisionOf: (symbol) => this.precisionOf(symbol),
        liveSelection: () => ({ instrument: this.live.instrument, timeframe: this.live.timeframe }),
        enterReplayMode: (fresh) => this.enterReplayMode(fresh),
        enterLiveMode: () => this.enterLiveMode(),
        refreshTitles: () => this.refreshTitles(),
        updateStatusPrice: () => this.updateStatusPrice(),
        renderTools: () => this.renderTools(),
        showLoading: (text) => this.showLoading(text),
        hideLoading: () => this.hideLoading(),
        setEmpty: (on) => this.setEmpty(on),
        flushDrawings: () => this.flushDrawings(),
        saveUi: () => this.saveUi(),
        openStudies: (setups, onChange) => this.studiesDialog.open(setups, onChange),
      },
    });

    this.chart.onLoadOlder = (firstTime, generation) => this.loadOlder(firstTime, generation);
    this.chart.onDrawingsChanged = () => this.scheduleDrawingsSave();
    this.chart.onPaneResize = () => this.saveUi();
    this.chart.onToolDone = () => this.renderTools();

    this.buildTimeframes();
    this.buildTools();
    this.bindToolbar();
    this.bindKeyboard();
    this.bindSocket();
    this.renderPanels();
    // Whatever is still waiting to be saved goes out before the page goes away.
    window.addEventListener('pagehide', () => {
      this.flushDrawings();
      this.flushUi();
    });
  }

  // ---- start-up ----------------------------------------------------------------------------

  async start() {
    this.showLoading('Conectando…');
    const statusP = api.status().then((s) => { this.status = s; return s; }).catch((e) => {
      toast(`No se pudo leer la configuración: ${e.message}`, { kind: 'error' });
      return null;
    });
    this.loadInstruments();
    await statusP;
    if (this.status && !this.status.oanda_configured && !this.status.hide_wizard) this.wizard.open(this.status);
    this.socket.connect();
  }

  async loadInstruments() {
    try {
      const list = await api.instruments();
      this.instruments = list;
      this.instMap = new Map(list.map((i) => [i.symbol, i]));
      this.picker.setInstruments(list);
      this.refreshTitles();
      if (!list.length) toast('No se pudo obtener la lista de instrumentos.', { kind: 'warn' });
    } catch (e) {
      toast(`No se pudo obtener la lista de instrumentos: ${e.message}`, { kind: 'error' });
    }
  }

  async afterConfigSaved() {
    try { this.status = await api.status(); } catch { /* keep the old status */ }
    await this.loadInstruments();
  }

  displayName(symbol) {
    const i = this.instMap.get(symbol);
    return i?.display || symbol || '';
  }

  precisionOf(symbol) {
    const i = this.instMap.get(symbol);
    const last = this.chart.lastBar();
    return pricePrecision(i, last?.close);
  }

  // ---- socket ------------------------------------------------------------------------------

  bindSocket() {
    const s = this.socket;
    s.onState(() => this.renderConn());
    setInterval(() => this.renderConn(), 500);

    s.on('__open', () => this.beginHandshake());
    s.on('__close', () => {
      if (this.handshake) clearTimeout(this.handshake.timer);
      this.handshake = null;
      this.live.answers = 0;
      this.studiesSent = false;
      for (const o of this.older) clearTimeout(o.timer);
      this.older = [];
      this.chart.cancelOlder();
      if (this.mode === 'live' && this.live.awaiting) this.showLoading('Reconectando…');
      this.replay.connectionLost();
    });
    s.on('session_restored', (m) => {
      if (this.restored) return;
      this.restored = true;
      this.applyUiState(m.state);
    });
    s.on('sessions_list', () => this.finishHandshake());
    s.on('replay_paused', (m) => {
      if (this.handshake && !this.handshake.done) this.handshake.replayIndex = m.current_index;
    });
    s.on('history', (m) => this.onHistory(m));
    s.on('historical_data', (m) => this.onHistorical(m));
    s.on('candle_update', (m) => this.onCandleUpdate(m));
    s.on('history_merge', (m) => this.onHistoryMerge(m));
    s.on('studies_data', (m) => {
      if (this.mode !== 'live' || m.instrument !== this.live.instrument || (this.live.timeframe && m.timeframe !== this.live.timeframe)) return;
      this.chart.studies.apply(m);
    });
    s.on('feed_status', (m) => {
      if (m.instrument !== this.live.instrument || (this.live.timeframe && m.timeframe !== this.live.timeframe)) return;
      this.feed = {
        state: m.state,
        attempt: Number(m.attempt) || 0,
        retryAt: Date.now() + (Number(m.retry_in) || 0) * 1000,
        reason: typeof m.reason === 'string' ? m.reason : '',
      };
      this.renderConn();
    });
    s.on('drawings_loaded', (m) => {
      if (m.is_backtest || this.mode !== 'live' || m.instrument !== this.live.instrument) return;
      this.chart.restoreDrawings(m.drawings);
    });
    s.on('drawings_saved', () => {});
    s.on('error', (m) => {
      if (this.mode === 'live' && this.live.answers > 0) {
        this.live.answers -= 1;
        if (this.live.answers > 0) return; // the failure of a request already replaced
      }
      const msg = typeof m.message === 'string' && m.message ? m.message : 'Error del servidor';
      toast(msg, { kind: 'error', title: 'Error' });
      if (this.mode === 'live' && this.live.awaiting) {
        this.live.awaiting = false;
        clearTimeout(this.live.timer);
        this.hideLoading();
        // The server's text says why (a provider out of reach, a time-out): the chart keeps it.
        this.setEmpty(true, `No se pudo cargar ${this.displayName(this.live.instrument)} · ${msg}`);
      }
    });
  }

  // The header and the chart's badge: the connection to the server, and in live mode the
  // provider feed of the chart. Green "Conectado" only when both are up.
  renderConn() {
    const s = this.socket;
    const conn = document.getElementById('conn');
    const text = document.getElementById('conn-text');
    const badge = document.getElementById('feed-badge');
    const secs = (at) => Math.max(0, Math.ceil((at - Date.now()) / 1000));
    let state = s.state;
    let label;
    let feedText = '';
    if (state === 'connecting') label = 'Conectando…';
    else if (state !== 'open') label = `Desconectado · reintento en ${secs(s.retryAt)} s`;
    else if (this.mode !== 'live') label = 'Conectado';
    else {
      const f = this.feed;
      const provider = providerName(this.live.instrument);
      const retry = f && f.attempt ? ` · intento ${f.attempt}, próximo en ${secs(f.retryAt)} s` : '';
      const why = f && f.reason ? ` (${f.reason})` : '';
      if (!f) feedText = `Conectando con ${provider}…`;
      else if (f.state === 'connected') feedText = '';
      else if (f.state === 'reconnecting') feedText = `Reconectando con ${provider}${retry}`;
      else if (f.state === 'down') feedText = `${provider} no disponible${why}${retry}`;
      else if (f.state === 'stale') feedText = `Datos sin actualizar: ${provider} no envía precios`;
      else if (f.state === 'offline') feedText = `Sin conexión con ${provider}: velas guardadas${why}${retry}`;
      else feedText = `${provider}: estado desconocido`;
      label = feedText || 'Conectado';
      state = f ? f.state : 'pending';
    }
    conn.dataset.state = s.state;
    conn.dataset.feed = s.state === 'open' && this.mode === 'live' ? state : '';
    text.textContent = label;
    badge.textContent = feedText;
    badge.dataset.feed = state;
    badge.hidden = !feedText || !this.feed || this.feed.state === 'connected';
  }

  // Right after connecting: the saved UI state comes first (when there is one); a replay_pause
  // tells whether the server still runs a replay; the session list closes the exchange.
  beginHandshake() {
    // Saves that could not go out while the connection was down go first.
    this.flushDrawings();
    this.flushUi();
    const hs = { done: false, replayIndex: null, timer: 0 };
    this.handshake = hs;
    this.socket.send({ type: 'replay_pause' });
    this.socket.send({ type: 'backtest_list_sessions' });
    hs.timer = setTimeout(() => this.finishHandshake(), 1500);
  }

  finishHandshake() {
    const hs = this.handshake;
    if (!hs || hs.done) return;
    hs.done = true;
    clearTimeout(hs.timer);
    this.restored = true;
    if (hs.replayIndex !== null && hs.replayIndex !== undefined) {
      // The server holds a replay: continue it, paused.
      this.replay.resume(this.ui.replay || {});
      return;
    }
    if (this.replay.active) {
      toast('El servidor ya no tiene la sesión de backtest; se vuelve al gráfico en vivo.', { kind: 'warn' });
      this.replay.exitToLive();
      this.enterLiveMode();
      return;
    }
    const instrument = this.live.instrument || this.status?.default_instrument || 'BTCUSDT';
    this.subscribe(instrument, this.live.timeframe, { kind: 'subscribe' });
  }

  // ---- live chart --------------------------------------------------------------------------

  subscribe(instrument, timeframe, { kind = 'subscribe' } = {}) {
    if (!instrument) return;
    this.flushDrawings();
    const sameInstrument = instrument === this.live.instrument;
    this.mode = 'live';
    this.live.instrument = instrument;
    this.live.timeframe = timeframe || null;
    this.live.awaiting = true;
    this.feed = null;
    this.renderConn();
    clearTimeout(this.live.timer);
    // Answers to earlier paging requests still come, in order: they stay queued, unused.
    for (const o of this.older) { clearTimeout(o.timer); o.stale = true; }
    if (!sameInstrument || kind === 'subscribe') this.chart.clearDrawings();
    this.chart.setSymbol({ ticker: this.displayName(instrument), precision: this.precisionOf(instrument) });
    if (timeframe) this.chart.setTimeframe(timeframe);
    this.chart.clearIndicators();
    this.chart.studies.clearValues();
    this.chart.setData([]);
    this.setEmpty(false);
    document.getElementById('sb-price').textContent = '';
    document.getElementById('sb-last').textContent = '';
    this.showLoading(`Cargando ${this.displayName(instrument)}${timeframe ? ` · ${timeframe}` : ''}…`);
    this.refreshTitles();
    // A new connection learns the chart's studies first: the history then comes with their values.
    if (!this.studiesSent && this.liveStudies.length) this.sendLiveStudies();
    const msg = { type: kind, instrument };
    if (timeframe) msg.timeframe = timeframe;
    if (!this.socket.send(msg)) return;
    this.live.answers += 1;
    this.live.timer = setTimeout(() => {
      if (!this.live.awaiting) return;
      this.live.awaiting = false;
      // A request the server never answers (it refuses live requests while a replay runs)
      // must not hold back the answers to later ones.
      this.live.answers = 0;
      this.hideLoading();
      this.setEmpty(true, 'El servidor no ha enviado el historial');
      toast(`Sin respuesta al cargar ${this.displayName(instrument)}.`, { kind: 'error' });
    }, HISTORY_TIMEOUT_MS);
    this.saveUi();
  }

  onHistory(m) {
    if (this.mode !== 'live') return;
    if (this.live.answers > 0) this.live.answers -= 1;
    // An answer to an earlier request, or one for another instrument, is not shown. A late
    // answer (after the page stopped waiting) still is.
    if (this.live.answers > 0 || m.instrument !== this.live.instrument) return;
    this.live.awaiting = false;
    clearTimeout(this.live.timer);
    if (m.timeframe) this.live.timeframe = m.timeframe;
    const candles = Array.isArray(m.candles) ? m.candles : [];
    this.chart.setSymbol({ ticker: this.displayName(this.live.instrument), precision: pricePrecision(this.instMap.get(this.live.instrument), candles.at(-1)?.close) });
    this.chart.setTimeframe(this.live.timeframe);
    this.chart.clearIndicators();
    this.chart.addIndicatorPoints(m.indicators);
    this.chart.setData(candles, { hasMore: candles.length > 0 });
    this.hideLoading();
    this.setEmpty(candles.length === 0, `Sin velas para ${this.displayName(this.live.instrument)}`);
    this.refreshTitles();
    this.updateStatusPrice();
    this.saveUi();
  }

  onCandleUpdate(m) {
    // Ticks of a stream already replaced may arrive until the newest history is in.
    if (this.mode !== 'live' || this.live.awaiting || this.live.answers > 0 || m.instrument !== this.live.instrument || !m.candle) return;
    this.chart.addIndicatorUpdate(m.indicators_update);
    if (m.studies) this.chart.studies.apply(m.studies, { refresh: false });
    this.chart.updateBar(m.candle);
    this.setEmpty(false);
    this.updateStatusPrice();
    document.getElementById('sb-last').textContent = `Última actualización ${new Date().toLocaleTimeString('es-ES', { timeZone: timeZone() || undefined })}`;
  }

  // After an outage the server sends the provider's candles from a time on (all of them
  // when `from` is null): they replace the chart's from there.
  onHistoryMerge(m) {
    if (this.mode !== 'live' || this.live.awaiting || this.live.answers > 0 || m.instrument !== this.live.instrument
      || (this.live.timeframe && m.timeframe !== this.live.timeframe) || !Array.isArray(m.candles)) return;
    this.chart.mergeFrom(m.from, m.candles, m.indicators);
    this.setEmpty(this.chart.dataList().length === 0 && m.candles.length === 0, `Sin velas para ${this.displayName(this.live.instrument)}`);
    this.updateStatusPrice();
  }

  loadOlder(firstTime, generation) {
    if (this.mode === 'replay') return this.replay.loadOlder(generation);
    if (this.live.awaiting || !this.live.instrument || !firstTime) return false;
    const req = { generation, instrument: this.live.instrument, timer: 0 };
    const msg = { type: 'load_more', instrument: this.live.instrument, before_time: firstTime, count: 300 };
    if (this.live.timeframe) msg.timeframe = this.live.timeframe;
    if (!this.socket.send(msg)) return false;
    req.timer = setTimeout(() => {
      // Given up; its answer, if it still comes, is not used.
      req.stale = true;
      this.chart.cancelOlder();
    }, OLDER_TIMEOUT_MS);
    this.older.push(req);
    return true;
  }

  onHistorical(m) {
    const req = this.older.shift();
    if (!req) return;
    clearTimeout(req.timer);
    if (req.stale || this.mode !== 'live' || m.instrument !== req.instrument) return;
    this.chart.addIndicatorPoints(m.indicators);
    this.chart.resolveOlder(m.candles, !!m.has_more, req.generation);
  }

  setTimeframe(tf) {
    if (!TIMEFRAMES.includes(tf)) return;
    if (this.mode === 'replay') {
      this.replay.changeTimeframe(tf);
      return;
    }
    if (tf === this.live.timeframe && !this.live.awaiting) return;
    this.subscribe(this.live.instrument, tf, { kind: 'change_timeframe' });
  }

  pickInstrument() {
    if (this.mode === 'replay') {
      toast('Detén el backtest para cambiar de instrumento.', { kind: 'warn' });
      return;
    }
    this.picker.open({
      current: this.live.instrument,
      onPick: (sym) => this.subscribe(sym, this.live.timeframe, { kind: 'subscribe' }),
    });
  }

  // ---- modes -------------------------------------------------------------------------------

  enterReplayMode(fresh) {
    this.flushDrawings();
    this.mode = 'replay';
    this.live.awaiting = false;
    this.live.answers = 0;
    clearTimeout(this.live.timer);
    for (const o of this.older) clearTimeout(o.timer);
    this.older = [];
    this.chart.cancelOlder();
    if (fresh) this.chart.clearDrawings();
    document.getElementById('replay-bar').hidden = false;
    document.getElementById('mode-badge').hidden = false;
    document.getElementById('sb-mode').textContent = 'Backtest';
    // The replay's own studies come with its values (replay_studies).
    this.chart.studies.setSetups([]);
    document.getElementById('sb-last').textContent = '';
    if (fresh) {
      this.ui.panels.right = true;
      this.ui.panels.bottom = true;
    }
    this.renderPanels();
    this.refreshTitles();
    this.saveUi();
  }

  enterLiveMode() {
    this.mode = 'live';
    document.getElementById('replay-bar').hidden = true;
    document.getElementById('mode-badge').hidden = true;
    document.getElementById('sb-mode').textContent = 'En vivo';
    this.ui.replay = null;
    this.chart.studies.setSetups(this.liveStudies);
    this.renderPanels();
    const instrument = this.live.instrument || this.status?.default_instrument || 'BTCUSDT';
    this.subscribe(instrument, this.live.timeframe, { kind: 'subscribe' });
  }

  // ---- drawings ----------------------------------------------------------------------------

  scheduleDrawingsSave() {
    const instrument = this.mode === 'replay' ? this.replay.instrument : this.live.instrument;
    if (!instrument) return;
    this.drawSave.pending = { instrument, isBacktest: this.mode === 'replay' };
    clearTimeout(this.drawSave.timer);
    this.drawSave.timer = setTimeout(() => this.flushDrawings(), 300);
  }

  // Sends the pending drawings save now (before the chart is replaced).
  // Without a connection the drawings are kept as they are now and go out after reconnecting.
  flushDrawings() {
    clearTimeout(this.drawSave.timer);
    const p = this.drawSave.pending;
    if (!p) return;
    const drawings = p.drawings ?? this.chart.serializeDrawings();
    const sent = this.socket.send({ type: 'save_drawings', instrument: p.instrument, drawings, is_backtest: p.isBacktest });
    this.drawSave.pending = sent ? null : { ...p, drawings };
  }

  // ---- UI state ----------------------------------------------------------------------------

  applyUiState(state) {
    if (!state || typeof state !== 'object' || Array.isArray(state)) return;
    if (typeof state.instrument === 'string' && state.instrument) this.live.instrument = state.instrument;
    if (TIMEFRAMES.includes(state.timeframe)) this.live.timeframe = state.timeframe;
    if (state.panes) this.chart.setPaneHeights(state.panes);
    if (state.panels && typeof state.panels === 'object') {
      this.ui.panels.right = !!state.panels.right;
      this.ui.panels.bottom = !!state.panels.bottom;
    }
    if (state.replay && typeof state.replay === 'object') this.ui.replay = state.replay;
    if (typeof state.time_zone === 'string') this.applyTimeZone(state.time_zone);
    if (typeof state.sessions === 'boolean') this.applySessions(state.sessions);
    if (Array.isArray(state.studies)) {
      this.liveStudies = state.studies;
      if (this.mode === 'live') this.chart.studies.setSetups(this.liveStudies);
    }
    this.replay.restoreUi(state);
    this.renderPanels();
  }

  collectUiState() {
    return {
      instrument: this.live.instrument,
      timeframe: this.live.timeframe,
      panes: this.chart.getPaneHeights(),
      panels: { ...this.ui.panels },
      ...this.replay.uiState(),
      time_zone: timeZone(),
      sessions: this.ui.sessions,
      studies: this.liveStudies,
    };
  }

  // ---- studies -----------------------------------------------------------------------------

  // The dialog of the main chart's studies: the live chart's, or the replay's while one is shown.
  openStudies() {
    const replay = this.mode === 'replay' && this.replay.active;
    this.studiesDialog.open(this.chart.studies.setups, (setups) => {
      this.chart.studies.setSetups(setups);
      if (replay) {
        this.replay.send({ type: 'replay_set_studies', studies: setups });
        return;
      }
      this.liveStudies = setups;
      this.sendLiveStudies();
      this.saveUi();
    });
  }

  sendLiveStudies() {
    if (!this.live.instrument) return;
    const msg = { type: 'set_studies', instrument: this.live.instrument, studies: this.liveStudies };
    if (this.live.timeframe) msg.timeframe = this.live.timeframe;
    this.studiesSent = this.socket.send(msg);
  }

  // Every time shown in a zone ('' the computer's own): the charts' axes and crosshairs,
  // the replay's clock, the trade tables and the status bar, redrawn from what they hold.
  applyTimeZone(name) {
    const set = setTimeZone(name);
    setChartsTimeZone(set);
    this.replay.refreshTimes();
    this.updateStatusPrice();
    return set;
  }

  applySessions(on) {
    this.ui.sessions = !!on;
    showSessions(this.ui.sessions);
  }

  saveUi() {
    if (!this.restored) return;
    clearTimeout(this.uiSaveTimer);
    this.uiSavePending = true;
    this.uiSaveTimer = setTimeout(() => this.flushUi(), 400);
  }

  flushUi() {
    clearTimeout(this.uiSaveTimer);
    if (!this.uiSavePending) return;
    // Without a connection it stays pending and goes out after reconnecting.
    this.uiSavePending = !this.socket.send({ type: 'save_session', state: this.collectUiState() });
  }

  // ---- view helpers ------------------------------------------------------------------------

  showLoading(text) {
    document.getElementById('chart-loading-text').textContent = text;
    document.getElementById('chart-loading').hidden = false;
  }

  hideLoading() { document.getElementById('chart-loading').hidden = true; }

  setEmpty(on, text = 'Sin datos') {
    const el = document.getElementById('chart-empty');
    el.textContent = text;
    el.hidden = !on;
  }

  refreshTitles() {
    const replay = this.mode === 'replay';
    const sym = replay ? this.replay.instrument : this.live.instrument;
    const tf = replay ? this.replay.timeframe : this.live.timeframe;
    const name = this.displayName(sym);
    document.getElementById('instrument-label').textContent = name || '—';
    document.getElementById('title-info').textContent = name ? `${name} · ${tf ? TF_LABEL[tf] || tf : ''}${replay ? ' · Backtest' : ''}` : '';
    for (const b of document.querySelectorAll('.tf-btn')) b.classList.toggle('active', b.dataset.tf === tf);
    const inst = this.instMap.get(sym);
    document.getElementById('sb-instrument').textContent = inst ? `${inst.display} · ${inst.provider === 'OANDA' ? 'OANDA' : 'Binance'}` : (sym || '');
    document.title = name ? `${name} ${tf || ''} · Brivanta` : 'Brivanta';
  }

  updateStatusPrice() {
    const last = this.chart.lastBar();
    const sym = this.mode === 'replay' ? this.replay.instrument : this.live.instrument;
    const el = document.getElementById('sb-price');
    if (!last) { el.textContent = ''; return; }
    const p = this.precisionOf(sym);
    el.textContent = `A ${fmtPrice(last.open, p)}  Máx ${fmtPrice(last.high, p)}  Mín ${fmtPrice(last.low, p)}  C ${fmtPrice(last.close, p)}  ·  ${fmtTime(last.timestamp / 1000)}`;
  }

  renderPanels() {
    const replay = this.mode === 'replay';
    const right = replay && this.ui.panels.right;
    const bottom = replay && this.ui.panels.bottom;
    document.getElementById('panel-right').hidden = !right;
    document.body.classList.toggle('panel-right-open', right);
    document.getElementById('panel-bottom').hidden = !bottom;
    document.body.classList.toggle('panel-bottom-open', bottom);
    document.getElementById('btn-panel-right').hidden = !replay;
    document.getElementById('btn-panel-bottom').hidden = !replay;
    document.getElementById('btn-panel-right').classList.toggle('active', right);
    document.getElementById('btn-panel-bottom').classList.toggle('active', bottom);
    if (!right) this.chart.clearTicketLevels();
  }

  togglePanel(which) {
    if (this.mode !== 'replay') return;
    this.ui.panels[which] = !this.ui.panels[which];
    this.renderPanels();
    this.saveUi();
  }

  buildTimeframes() {
    const bar = document.getElementById('tf-bar');
    bar.innerHTML = TIMEFRAMES.map((tf, i) => `<button class="tf-btn" data-tf="${tf}" title="${TF_LABEL[tf]} (${i + 1})">${tf}</button>`).join('');
    bar.addEventListener('click', (e) => {
      const b = e.target.closest('.tf-btn');
      if (b) this.setTimeframe(b.dataset.tf);
    });
  }

  buildTools() {
    const el = document.getElementById('draw-tools');
    const btn = (t) => `<button class="dt-btn" data-tool="${t.name}" title="${t.label} (Alt+${t.key})"><svg viewBox="0 0 20 20">${t.icon}</svg></button>`;
    el.innerHTML = `<button class="dt-btn active" data-tool="" title="Cursor (Esc)"><svg viewBox="0 0 20 20"><path d="M5 3L15 11L10.5 11.8L13 17L11 18L8.6 12.8L5 15Z"/></svg></button><div class="dt-sep"></div>${
      DRAW_TOOLS.map(btn).join('')}<div class="dt-sep"></div>`
      + '<button class="dt-btn" data-act="delete" title="Borrar el dibujo seleccionado (Supr)"><svg viewBox="0 0 20 20"><path d="M4 6H16M8 6V4H12V6M6 6L7 17H13L14 6"/></svg></button>'
      + '<button class="dt-btn" data-act="clear" title="Borrar todos los dibujos"><svg viewBox="0 0 20 20"><path d="M4 4L16 16M16 4L4 16"/></svg></button>';
    el.addEventListener('click', (e) => {
      const b = e.target.closest('.dt-btn');
      if (!b) return;
      if (b.dataset.act === 'delete') {
        if (!this.chart.deleteSelectedDrawing()) toast('Selecciona primero un dibujo (clic sobre él).');
        return;
      }
      if (b.dataset.act === 'clear') {
        this.chart.clearDrawings({ silent: true });
        this.scheduleDrawingsSave();
        return;
      }
      this.selectTool(b.dataset.tool);
    });
  }

  selectTool(name) {
    if (!name) {
      this.chart.cancelTool();
    } else {
      this.replay.setSeekMode(false);
      this.chart.startTool(name);
    }
    this.renderTools();
  }

  renderTools() {
    const active = this.chart.activeTool || '';
    for (const b of document.querySelectorAll('#draw-tools .dt-btn[data-tool]')) b.classList.toggle('active', b.dataset.tool === active);
  }

  bindToolbar() {
    const $ = (id) => document.getElementById(id);
    $('btn-instrument').addEventListener('click', () => this.pickInstrument());
    $('btn-backtest').addEventListener('click', () => this.replay.openStartDialog());
    $('btn-sessions').addEventListener('click', () => this.replay.openSessions());
    $('btn-studies').addEventListener('click', () => this.openStudies());
    $('btn-panel-right').addEventListener('click', () => this.togglePanel('right'));
    $('btn-panel-bottom').addEventListener('click', () => this.togglePanel('bottom'));
    $('btn-settings').addEventListener('click', () => {
      $('st-csv-style').value = this.replay.csvStyle;
      this.showZoneSetting();
      $('st-sessions').checked = !!this.ui.sessions;
      $('st-ny-close').checked = !!this.status?.forex_ny_close;
      openDialog('dlg-settings');
    });
    $('st-zone').innerHTML = [...ZONE_CHOICES, ['*', 'Otra zona…']]
      .map(([v, t]) => `<option value="${v}">${t}</option>`).join('');
    $('st-zone').addEventListener('change', (e) => {
      const other = e.target.value === '*';
      $('st-zone-other').hidden = !other;
      $('st-zone-error').hidden = true;
      if (other) { $('st-zone-other').focus(); return; }
      this.applyTimeZone(e.target.value);
      this.saveUi();
    });
    $('st-zone-other').addEventListener('change', (e) => {
      const name = e.target.value.trim();
      const ok = name !== '' && validTimeZone(name);
      $('st-zone-error').textContent = ok ? '' : `Zona horaria desconocida: ${name}`;
      $('st-zone-error').hidden = ok;
      if (!ok) return;
      this.applyTimeZone(name);
      this.saveUi();
    });
    $('st-sessions').addEventListener('change', (e) => {
      this.applySessions(e.target.checked);
      this.saveUi();
    });
    $('st-ny-close').addEventListener('change', (e) => this.setNyClose(e.target.checked));
    $('st-oanda').addEventListener('click', () => this.wizard.open(this.status));
    $('st-costs').addEventListener('click', () => this.costs.open());
    $('st-close').addEventListener('click', () => closeDialog('dlg-settings'));
    $('st-csv-style').addEventListener('change', (e) => {
      this.replay.csvStyle = e.target.value === 'es' ? 'es' : '';
      this.saveUi();
    });
    $('btn-help').addEventListener('click', () => this.showHelp());
    $('hp-close').addEventListener('click', () => closeDialog('dlg-help'));
    $('rp-bars').addEventListener('change', () => this.saveUi());
    // Enter or Escape in the small replay fields gives the keyboard back to the shortcuts.
    for (const id of ['rp-bars', 'rp-speed']) {
      $(id).addEventListener('keydown', (e) => {
        if (e.key === 'Enter' || e.key === 'Escape') { e.preventDefault(); e.target.blur(); }
      });
    }
  }

  showZoneSetting() {
    const $ = (id) => document.getElementById(id);
    const z = timeZone();
    const listed = ZONE_CHOICES.some(([v]) => v === z);
    $('st-zone').value = listed ? z : '*';
    $('st-zone-other').hidden = listed;
    $('st-zone-other').value = listed ? '' : z;
    $('st-zone-error').hidden = true;
  }

  // Forex days closing at 17:00 New York: a server setting; the live chart is loaded again
  // in the new alignment (a running backtest keeps its candles; its views fold anew when loaded).
  async setNyClose(on) {
    try {
      const res = await api.saveConfig({ forex_ny_close: on });
      if (res?.status !== 'success') throw new Error(res?.message || 'error');
      this.status = { ...this.status, forex_ny_close: on };
      if (this.mode === 'live' && this.live.instrument) this.subscribe(this.live.instrument, this.live.timeframe);
    } catch (e) {
      toast(`No se pudo guardar la configuración: ${e.message}`, { kind: 'error' });
      document.getElementById('st-ny-close').checked = !on;
    }
  }

  showHelp() {
    const rows = [
      ['Ctrl+K  /', 'Buscar instrumento'], ['1 … 8', 'Temporalidad M1 … W'],
      ['Alt+T', 'Línea de tendencia'], ['Alt+H', 'Línea horizontal'], ['Alt+R', 'Rayo'], ['Alt+C', 'Canal'],
      ['Alt+B', 'Rectángulo'], ['Alt+F', 'Fibonacci'], ['Alt+V', 'Línea vertical'], ['Supr', 'Borrar dibujo seleccionado'],
      ['Clic derecho', 'Borrar un dibujo'], ['Esc', 'Cancelar / cerrar'], ['Ctrl+B', 'Nuevo backtest'],
      ['Espacio', 'Reproducir / pausa'], ['→  ←', 'Avanzar / retroceder N velas'], ['Shift+→  Shift+←', 'Avanzar / retroceder 10×N'],
      ['+  -', 'Más / menos velocidad'], ['G  Alt+clic', 'Ir a una vela'], ['Ctrl+S', 'Guardar sesión'], ['F11', 'Pantalla completa'],
    ];
    document.getElementById('hp-body').innerHTML = rows.map(([k, t]) => `<kbd>${k}</kbd><span>${t}</span>`).join('');
    openDialog('dlg-help');
  }

  bindKeyboard() {
    const toolByKey = Object.fromEntries(DRAW_TOOLS.map((t) => [t.key, t.name]));
    window.addEventListener('keydown', (e) => {
      const typing = e.target.closest?.('input, textarea, select, [contenteditable]');
      const dialog = anyOpen();
      if (e.key === 'F11') { e.preventDefault(); win.toggleFullscreen(); return; }
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'k') { e.preventDefault(); if (!dialog) this.pickInstrument(); return; }
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 's') { e.preventDefault(); if (this.mode === 'replay') this.replay.save(); return; }
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'b') { e.preventDefault(); if (!dialog) this.replay.openStartDialog(); return; }
      if (typing || dialog) return;
      if (e.altKey && !e.ctrlKey) {
        const tool = toolByKey[e.key.toUpperCase()] || toolByKey[e.code?.replace('Key', '')];
        if (tool) { e.preventDefault(); this.selectTool(tool); }
        return;
      }
      if (e.ctrlKey || e.metaKey) return;
      if (e.key === 'Escape') {
        this.selectTool('');
        this.replay.setSeekMode(false);
        return;
      }
      if (e.key === 'Delete' || e.key === 'Backspace') {
        if (this.chart.deleteSelectedDrawing()) e.preventDefault();
        return;
      }
      if (e.key === '/') { e.preventDefault(); this.pickInstrument(); return; }
      if (e.key === '?') { this.showHelp(); return; }
      if (/^[1-8]$/.test(e.key)) { this.setTimeframe(TIMEFRAMES[Number(e.key) - 1]); return; }
      if (this.mode !== 'replay') return;
      const n = this.replay.barsPerStep() * (e.shiftKey ? 10 : 1);
      if (e.key === ' ') { e.preventDefault(); this.replay.togglePlay(); }
      else if (e.key === 'ArrowRight') { e.preventDefault(); this.replay.step('forward', n); }
      else if (e.key === 'ArrowLeft') { e.preventDefault(); this.replay.step('backward', n); }
      else if (e.key === '+' || e.key === '=') this.replay.changeSpeed(1);
      else if (e.key === '-') this.replay.changeSpeed(-1);
      else if (e.key.toLowerCase() === 'g') this.replay.setSeekMode(!this.replay.seekMode);
    });
  }
}

const app = new App();
// Read-only handle for diagnostics and the browser tests.
window.brivantaDebug = {
  app,
  chart: app.chart,
  dataList: () => app.chart.dataList(),
  indicatorsAt: (t) => app.chart.indicatorValuesAt(t),
  paneIds: PANE,
};
app.start();

// What the replay desk does with each message of the server, by message type. Each handler
// takes the desk (replay.js) and the message; the desk calls it only for a message about the
// replay shown (ReplayState.admits).
import { confirmDialog, isOpen } from './dialogs.js';
import { toast } from './toast.js';
import { win } from './bridge.js';
import { fmtLots, fmtPrice, fmtSigned, pendingKind } from './format.js';

const list = (v) => (Array.isArray(v) ? v : []);

function tradeToast(desk, t, text, kind = 'info') {
  const p = desk.host.precisionOf(desk.state.instrument);
  toast(`${t.direction === 'BUY' ? 'Compra' : 'Venta'} ${fmtLots(t.lot_size)} lotes @ ${fmtPrice(t.entry_price, p)}${text}`, { kind, title: '' });
}

// A stop-loss or take-profit hit. One of the play loop after the pause was asked is
// undone by the server.
const hit = (label) => (desk, m) => {
  if (!desk.state.takesCandles()) return;
  desk.applyCommon(m);
  const t = m.trade || {};
  desk.snapshot(t.id, 'exit');
  const p = desk.host.precisionOf(desk.state.instrument);
  toast(`${t.direction === 'BUY' ? 'Compra' : 'Venta'} ${fmtLots(t.lot_size)} lotes cerrada a ${fmtPrice(t.exit_price, p)}: ${fmtSigned(t.pnl_usd)} USD (${fmtSigned(t.pnl_pips, 1)} pips)`,
    { kind: Number(t.pnl_usd) > 0 ? 'ok' : 'error', title: label, timeout: 6000 });
};

// Handlers that act only while a replay is shown.
const whileActive = (fn) => (desk, m) => { if (desk.state.active) fn(desk, m); };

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

// A window that replaces the chart: the first after a load or after a timeframe change.
function showFirstWindow(desk, m) {
  const s = desk.state;
  s.window(m);
  if (!s.active) desk.enter({ instrument: s.instrument || desk.requested?.instrument, timeframe: s.timeframe || desk.requested?.timeframe });
  desk.replaceChart(m.candles, m.indicators, Number(m.global_offset) || 0, !!m.has_more_history);
  desk.applyCommon(m);
  for (const v of desk.sides) { v.setReplayTimeframe(s.timeframe); v.refresh(); }
  desk.host.saveUi();
}

export const HANDLERS = {
  backtest_progress(desk, m) {
    if (!desk.progress.kind) desk.progress.open(desk.state.active ? 'tf' : 'start', 'Cargando histórico');
    else desk.progress.keepWaiting();
    desk.progress.report(m.percent, m.count);
  },

  // A fresh load: the first window (replay_window) follows.
  backtest_loaded(desk, m) {
    const s = desk.state;
    desk.host.flushDrawings();
    s.loaded(m);
    desk.statsView.reset();
    desk.challengeView.set(m.challenge);
    desk.ticket.reset();
    desk.enter({ instrument: m.instrument, timeframe: m.timeframe, info: m.instrument_info });
    // Every candle is there (a load read from the local store sends few or no progress reports).
    desk.progress.loaded(m.total_candles);
    desk.chart.clearDrawings();
    desk.send({ type: 'load_drawings', instrument: m.instrument, is_backtest: true });
  },

  replay_window(desk, m) {
    showFirstWindow(desk, m);
    desk.progress.close();
  },

  backtest_timeframe_changed(desk, m) {
    showFirstWindow(desk, m);
    desk.progress.close();
    desk.host.refreshTitles();
  },

  // Candles of the play loop.
  replay_batch(desk, m) {
    if (desk.state.batch() === 'drop') return;
    desk.chart.addIndicatorPoints(m.indicators);
    for (const c of list(m.candles)) desk.frame.bars.push(c);
    desk.draw(desk.state.advanced(m));
  },

  // From a step or from the play loop. Candles that come after a pause was asked are
  // dropped whatever sent them: the server goes back to the candle the page shows.
  replay_candle(desk, m) {
    if (!desk.state.takesCandles()) return;
    desk.chart.addIndicatorUpdate(m.indicators);
    if (m.candle) desk.frame.bars.push(m.candle);
    desk.draw(desk.state.advanced(m));
    desk.scheduleStepFill();
  },

  // Values of the replay's studies for the candles just shown, with the replay's set (a
  // loaded session brings its own).
  replay_studies: whileActive((desk, m) => {
    // A chart beside the replay (`slot`) takes its own.
    if (!desk.state.takesCandles() || Number.isInteger(m.slot)) return;
    desk.chart.studies.setSetups(m.setups);
    desk.chart.studies.apply(m);
  }),

  // A jump to a date: the replay as it stands there, like a rewind's answer.
  replay_jump: whileActive((desk, m) => {
    desk.state.playing = false;
    const all = list(m.candles);
    desk.showWindow(all, m.indicators, all.length - 1, Number(m.global_offset) || 0);
    desk.applyCommon(m);
    if (m.clamped) toast('La fecha es anterior al histórico cargado: el replay está en su primera vela.', { kind: 'warn' });
  }),

  // The window of candles that ends at the current one (from `global_offset`); the chart
  // pages back for older ones, like after a load.
  replay_rewind: whileActive((desk, m) => {
    const all = list(m.candles);
    desk.showWindow(all, m.indicators, all.length - 1, Number(m.global_offset) || 0);
    desk.applyCommon(m);
    desk.host.hideLoading();
  }),

  // With the account state at the candle where the page paused.
  replay_paused(desk, m) {
    const changed = desk.state.paused(m);
    if (changed) desk.draw(changed);
  },

  backtest_historical_prepend(desk, m) {
    const req = desk.state.takeHistory();
    const chart = desk.chart;
    if (!req || !desk.state.active || req.generation !== chart.generation) return;
    chart.addIndicatorPoints(m.indicators);
    if (req.kind === 'fill') {
      chart.refreshIndicators();
      return;
    }
    if (chart.resolveOlder(list(m.candles), !!m.has_more, req.generation)) {
      desk.state.offset = Number(m.new_offset) || 0;
    }
  },

  trade_opened: whileActive((desk, m) => {
    const note = desk.ticket.takeNote();
    desk.applyCommon(m);
    const t = m.trade || {};
    if (note && t.id) {
      if (t.status === 'pending') desk.notesForPending.set(t.id, note);
      else desk.send({ type: 'trade_update_notes', trade_id: t.id, notes: note });
    }
    if (t.status !== 'pending') desk.snapshot(t.id, 'entry');
    const kind = t.status === 'pending' ? pendingKind(t.direction, t.entry_price, desk.chart.lastBar()?.close) : null;
    tradeToast(desk, t, t.status === 'pending' ? ` · orden ${kind === 'STOP' ? 'stop' : 'limit'} colocada` : ' · operación abierta', 'ok');
  }),

  trade_cancelled: whileActive((desk, m) => {
    if (Array.isArray(m.pending_trades)) desk.state.lists.pending = m.pending_trades;
    desk.renderTrades();
    toast(`Orden pendiente ${m.trade_id} cancelada.`);
  }),

  trade_closed: whileActive((desk, m) => {
    desk.applyCommon(m);
    const t = m.trade || {};
    desk.snapshot(t.id, 'exit');
    tradeToast(desk, t, ` · cerrada a mano: ${fmtSigned(t.pnl_usd)} USD (${fmtSigned(t.pnl_pips, 1)} pips)`, Number(t.pnl_usd) > 0 ? 'ok' : 'warn');
  }),

  trade_sl_hit: hit('Stop loss alcanzado'),
  trade_tp_hit: hit('Take profit alcanzado'),

  notes_updated() {},

  backtest_review: whileActive((desk, m) => { if (m.review) desk.review.setReview(m.review); }),
  backtest_report_ready(desk, m) {
    toast(`Informe guardado en ${m.path}`, { kind: 'ok', title: 'Informe', timeout: 8000 });
  },
  trade_snapshot_data: whileActive((desk, m) => desk.showTradePictures(m)),

  trade_modified: whileActive((desk, m) => desk.applyCommon(m)),

  trade_partially_closed: whileActive((desk, m) => {
    desk.applyCommon(m);
    const t = m.trade || {};
    tradeToast(desk, t, ` · cierre parcial: ${fmtSigned(t.pnl_usd)} USD (${fmtSigned(t.pnl_pips, 1)} pips); quedan ${fmtLots(m.remaining?.lot_size)} lotes`,
      Number(t.pnl_usd) > 0 ? 'ok' : 'warn');
  }),

  tags_updated: whileActive((desk, m) => {
    desk.state.tagsUpdated(m);
    desk.draw({ trades: true });
  }),

  // The file name belongs to another backtest: replaced only when the trader says so.
  backtest_save_conflict: whileActive(async (desk, m) => {
    const ok = await confirmDialog(`Ya hay una sesión guardada como ${m.filename} de otro backtest. ¿Reemplazarla?`, { yes: 'Reemplazar' });
    if (ok) desk.save({ overwrite: true });
  }),

  backtest_saved(desk, m) {
    toast(`Sesión guardada: ${m.filename}`, { kind: 'ok' });
    if (isOpen('dlg-sessions')) desk.send({ type: 'backtest_list_sessions' });
  },

  async backtest_csv_ready(desk, m) {
    if (!desk.exportRequested) return;
    desk.exportRequested = false;
    const content = typeof m.content === 'string' ? m.content : '';
    if (win.available()) {
      const ok = await win.saveCsv(content);
      if (ok === true) toast('CSV guardado.', { kind: 'ok' });
      if (ok !== null) return; // saved, cancelled or refused with its own message
    }
    downloadText(content, 'backtest_results.csv');
    toast('CSV descargado.', { kind: 'ok' });
  },

  // The challenge's figures changed (a step, play or trade event); a breach is marked on the chart.
  challenge_update: whileActive((desk, m) => {
    const had = desk.challengeView.breachTime();
    desk.challengeView.update(m);
    if (desk.challengeView.breachTime() !== had) desk.chart.setChallengeBreach(desk.challengeView.breachTime());
    if (m.breach && had === null) toast('Desafío incumplido: el replay sigue como práctica.', { kind: 'error', timeout: 8000 });
    else if (m.status === 'passed' && desk.challengeView.lastStatus !== 'passed') toast('¡Desafío superado!', { kind: 'ok', timeout: 8000 });
    desk.challengeView.lastStatus = m.status;
  }),

  sessions_list(desk, m) {
    desk.sessions.setList(m.sessions);
  },

  // A saved replay, paused at its current candle.
  backtest_loaded_session(desk, m) {
    desk.loadingSession = false;
    desk.host.flushDrawings();
    const all = list(m.candles);
    const ci = desk.state.sessionLoaded(m, all.length);
    desk.challengeView.set(m.challenge);
    desk.ticket.reset();
    desk.enter({ instrument: m.instrument, timeframe: m.granularity, info: m.instrument_info });
    desk.showWindow(all, m.all_indicators, ci);
    // The message holds the revealed candles only; the session is longer.
    desk.applyCommon({ ...m, current_index: ci, total: Number.isFinite(m.total) ? m.total : all.length });
    if (!m.stats || !Object.keys(m.stats).length) desk.statsView.reset();
    desk.chart.restoreDrawings(list(m.drawings));
    for (const v of desk.sides) v.refresh();
    desk.host.hideLoading();
    desk.host.refreshTitles();
    desk.host.saveUi();
    toast(`Sesión cargada: ${desk.host.displayName(m.instrument)} ${m.granularity}`, { kind: 'ok' });
  },

  backtest_cancelled(desk) {
    if (desk.progress.kind === 'start') toast('Carga del backtest cancelada.');
    desk.progress.close();
  },

  backtest_stopped(desk) {
    const was = desk.state.active;
    desk.exitToLive();
    if (was) desk.host.enterLiveMode();
  },

  drawings_loaded(desk, m) {
    if (!m.is_backtest || !desk.state.active || m.instrument !== desk.state.instrument) return;
    desk.chart.restoreDrawings(m.drawings);
  },

  error(desk, m) {
    if (desk.progress.kind === 'start' && m.code === 'backtest_load_failed') desk.progress.close();
    // A refused change: lines dragged and cells edited go back to the server's levels.
    if (desk.state.active && typeof m.code === 'string' && m.code.startsWith('trade_')) {
      desk.tradesView.render(true);
      desk.renderTrades();
    }
    // Whatever went wrong, the saved session is not coming.
    if (desk.loadingSession) {
      desk.loadingSession = false;
      desk.host.hideLoading();
    }
  },
};

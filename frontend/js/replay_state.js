// The replay as the server last told it: which replay the page shows (its session id), where
// its clock stands, the account and its trades. Messages update it and say what changed; the
// views draw from it. Nothing here touches the page, so it runs under node as well.

// Commands for a replay name the replay they are meant for, so that the server drops one
// that reaches it after another replay was loaded.
const FOR_REPLAY = /^(replay_|trade_|backtest_(jump|load_more_history|save|export_csv))/;
// Answers that start a replay and bring its name.
const NEW_SESSION = new Set(['backtest_loaded', 'replay_window', 'backtest_loaded_session']);
const LISTS = [['open_trades', 'open'], ['pending_trades', 'pending'], ['closed_trades', 'closed']];

export const emptyLists = () => ({ open: [], pending: [], closed: [] });

// Open and pending trades in full, closed ones by count and the newest: the closed list
// only grows at its end or is cut back from it.
function listsKey({ open, pending, closed }) {
  return JSON.stringify([open, pending, closed.length, closed[closed.length - 1] ?? null]);
}

export class ReplayState {
  constructor() {
    this.sessionId = null;
    this.active = false;
    this.instrument = null;
    this.instrumentInfo = null;
    this.timeframe = null;
    this.balance = null;
    this.initialBalance = null;
    this.spreadPips = 0;
    this.commissionPerLot = 0;
    this.total = 0;
    this.currentIndex = 0;
    this.offset = 0; // global index of the chart's first candle
    this.playing = false;
    // Pause asked, answer not yet in: play messages already on their way are dropped.
    this.pausePending = false;
    this.lists = emptyLists();
    this.stats = {};
    this.listsKey = '';
    this.historyQueue = []; // answers of backtest_load_more_history, in order: { kind, generation }
  }

  // `msg` as sent: a replay command carries the name of the replay shown.
  command(msg) {
    return this.sessionId && FOR_REPLAY.test(msg.type) ? { ...msg, session_id: this.sessionId } : msg;
  }

  // Whether an answer is for the replay shown. One that names another replay (a stale answer
  // to a command sent before a load) is not; one that starts a replay names the new one.
  admits(type, m) {
    if (typeof m?.session_id !== 'string') return true;
    if (NEW_SESSION.has(type)) {
      this.sessionId = m.session_id;
      return true;
    }
    return !this.sessionId || m.session_id === this.sessionId;
  }

  // The server's record of the instrument; the name alone until one came.
  info() {
    return this.instrumentInfo?.name === this.instrument ? this.instrumentInfo : this.instrument;
  }

  // The replay shown becomes this one; says whether one was shown before.
  enter({ instrument, timeframe, info }) {
    const wasActive = this.active;
    this.active = true;
    if (info) this.instrumentInfo = info;
    this.instrument = instrument;
    this.timeframe = timeframe;
    return wasActive;
  }

  // The clock and the account members a message carries. Says what the page must draw
  // again: `trades` when the trade lists changed, `stats` when statistics came.
  apply(m) {
    if (Number.isFinite(m.current_index)) this.currentIndex = m.current_index;
    if (Number.isFinite(m.total)) this.total = m.total;
    if (m.balance !== undefined && m.balance !== null) this.balance = Number(m.balance);
    for (const [key, name] of LISTS) if (Array.isArray(m[key])) this.lists[name] = m[key];
    const changed = { trades: false, stats: false };
    const key = listsKey(this.lists);
    if (key !== this.listsKey) { this.listsKey = key; changed.trades = true; }
    if (m.stats && typeof m.stats === 'object' && Object.keys(m.stats).length) {
      this.stats = m.stats;
      changed.stats = true;
    }
    return changed;
  }

  // A candle of a step or of the play loop applied: the play ends on the last candle.
  advanced(m) {
    const changed = this.apply(m);
    if (this.atLastCandle()) this.playing = false;
    return changed;
  }

  atLastCandle() {
    return this.currentIndex >= this.total - 1;
  }

  // backtest_loaded: a fresh replay starts; its first window (replay_window) follows.
  loaded(m) {
    this.initialBalance = Number(m.balance);
    this.balance = Number(m.balance);
    this.spreadPips = Number(m.spread_pips) || 0;
    this.commissionPerLot = Number(m.commission_per_lot) || 0;
    this.lists = emptyLists();
    this.stats = {};
    this.fromDate = m.from_date;
    this.targetDate = m.target_date;
    this.playing = false;
  }

  // replay_window (after a load) or backtest_timeframe_changed: a window that replaces the
  // chart; the latter names the timeframe the chart now shows.
  window(m) {
    if (m.instrument) this.instrument = m.instrument;
    if (m.timeframe) this.timeframe = m.timeframe;
    if (m.instrument_info) this.instrumentInfo = m.instrument_info;
    this.playing = false;
  }

  // replay_batch: candles of the play loop ('play'), or ones that come after a pause was
  // asked or with no replay shown ('drop').
  batch() {
    return this.takesCandles() ? 'play' : 'drop';
  }

  // Candles of the play loop or of a step are taken unless a pause is on its way.
  takesCandles() {
    return this.active && !this.pausePending;
  }

  // replay_paused: the account at the candle where the page paused. Says what changed, as
  // apply() does, or null with no replay shown (the cursor alone is taken).
  paused(m) {
    this.pausePending = false;
    this.playing = false;
    if (this.active) return this.apply(m);
    if (Number.isFinite(m.current_index)) this.currentIndex = m.current_index;
    return null;
  }

  // backtest_loaded_session: a saved replay, paused at its current candle. Returns the
  // index of that candle among the message's candles.
  sessionLoaded(m, candleCount) {
    const ci = Math.max(0, Math.min(candleCount - 1, Number(m.current_index) || 0));
    this.initialBalance = Number(m.initial_balance);
    this.spreadPips = Number(m.spread_pips) || 0;
    this.commissionPerLot = Number(m.commission_per_lot) || 0;
    this.playing = false;
    this.stats = {};
    return ci;
  }

  // tags_updated: the trade's tags wherever it is listed; the lists are drawn again.
  tagsUpdated(m) {
    for (const list of Object.values(this.lists)) {
      const t = list.find((x) => x.id === m.trade_id);
      if (t) t.tags = Array.isArray(m.tags) ? m.tags : [];
    }
    this.listsKey = '';
  }

  hasOpenTrades() {
    return this.active && (this.lists.open.length > 0 || this.lists.pending.length > 0);
  }

  // The next answer to backtest_load_more_history, in the order they were asked.
  expectHistory(kind, generation) {
    this.historyQueue.push({ kind, generation });
  }

  takeHistory() {
    return this.historyQueue.shift();
  }

  // The chart was replaced: answers still on their way are for a chart no longer shown.
  dropHistory() {
    this.historyQueue = this.historyQueue.map((h) => ({ ...h, generation: -1 }));
  }

  // The connection dropped: what the server sends meanwhile is lost, so nothing is waited
  // for. Says whether the replay was playing.
  connectionLost() {
    this.historyQueue = [];
    this.pausePending = false;
    const was = this.playing;
    this.playing = false;
    return was;
  }

  // Back to the live chart: no replay shown.
  exit() {
    this.active = false;
    this.playing = false;
    this.pausePending = false;
    this.listsKey = '';
    this.historyQueue = [];
    this.lists = emptyLists();
  }
}

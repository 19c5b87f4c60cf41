// Number, price and date formatting for the page.

export const TIMEFRAMES = ['M1', 'M5', 'M15', 'M30', 'H1', 'H4', 'D', 'W'];

export const TF_SECONDS = { M1: 60, M5: 300, M15: 900, M30: 1800, H1: 3600, H4: 14400, D: 86400, W: 604800 };

export const TF_LABEL = {
  M1: '1 minuto', M5: '5 minutos', M15: '15 minutos', M30: '30 minutos',
  H1: '1 hora', H4: '4 horas', D: 'Diario', W: 'Semanal',
};

// klinecharts period for a timeframe code.
export function tfPeriod(tf) {
  switch (tf) {
    case 'M1': return { type: 'minute', span: 1 };
    case 'M5': return { type: 'minute', span: 5 };
    case 'M15': return { type: 'minute', span: 15 };
    case 'M30': return { type: 'minute', span: 30 };
    case 'H1': return { type: 'hour', span: 1 };
    case 'H4': return { type: 'hour', span: 4 };
    case 'D': return { type: 'day', span: 1 };
    case 'W': return { type: 'week', span: 1 };
    default: return { type: 'minute', span: 5 };
  }
}

const FOREX_CODES = ['EUR', 'GBP', 'JPY', 'AUD', 'NZD', 'CAD', 'CHF'];

// What the page knows of an instrument: the record the server sends with a replay
// (instrument_info: pip_size, contract_multiplier, is_forex). Given only a name (a replay
// restored from the page's saved state, or a server that sends no record), the same
// rule the server applies to names: a currency code and an underscore make a forex pair.
export function instrumentRecord(instrument) {
  if (instrument && typeof instrument === 'object' && Number(instrument.pip_size) > 0) return instrument;
  const name = String(instrument || '').replaceAll('/', '_');
  const forex = name.includes('_') && FOREX_CODES.some((c) => name.includes(c));
  const pipSize = forex ? (name.includes('JPY') ? 0.01 : 0.0001) : 1;
  return { name, pip_size: pipSize, contract_multiplier: forex ? 100000 : 1, is_forex: forex };
}

// Each takes a record or a name.
export function isForex(instrument) {
  return !!instrumentRecord(instrument).is_forex;
}

export function contractMultiplier(instrument) {
  return Number(instrumentRecord(instrument).contract_multiplier) || 1;
}

// Pips per price unit: 10000, 100 or 1.
export function pipFactor(instrument) {
  return Math.round(1 / Number(instrumentRecord(instrument).pip_size));
}

// Decimals shown for prices. OANDA quotes one digit below the pip (EUR_USD: pip -4, 5 decimals).
// Binance's pip is the negated price precision, or -2 when the exchange gives none: there the
// price itself also has its say, so that a coin at 0.55 or 0.00002 keeps its digits.
export function pricePrecision(info, sample) {
  const a = Number.isFinite(sample) && sample !== 0 ? Math.abs(sample) : null;
  if (info && Number.isFinite(info.pip)) {
    let d = info.provider === 'OANDA' ? 1 - info.pip : -info.pip;
    // At least four significant digits of the price.
    if (info.provider !== 'OANDA' && a !== null) d = Math.max(d, 3 - Math.floor(Math.log10(a)));
    return Math.max(0, Math.min(10, d));
  }
  if (a === null) return 5;
  if (a >= 1000) return 2;
  if (a >= 10) return 3;
  if (a >= 1) return 5;
  return Math.min(10, 3 - Math.floor(Math.log10(a)) + 2);
}

// The page's locale: every number on a screen is written in it (prices with the
// instrument's precision, money with two decimals).
export const LOCALE = (globalThis.document?.documentElement?.lang || 'es') === 'es' ? 'es-ES' : document.documentElement.lang;

const formats = new Map();
function numberFormat(min, max, style = 'decimal') {
  const key = `${min}/${max}/${style}`;
  if (!formats.has(key)) formats.set(key, new Intl.NumberFormat(LOCALE, { style, minimumFractionDigits: min, maximumFractionDigits: max }));
  return formats.get(key);
}

const num = (v) => (v === null || v === undefined || v === '' || !Number.isFinite(Number(v)) ? null : Number(v));

export function fmtPrice(v, precision) {
  const n = num(v);
  return n === null ? '—' : numberFormat(precision, precision).format(n);
}

// A number written as plain text ("1234.5", "-0.00012") in the page's locale, its digits
// kept: for texts made elsewhere (the chart library's axis and legend).
const DECIMAL = numberFormat(1, 1).formatToParts(1.5).find((p) => p.type === 'decimal')?.value ?? '.';
const integers = new Intl.NumberFormat(LOCALE, { maximumFractionDigits: 0 });
export function localizeNumberText(text) {
  const m = /^(-?)(\d+)(?:\.(\d+))?$/.exec(String(text));
  if (!m) return String(text);
  return m[1] + integers.format(BigInt(m[2])) + (m[3] !== undefined ? DECIMAL + m[3] : '');
}

// A number typed in a field, in the page's locale or plain ("1,0745", "43.250,5", "1.0745"):
// a comma makes the points group separators. null for anything else.
export function parseNum(text) {
  let t = String(text ?? '').trim().replace(/\s/g, '');
  if (t === '') return null;
  if (t.includes(',')) t = t.replace(/\./g, '').replace(',', '.');
  const v = Number(t);
  return Number.isFinite(v) ? v : null;
}

export function fmtMoney(v) {
  const n = num(v);
  return n === null ? '—' : numberFormat(2, 2).format(n);
}

export function fmtSigned(v, digits = 2) {
  const n = num(v);
  if (n === null) return '—';
  return (n > 0 ? '+' : n < 0 ? '−' : '') + numberFormat(digits, digits).format(Math.abs(n));
}

export function fmtNum(v, digits = 2) {
  const n = num(v);
  return n === null ? '—' : numberFormat(digits, digits).format(n);
}

// Lots: as many decimals as they have, up to four.
export function fmtLots(v) {
  const n = num(v);
  return n === null ? '—' : numberFormat(0, 4).format(n);
}

// A fraction (0.333…) as a percentage in the page's locale ("33,3 %").
export function fmtPercent(fraction, digits = 1) {
  const n = num(fraction);
  return n === null ? '—' : numberFormat(digits, digits, 'percent').format(n);
}

export function fmtInt(v) {
  const n = num(v);
  return n === null ? '—' : numberFormat(0, 0).format(n);
}

// What a pending order waits for: a limit buys below the price (sells above it), a stop
// buys above it (sells below it). 'LIMIT' or 'STOP'; null without a price.
export function pendingKind(direction, entry, price) {
  if (!Number.isFinite(Number(entry)) || !Number.isFinite(price)) return null;
  const below = Number(entry) < price;
  return (direction === 'BUY') === below ? 'LIMIT' : 'STOP';
}

// ---- a trade's money, as the server values it ------------------------------------------------

// Lots as valued: a trade of 0 lots counts as 0.01.
const valuedLots = (t) => (Number(t.lot_size) ? Number(t.lot_size) : 0.01);

// The money a trade's price move from its entry to `exit` is worth, before commission.
function moveMoney(t, exit, info) {
  const sign = t.direction === 'BUY' ? 1 : -1;
  return (exit - Number(t.entry_price)) * sign * valuedLots(t) * contractMultiplier(info);
}

// An open trade's profit if it closed at the candle's close (a sell buys back at the ask),
// net of the commission charged so far, and that profit in R (over the risk at its first
// stop-loss; null without one).
export function openResult(t, close, info) {
  if (!Number.isFinite(close)) return { pnl: null, r: null };
  const exit = t.direction === 'BUY' ? close : close + (Number(t.spread_pips) || 0) / pipFactor(info);
  const pnl = moveMoney(t, exit, info) - (Number(t.commission_usd) || 0);
  const isl = Number(t.initial_stop_loss);
  const risk = isl ? Math.abs(moveMoney(t, isl, info)) : 0;
  return { pnl, r: risk > 0 ? pnl / risk : null };
}

function pad(n) { return String(n).padStart(2, '0'); }

// ---- time zones ------------------------------------------------------------------------------
//
// Every time the page shows is written in one zone: an IANA name chosen in the settings, or
// the computer's own ('').

export const ZONE_CHOICES = [
  ['', 'Hora de este equipo'], ['UTC', 'UTC'], ['America/New_York', 'Nueva York'],
  ['Europe/London', 'Londres'], ['Asia/Tokyo', 'Tokio'],
];

let zone = '';
const zoneFormats = new Map();

// Whether the browser knows `name` as a zone ('' is the computer's own).
export function validTimeZone(name) {
  if (name === '') return true;
  if (typeof name !== 'string') return false;
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: name });
    return true;
  } catch {
    return false;
  }
}

// While a blind backtest hides its dates every replay time shows as this.
export const HIDDEN_TIME = '••••-••-•• ••:••';
let timesHidden = false;
export function hideTimes(on) { timesHidden = !!on; }
export function timesAreHidden() { return timesHidden; }

// Sets the page's zone; an unknown name leaves the computer's. Returns the zone set.
export function setTimeZone(name) {
  zone = validTimeZone(name) ? name : '';
  return zone;
}

export function timeZone() { return zone; }

// The IANA name of the zone in effect (the computer's own resolved).
export function effectiveTimeZone(name = zone) {
  return name || Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
}

function zoneFormat(name) {
  if (!zoneFormats.has(name)) {
    zoneFormats.set(name, new Intl.DateTimeFormat('en-US', {
      timeZone: name || undefined, hourCycle: 'h23',
      year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
    }));
  }
  return zoneFormats.get(name);
}

// The wall clock of the moment `ms` (Unix milliseconds) in a zone: {year, month, day, hour,
// minute, second, weekday (0 Sunday)}.
export function zonedParts(ms, name = zone) {
  const p = {};
  for (const { type, value } of zoneFormat(name).formatToParts(new Date(ms))) p[type] = Number(value);
  p.weekday = new Date(Date.UTC(p.year, p.month - 1, p.day)).getUTCDay();
  return p;
}

// Seconds east of UTC in a zone at the moment `ms`.
export function zoneOffset(ms, name = zone) {
  const p = zonedParts(ms, name);
  const wall = Date.UTC(p.year, p.month - 1, p.day, p.hour, p.minute, p.second);
  return Math.round((wall - Math.floor(ms / 1000) * 1000) / 1000);
}

// The moment (Unix milliseconds) a zone's clocks show a wall time: the earlier of an hour
// that happens twice; a time skipped by a change of the clocks counts with the offset
// before the change.
export function zonedTimeToMs(year, month, day, hour = 0, minute = 0, name = zone) {
  const wall = Date.UTC(year, month - 1, day, hour, minute);
  const guess = wall - zoneOffset(wall, name) * 1000;
  const before = wall - zoneOffset(guess - 3 * 3600e3, name) * 1000;
  const after = wall - zoneOffset(guess + 3 * 3600e3, name) * 1000;
  const shows = (t) => t + zoneOffset(t, name) * 1000 === wall;
  if (shows(before)) return before;
  if (shows(after)) return after;
  return before;
}

// Unix seconds -> "2024-03-15 13:05" in the page's zone (HIDDEN_TIME while times are hidden).
export function fmtTime(sec) {
  if (!Number.isFinite(Number(sec)) || !sec) return '—';
  if (timesHidden) return HIDDEN_TIME;
  return fmtClock(sec);
}

// The same, never hidden: moments of the trader's own clock (when a session was saved).
export function fmtClock(sec) {
  if (!Number.isFinite(Number(sec)) || !sec) return '—';
  const p = zonedParts(Number(sec) * 1000);
  return `${p.year}-${pad(p.month)}-${pad(p.day)} ${pad(p.hour)}:${pad(p.minute)}`;
}

// Unix milliseconds -> "2024-03-15" in the page's zone.
export function fmtDay(ms) {
  const p = zonedParts(ms);
  return `${p.year}-${pad(p.month)}-${pad(p.day)}`;
}

// Unix milliseconds as a datetime-local input's value in the page's zone ("2024-03-15T13:05").
export function zonedInputValue(ms) {
  return fmtClock(ms / 1000).replace(' ', 'T');
}

// "2024-03-15" or "2024-03-15T13:05" read as a wall time of the page's zone: Unix
// milliseconds, or NaN for any other text.
export function parseZoned(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::\d{2})?)?$/.exec(String(text ?? ''));
  if (!m) return NaN;
  const [y, mo, d, h = 0, mi = 0] = m.slice(1).map((v) => (v === undefined ? undefined : Number(v)));
  if (mo < 1 || mo > 12 || d < 1 || d > new Date(Date.UTC(y, mo, 0)).getUTCDate() || h > 23 || mi > 59) return NaN;
  return zonedTimeToMs(y, mo, d, h, mi);
}

export function escapeHtml(s) {
  return String(s ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));
}

// Map of time (seconds) -> value from a list of indicator points.
export function pointsToMap(points, into = new Map()) {
  if (Array.isArray(points)) {
    for (const p of points) {
      if (p && Number.isFinite(p.time) && p.value !== null && p.value !== undefined && Number.isFinite(Number(p.value))) {
        into.set(p.time, Number(p.value));
      }
    }
  }
  return into;
}

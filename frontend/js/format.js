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

export function fmtPrice(v, precision) {
  if (v === null || v === undefined || v === '' || !Number.isFinite(Number(v))) return '—';
  return Number(v).toFixed(precision);
}

const moneyFmt = new Intl.NumberFormat('es-ES', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
export function fmtMoney(v) {
  if (v === null || v === undefined || !Number.isFinite(Number(v))) return '—';
  return moneyFmt.format(Number(v));
}

export function fmtSigned(v, digits = 2) {
  if (v === null || v === undefined || !Number.isFinite(Number(v))) return '—';
  const n = Number(v);
  const s = new Intl.NumberFormat('es-ES', { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(Math.abs(n));
  return (n > 0 ? '+' : n < 0 ? '−' : '') + s;
}

export function fmtNum(v, digits = 2) {
  if (v === null || v === undefined || !Number.isFinite(Number(v))) return '—';
  return new Intl.NumberFormat('es-ES', { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(Number(v));
}

export function fmtInt(v) {
  if (!Number.isFinite(Number(v))) return '—';
  return new Intl.NumberFormat('es-ES').format(Number(v));
}

function pad(n) { return String(n).padStart(2, '0'); }

// Unix seconds -> "2024-03-15 13:05" in local time.
export function fmtTime(sec) {
  if (!Number.isFinite(Number(sec)) || !sec) return '—';
  const d = new Date(Number(sec) * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function fmtDateOnly(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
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

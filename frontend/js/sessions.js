// The four forex trading sessions, each in its city's own hours (daylight saving included).
import { zonedParts } from './format.js';

export const SESSIONS = [
  { name: 'Sídney', zone: 'Australia/Sydney', open: 7, close: 16, color: '120,144,255' },
  { name: 'Tokio', zone: 'Asia/Tokyo', open: 9, close: 18, color: '255,167,38' },
  { name: 'Londres', zone: 'Europe/London', open: 8, close: 17, color: '102,187,106' },
  { name: 'Nueva York', zone: 'America/New_York', open: 8, close: 17, color: '236,64,122' },
];

// Which sessions are open at the moment `ms` (Unix milliseconds): a bit per entry of
// SESSIONS. Kept per moment: a chart asks again for the same candles at every frame.
const known = new Map();
export function sessionsAt(ms) {
  let bits = known.get(ms);
  if (bits !== undefined) return bits;
  bits = 0;
  SESSIONS.forEach((s, i) => {
    const p = zonedParts(ms, s.zone);
    const minute = p.hour * 60 + p.minute;
    if (minute >= s.open * 60 && minute < s.close * 60) bits |= 1 << i;
  });
  if (known.size > 50000) known.clear();
  known.set(ms, bits);
  return bits;
}

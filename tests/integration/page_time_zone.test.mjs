// The page's times in the chosen zone: written, read back from typed dates, and the
// trading sessions a candle falls in, across the changes of the clocks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SESSIONS, sessionsAt } from '../../frontend/js/sessions.js';
import {
  fmtTime, fmtDay, parseZoned, setTimeZone, timeZone, effectiveTimeZone, validTimeZone, zoneOffset, zonedInputValue,
} from '../../frontend/js/format.js';

const utc = (y, mo, d, h = 0, mi = 0) => Date.UTC(y, mo - 1, d, h, mi);

test('times are written in the chosen zone, daylight saving included', () => {
  for (const [zone, ms, text] of [
    ['Europe/Madrid', utc(2024, 3, 31, 0, 59), '2024-03-31 01:59'],   // the last minute of winter time
    ['Europe/Madrid', utc(2024, 3, 31, 1, 0), '2024-03-31 03:00'],    // 02:00 is skipped
    ['Europe/Madrid', utc(2024, 10, 27, 0, 30), '2024-10-27 02:30'],  // 02:30 happens twice
    ['Europe/Madrid', utc(2024, 10, 27, 1, 30), '2024-10-27 02:30'],
    ['Europe/Madrid', utc(2024, 12, 31, 23, 0), '2025-01-01 00:00'],  // the next year already
    ['America/New_York', utc(2024, 3, 10, 6, 59), '2024-03-10 01:59'],
    ['America/New_York', utc(2024, 3, 10, 7, 0), '2024-03-10 03:00'],
    ['America/New_York', utc(2024, 11, 3, 5, 30), '2024-11-03 01:30'],
    ['America/New_York', utc(2024, 11, 3, 6, 30), '2024-11-03 01:30'],
    ['America/New_York', utc(2024, 1, 1, 3, 0), '2023-12-31 22:00'],  // the day before
    ['UTC', utc(2024, 3, 31, 1, 0), '2024-03-31 01:00'],
    ['Asia/Tokyo', utc(2024, 3, 31, 15, 0), '2024-04-01 00:00'],      // 00:00, never "24:00"
  ]) {
    setTimeZone(zone);
    assert.equal(fmtTime(ms / 1000), text, `${zone} ${new Date(ms).toISOString()}`);
    assert.equal(fmtDay(ms), text.slice(0, 10));
    assert.equal(zonedInputValue(ms), text.replace(' ', 'T'));
  }
  setTimeZone('UTC');
  assert.equal(fmtTime(null), '—');
  assert.equal(fmtTime(0), '—');
});

test('a typed date or date and time is read as a wall time of the zone', () => {
  for (const [zone, text, ms] of [
    ['Europe/Madrid', '2024-03-31', utc(2024, 3, 30, 23)],            // midnight, winter time
    ['Europe/Madrid', '2024-07-01', utc(2024, 6, 30, 22)],            // midnight, summer time
    ['Europe/Madrid', '2024-03-31T02:30', utc(2024, 3, 31, 1, 30)],   // skipped: counted in winter time
    ['Europe/Madrid', '2024-10-27T02:30', utc(2024, 10, 27, 0, 30)],  // twice: the first
    ['America/New_York', '2024-03-10', utc(2024, 3, 10, 5)],
    ['America/New_York', '2024-03-11', utc(2024, 3, 11, 4)],          // the first midnight of summer time
    ['America/New_York', '2024-11-03T01:30', utc(2024, 11, 3, 5, 30)],
    ['America/New_York', '2024-11-03T17:00', utc(2024, 11, 3, 22)],
    ['Asia/Tokyo', '2024-01-01', utc(2023, 12, 31, 15)],
    ['UTC', '2024-02-29T23:59', utc(2024, 2, 29, 23, 59)],
  ]) {
    setTimeZone(zone);
    assert.equal(new Date(parseZoned(text)).toISOString(), new Date(ms).toISOString(), `${zone} ${text}`);
  }
  for (const bad of ['', '2024-02-30', '2024-13-01', '2024-01-01T24:00', '01/02/2024', null]) {
    assert.ok(Number.isNaN(parseZoned(bad)), String(bad));
  }
});

test('the zone setting: the computer\'s own by default, unknown names refused', () => {
  assert.equal(setTimeZone(''), '');
  assert.equal(effectiveTimeZone(), Intl.DateTimeFormat().resolvedOptions().timeZone);
  assert.equal(setTimeZone('Europe/Madrid'), 'Europe/Madrid');
  assert.equal(timeZone(), 'Europe/Madrid');
  assert.equal(setTimeZone('Mars/Olympus_Mons'), '');
  assert.equal(timeZone(), '');
  assert.equal(validTimeZone('America/Argentina/Buenos_Aires'), true);
  assert.equal(validTimeZone('Europe/Madrid/'), false);
  assert.equal(validTimeZone(42), false);
  assert.equal(zoneOffset(utc(2024, 7, 1), 'America/New_York'), -4 * 3600);
  assert.equal(zoneOffset(utc(2024, 1, 1), 'America/New_York'), -5 * 3600);
});

test('trading sessions in their own cities\' hours', () => {
  const names = (ms) => SESSIONS.filter((_, i) => sessionsAt(ms) & (1 << i)).map((s) => s.name);
  for (const [ms, want] of [
    [utc(2024, 7, 10, 7, 0), ['Tokio', 'Londres']],             // 08:00 London (BST), 16:00 Tokyo
    [utc(2024, 1, 10, 7, 0), ['Tokio']],                        // 07:00 London in winter: not yet
    [utc(2024, 1, 10, 8, 0), ['Tokio', 'Londres']],
    [utc(2024, 1, 10, 9, 0), ['Londres']],                      // 18:00 Tokyo: closed
    [utc(2024, 7, 10, 12, 0), ['Londres', 'Nueva York']],       // 08:00 New York (EDT)
    [utc(2024, 1, 10, 12, 0), ['Londres']],                     // 07:00 New York (EST)
    [utc(2024, 1, 10, 13, 0), ['Londres', 'Nueva York']],
    [utc(2024, 1, 10, 0, 0), ['Sídney', 'Tokio']],              // 11:00 Sydney (AEDT), 09:00 Tokyo
    [utc(2024, 7, 10, 21, 0), ['Sídney']],                      // 07:00 Sydney (AEST); 17:00 New York: closed
    [utc(2024, 7, 10, 20, 30), ['Nueva York']],
    [utc(2024, 1, 10, 20, 30), ['Sídney', 'Nueva York']],       // 07:30 Sydney (AEDT), 15:30 New York
  ]) assert.deepEqual(names(ms), want, new Date(ms).toISOString());
});

// The replay in a browser at speeds 10, 100 and 500: candles per second reached against each
// speed's nominal rate, the page's median and longest frame, the time from the pause click to
// the page showing paused, the candles revealed after the click and the server's peak send
// queue. The replay: more than 50,000 M5 candles, 200 closed and 5 open trades. The
// measuring runs inside the page (bench/replay_play_page.js), so the desktop window run
// (bench/replay_play_app.sh) measures the same way.
//
//   BRIVANTA_SERVER=$PWD/build/brivanta-server MARKET_SIM=$PWD/build/market-sim \
//     NODE_PATH=$PWD/node_modules node bench/replay_play.mjs [SECONDS_PER_SPEED]   (absolute paths)
//   ... node bench/replay_play.mjs --session-to DIR    the session file only, copied into DIR
//   node bench/replay_play.mjs --report LOG            the figures of a desktop run's log
import { copyFileSync, readFileSync, writeFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { openBrowser } from '../tests/e2e/lib/browser.mjs';
import { startStack, baseConfig } from '../tests/e2e/lib/stack.mjs';

const SPEEDS = [10, 100, 500];
const seconds = process.argv[2]?.startsWith('--') ? 10 : Number(process.argv[2] ?? 10);
const CLOSED = 200;
const nominal = (s) => (s <= 10 ? s : Math.trunc(s / 10) * (s <= 100 ? 10 : 20));
const day = (n) => new Date(Date.now() - n * 86400e3).toISOString().slice(0, 10);
const PAGE_SCRIPT = join(dirname(new URL(import.meta.url).pathname), 'replay_play_page.js');

// One line per speed; true when speed 500 missed a target.
function report(r, peak) {
  const pct = (100 * r.rate) / nominal(r.speed);
  console.log(`speed ${r.speed}: ${r.rate.toFixed(0)} candles/s of ${nominal(r.speed)} (${pct.toFixed(0)} %); ` +
    `frame median ${r.median.toFixed(1)} ms, longest ${r.longest.toFixed(1)} ms; ` +
    `click to paused ${r.clickMs.toFixed(1)} ms; ${r.after} candles revealed after the click; ` +
    `server send queue peak ${peak} bytes`);
  return r.speed === 500 && (pct < 90 || r.median > 20 || r.longest > 100 || r.clickMs > 100 || r.after > 50);
}

// The largest send queue peak among the server's console lines.
function peakOf(lines) {
  let peak = NaN;
  for (const line of lines) {
    const m = /Send queue peak: (\d+) bytes/.exec(line);
    if (m) peak = Number.isNaN(peak) ? Number(m[1]) : Math.max(peak, Number(m[1]));
  }
  return peak;
}

if (process.argv[2] === '--report') {
  // A desktop run's log: the page's BENCH lines, each followed by the server lines of that speed.
  let failed = false;
  let server = [];
  let ran = 0;
  for (const line of readFileSync(process.argv[3], 'utf8').split('\n')) {
    const m = /BENCH (\{.*\})/.exec(line);
    if (m) {
      failed = report(JSON.parse(m[1]), peakOf(server)) || failed;
      server = [];
      ran += 1;
    } else if (/BENCH failed/.test(line)) {
      console.log(line);
      failed = true;
    } else {
      server.push(line);
    }
  }
  console.log(ran === SPEEDS.length && !failed ? 'targets at speed 500: met' : 'targets at speed 500: MISSED');
  process.exit(0);
}

const stack = await startStack({ config: baseConfig({ hide_wizard: true }) });
const browser = await openBrowser();
try {
  // The session file: a backtest started over the socket, saved, given its trades, stored.
  const ws = await stack.srv.ws();
  ws.send({ type: 'backtest_start', instrument: 'BTCUSDT', timeframe: 'M5', from_date: day(90), balance: 100000 });
  const loaded = await ws.nextOfType('backtest_loaded', 120000);
  await ws.nextOfType('replay_window', 30000);
  ws.send({ type: 'trade_open', direction: 'BUY', lot_size: 0.01 });
  const open = (await ws.nextOfType('trade_opened')).trade;
  ws.send({ type: 'trade_open', direction: 'SELL', lot_size: 0.01 });
  const toClose = (await ws.nextOfType('trade_opened')).trade;
  ws.send({ type: 'trade_close', trade_id: toClose.id });
  await ws.nextOfType('trade_closed');
  ws.send({ type: 'backtest_save', drawings: [] });
  const { filename } = await ws.nextOfType('backtest_saved');
  const path = join(stack.srv.dir, 'backtests', filename);
  const session = JSON.parse(readFileSync(path, 'utf8'));
  const closedOne = session.closed_trades[0];
  session.closed_trades = Array.from({ length: CLOSED }, (_, i) => ({ ...closedOne, id: `C${i}`, pnl_usd: (i % 3) - 1 }));
  session.open_trades = Array.from({ length: 5 }, (_, i) => ({ ...session.open_trades.find((t) => t.id === open.id), id: `O${i}` }));
  writeFileSync(path, JSON.stringify(session));
  await ws.close();
  console.log(`replay: ${loaded.total_candles} candles, ${CLOSED} closed and 5 open trades`);
  if (process.argv[2] === '--session-to') {
    copyFileSync(path, join(process.argv[3], filename));
    console.log(`session file: ${filename}`);
    process.exit(0);
  }

  const page = await browser.newPage();
  await page.goto(stack.url);
  await page.evaluate(readFileSync(PAGE_SCRIPT, 'utf8'));
  await page.evaluate(([name, closed]) => window.brivantaBench.load(name, closed), [filename, CLOSED]);
  let failed = false;
  for (const speed of SPEEDS) {
    const from = stack.srv.lines.length;
    const r = await page.evaluate(([sp, sec]) => window.brivantaBench.runSpeed(sp, sec), [speed, seconds]);
    failed = report(r, peakOf(stack.srv.lines.slice(from))) || failed;
  }
  console.log(failed ? 'targets at speed 500: MISSED' : 'targets at speed 500: met');
  if (browser.pageErrors.length) console.log(`page errors:\n${browser.pageErrors.join('\n')}`);
} finally {
  await browser.close();
  await stack.stop();
}

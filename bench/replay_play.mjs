// The replay in a browser at speeds 10, 100 and 500: candles per second reached against each
// speed's nominal rate, the page's median and longest frame, the time from the pause click to
// the page showing paused, the candles revealed after the click and the server's peak send
// queue. The replay: more than 50,000 M5 candles, 200 closed and 5 open trades.
//
//   BRIVANTA_SERVER=$PWD/build/brivanta-server MARKET_SIM=$PWD/build/market-sim \
//     NODE_PATH=$PWD/node_modules node bench/replay_play.mjs [SECONDS_PER_SPEED]   (absolute paths)
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openBrowser } from '../tests/e2e/lib/browser.mjs';
import { startStack, baseConfig } from '../tests/e2e/lib/stack.mjs';

const seconds = Number(process.argv[2] ?? 10);
const SPEEDS = [10, 100, 500];
const nominal = (s) => (s <= 10 ? s : Math.trunc(s / 10) * (s <= 100 ? 10 : 20));
const day = (n) => new Date(Date.now() - n * 86400e3).toISOString().slice(0, 10);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const stack = await startStack({ config: baseConfig({ hide_wizard: true }) });
const browser = await openBrowser();
try {
  // The session file: a backtest started over the socket, saved, given its trades, stored.
  const ws = await stack.srv.ws();
  ws.send({ type: 'backtest_start', instrument: 'BTCUSDT', timeframe: 'M5', from_date: day(90), balance: 100000 });
  const loaded = await ws.nextOfType('backtest_loaded', 120000);
  await ws.nextOfType('replay_batch', 30000);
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
  session.closed_trades = Array.from({ length: 200 }, (_, i) => ({ ...closedOne, id: `C${i}`, pnl_usd: (i % 3) - 1 }));
  session.open_trades = Array.from({ length: 5 }, (_, i) => ({ ...session.open_trades.find((t) => t.id === open.id), id: `O${i}` }));
  writeFileSync(path, JSON.stringify(session));
  await ws.close();
  console.log(`replay: ${loaded.total_candles} candles, 200 closed and 5 open trades`);

  const page = await browser.newPage();
  await page.goto(stack.url);
  await page.waitForFunction(() => window.brivantaDebug?.app?.socket);
  await page.evaluate((name) => window.brivantaDebug.app.replay.send({ type: 'backtest_load', filename: name }), filename);
  await page.waitForFunction(() => window.brivantaDebug.app.replay.active && window.brivantaDebug.app.replay.lists.closed.length === 200,
    null, { timeout: 60000 });
  // Frame times and the pause click, measured inside the page.
  await page.evaluate(() => {
    const b = (window.benchPlay = { frames: [], last: 0, click: null });
    const loop = (t) => { if (b.last) b.frames.push(t - b.last); b.last = t; requestAnimationFrame(loop); };
    requestAnimationFrame(loop);
    document.getElementById('rp-play').addEventListener('click', (e) => {
      const r = window.brivantaDebug.app.replay;
      const before = window.brivantaDebug.dataList().length;
      requestAnimationFrame(() => requestAnimationFrame(() => {
        b.click = { wasPlaying: r.pausePending, ms: performance.now() - e.timeStamp, before };
      }));
    }, true);
  });

  let failed = false;
  for (const speed of SPEEDS) {
    await page.evaluate((s) => window.brivantaDebug.app.replay.setSpeed(s), speed);
    const from = stack.srv.lines.length;
    const start = await page.evaluate(() => ({ i: window.brivantaDebug.app.replay.currentIndex, t: performance.now() }));
    await page.click('#rp-play');
    await page.evaluate(() => { window.benchPlay.frames = []; window.benchPlay.last = 0; window.benchPlay.click = null; });
    await sleep(seconds * 1000);
    const end = await page.evaluate(() => ({ i: window.brivantaDebug.app.replay.currentIndex, t: performance.now() }));
    await page.click('#rp-play');
    await page.waitForFunction(() => window.benchPlay.click && !window.brivantaDebug.app.replay.pausePending, null, { timeout: 30000 });
    await sleep(500);
    const r = await page.evaluate(() => {
      const f = [...window.benchPlay.frames].sort((a, b) => a - b);
      return {
        median: f[Math.floor(f.length / 2)] ?? 0,
        longest: f.at(-1) ?? 0,
        click: window.benchPlay.click,
        after: window.brivantaDebug.dataList().length - window.benchPlay.click.before,
      };
    });
    let peak = NaN;
    for (const line of stack.srv.lines.slice(from)) {
      const m = /Send queue peak: (\d+) bytes/.exec(line);
      if (m) peak = Number(m[1]);
    }
    const rate = (end.i - start.i) / ((end.t - start.t) / 1000);
    const pct = (100 * rate) / nominal(speed);
    console.log(`speed ${speed}: ${rate.toFixed(0)} candles/s of ${nominal(speed)} (${pct.toFixed(0)} %); ` +
      `frame median ${r.median.toFixed(1)} ms, longest ${r.longest.toFixed(1)} ms; ` +
      `click to paused ${r.click.ms.toFixed(1)} ms; ${r.after} candles revealed after the click; ` +
      `server send queue peak ${peak} bytes`);
    if (speed === 500 && (pct < 90 || r.median > 20 || r.longest > 100 || r.click.ms > 100 || r.after > 50)) failed = true;
  }
  console.log(failed ? 'targets at speed 500: MISSED' : 'targets at speed 500: met');
  if (browser.pageErrors.length) console.log(`page errors:\n${browser.pageErrors.join('\n')}`);
} finally {
  await browser.close();
  await stack.stop();
}

// The in-page half of the replay play benchmark, shared by the browser run
// (bench/replay_play.mjs) and the desktop window run (bench/replay_play_app.sh): it plays the
// loaded replay at one speed for a while, pauses with a click on the play button, and
// measures frame times, the rate reached, the time from the click to the page showing
// paused and the candles revealed after the click.
//
// With `window.BRIVANTA_BENCH = { filename, seconds, speeds }` set before it runs (the desktop
// run prepends it), it loads that session file itself, runs every speed and writes one
// console line per speed, "BENCH {json}", then "BENCH done".
(() => {
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (pred, ms = 60000) => {
    const end = performance.now() + ms;
    while (!pred()) {
      if (performance.now() > end) throw new Error('timed out');
      await sleep(50);
    }
  };
  const state = { frames: [], last: 0, click: null };
  const loop = (t) => {
    if (state.last) state.frames.push(t - state.last);
    state.last = t;
    requestAnimationFrame(loop);
  };

  async function runSpeed(speed, seconds) {
    const r = window.brivantaDebug.app.replay;
    const play = document.getElementById('rp-play');
    r.setSpeed(speed);
    const start = { i: r.currentIndex, t: performance.now() };
    play.click();
    state.frames = [];
    state.last = 0;
    await sleep(seconds * 1000);
    const end = { i: r.currentIndex, t: performance.now() };
    const before = window.brivantaDebug.dataList().length;
    let clickMs = null;
    const t0 = performance.now();
    play.click();
    // Paused as the trader sees it: the frame after the click has been drawn.
    requestAnimationFrame(() => requestAnimationFrame(() => { clickMs = performance.now() - t0; }));
    await until(() => clickMs !== null && !r.pausePending, 30000);
    await sleep(500);
    const f = [...state.frames].sort((a, b) => a - b);
    return {
      speed,
      rate: (end.i - start.i) / ((end.t - start.t) / 1000),
      median: f[Math.floor(f.length / 2)] ?? 0,
      longest: f.at(-1) ?? 0,
      clickMs,
      after: window.brivantaDebug.dataList().length - before,
    };
  }

  // Loads a saved session and waits until its trades are in the page.
  async function load(filename, closed) {
    await until(() => window.brivantaDebug?.app?.socket?.send);
    await sleep(1000);
    window.brivantaDebug.app.replay.send({ type: 'backtest_load', filename });
    await until(() => window.brivantaDebug.app.replay.active && window.brivantaDebug.app.replay.lists.closed.length === closed);
  }

  window.brivantaBench = { runSpeed, load };
  requestAnimationFrame(loop);

  const args = window.BRIVANTA_BENCH;
  if (!args) return;
  const run = async () => {
    try {
      await until(() => window.brivantaDebug);
      await load(args.filename, args.closed);
      for (const speed of args.speeds) console.log(`BENCH ${JSON.stringify(await runSpeed(speed, args.seconds))}`);
      console.log('BENCH done');
    } catch (e) {
      console.log(`BENCH failed: ${e.message}`);
    }
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run);
  else run();
})();

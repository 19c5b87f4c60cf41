#!/usr/bin/env bash
# The replay play benchmark (bench/replay_play.mjs) in the desktop window on a private Xvfb
# display: the same replay, speeds and figures, measured by the same in-page script
# (bench/replay_play_page.js), which the window runs after the page.
#
#   bench/replay_play_app.sh BUILD_DIR [SECONDS_PER_SPEED]
#
# BUILD_DIR holds `brivanta`, `brivanta-server` and `market-sim`. Port 8765 must be free.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=$(cd "${1:?build folder}" && pwd)
SECONDS_PER_SPEED=${2:-10}
source bench/desktop_env.sh

WORK="$TMP/work"
mkdir -p "$WORK/backtests"
export BRIVANTA_SERVER="$BUILD/brivanta-server" MARKET_SIM="$BUILD/market-sim" NODE_PATH="$PWD/node_modules"
FILE=$(node bench/replay_play.mjs --session-to "$WORK/backtests" | tee /dev/stderr | sed -n 's/^session file: //p')
[[ -n "$FILE" ]] || { echo "no session file"; exit 1; }

write_config "$WORK" BTCUSDT
{
  echo "window.BRIVANTA_BENCH = {filename: '$FILE', closed: 200, seconds: $SECONDS_PER_SPEED, speeds: [10, 100, 500]};"
  cat bench/replay_play_page.js
} >"$TMP/bench.js"

(cd "$WORK" && BRIVANTA_BENCH_SCRIPT="$TMP/bench.js" exec "$BUILD/brivanta" >"$TMP/app.log" 2>&1) &
APP_PID=$!
for _ in $(seq $((60 + 4 * SECONDS_PER_SPEED * 3))); do
  grep -q 'BENCH \(done\|failed\)' "$TMP/app.log" && break
  sleep 1
done
echo "desktop window (WebKitGTK on Xvfb, CPU rendering):"
node bench/replay_play.mjs --report "$TMP/app.log"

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
command -v Xvfb >/dev/null || { echo "Xvfb is not installed"; exit 1; }

TMP=$(mktemp -d /tmp/brivanta-play-app.XXXXXX)
XVFB_PID="" SIM_PID="" APP_PID=""
cleanup() {
  [[ -n "$APP_PID" ]] && kill "$APP_PID" 2>/dev/null && sleep 1 && kill -9 "$APP_PID" 2>/dev/null
  [[ -n "$SIM_PID" ]] && kill "$SIM_PID" 2>/dev/null
  [[ -n "$XVFB_PID" ]] && kill "$XVFB_PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT

WORK="$TMP/work"
mkdir -p "$WORK/backtests"
export BRIVANTA_SERVER="$BUILD/brivanta-server" MARKET_SIM="$BUILD/market-sim" NODE_PATH="$PWD/node_modules"
FILE=$(node bench/replay_play.mjs --session-to "$WORK/backtests" | tee /dev/stderr | sed -n 's/^session file: //p')
[[ -n "$FILE" ]] || { echo "no session file"; exit 1; }

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$TMP/display" 2>/dev/null &
XVFB_PID=$!
for _ in $(seq 100); do [[ -s "$TMP/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(tr -d '\n' <"$TMP/display")"

SIM_PORT=$((20000 + RANDOM % 20000))
"$BUILD/market-sim" --port "$SIM_PORT" >"$TMP/sim.log" 2>&1 &
SIM_PID=$!
sleep 0.5
cat >"$WORK/config.json" <<JSON
{"oanda": {"api_key": "demo", "account_id": "demo-account", "environment": "practice"},
 "hide_wizard": true, "default_instrument": "BTCUSDT", "default_timeframe": "M5",
 "indicators": {"RSI": {"period": 14}, "STOCH": {"k": 14, "d": 3, "smooth_k": 3}},
 "endpoints": {"binance_rest": "http://127.0.0.1:$SIM_PORT/api/v3", "binance_ws": "ws://127.0.0.1:$SIM_PORT/ws",
   "oanda_practice_rest": "http://127.0.0.1:$SIM_PORT/v3", "oanda_practice_stream": "http://127.0.0.1:$SIM_PORT/v3",
   "oanda_live_rest": "http://127.0.0.1:$SIM_PORT/v3", "oanda_live_stream": "http://127.0.0.1:$SIM_PORT/v3"}}
JSON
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

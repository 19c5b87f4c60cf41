#!/usr/bin/env bash
# Installs what is missing, builds Release and starts Brivanta.
#
#   ./run.sh          the desktop app (without a display: the server, and the address
#                     to open in a browser)
#   ./run.sh --demo   the same against market-sim, a local stand-in for both
#                     providers, so everything works offline
#
# Working files (config.json, session.json, backtests/, drawings/, exports/) live in
# ~/.local/share/brivanta (the demo: ~/.local/share/brivanta-demo).
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"

./scripts/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIVANTA_TESTS=OFF -DBRIVANTA_BENCH=OFF >/dev/null
cmake --build build-release -j2

DEMO=0
[[ "${1:-}" == "--demo" ]] && DEMO=1
WORK="$HOME/.local/share/brivanta"
((DEMO)) && WORK="$HOME/.local/share/brivanta-demo"
mkdir -p "$WORK"
cd "$WORK"

if ((DEMO)); then
  SIM_PORT=8766
  "$ROOT/build-release/market-sim" --port "$SIM_PORT" >"$WORK/market-sim.log" 2>&1 &
  SIM_PID=$!
  trap 'kill $SIM_PID 2>/dev/null || true' EXIT
  if [[ ! -f config.json ]]; then
    cat > config.json <<JSON
{
  "oanda": {
    "api_key": "demo",
    "account_id": "demo-account",
    "environment": "practice"
  },
  "hide_wizard": true,
  "default_instrument": "EUR_USD",
  "default_timeframe": "M5",
  "indicators": {
    "RSI": {
      "period": 14
    },
    "STOCH": {
      "k": 14,
      "d": 3,
      "smooth_k": 3
    }
  },
  "endpoints": {
    "binance_rest": "http://127.0.0.1:$SIM_PORT/api/v3",
    "binance_ws": "ws://127.0.0.1:$SIM_PORT/ws",
    "oanda_practice_rest": "http://127.0.0.1:$SIM_PORT/v3",
    "oanda_practice_stream": "http://127.0.0.1:$SIM_PORT/v3",
    "oanda_live_rest": "http://127.0.0.1:$SIM_PORT/v3",
    "oanda_live_stream": "http://127.0.0.1:$SIM_PORT/v3"
  }
}
JSON
    chmod 600 config.json
  fi
fi

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display found: starting the server only."
  echo "Open http://127.0.0.1:8765/frontend/index.html in a browser."
  "$ROOT/build-release/brivanta-server" --port 8765
else
  "$ROOT/build-release/brivanta"
fi

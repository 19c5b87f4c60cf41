# Shared by the desktop window benchmarks (sourced): a temporary folder TMP removed on exit
# with the processes below, a private Xvfb display (DISPLAY), market-sim on a free port
# (SIM_PORT) and `write_config WORK INSTRUMENT`, a config.json pointing both providers at it.
# The caller sets APP_PID to the app it starts; it is ended on exit too.
command -v Xvfb >/dev/null || { echo "Xvfb is not installed"; exit 1; }

TMP=$(mktemp -d /tmp/brivanta-bench.XXXXXX)
XVFB_PID="" SIM_PID="" APP_PID=""
cleanup() {
  [[ -n "$APP_PID" ]] && kill "$APP_PID" 2>/dev/null && sleep 1 && kill -9 "$APP_PID" 2>/dev/null
  [[ -n "$SIM_PID" ]] && kill "$SIM_PID" 2>/dev/null
  [[ -n "$XVFB_PID" ]] && kill "$XVFB_PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$TMP/display" 2>/dev/null &
XVFB_PID=$!
for _ in $(seq 100); do [[ -s "$TMP/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(tr -d '\n' <"$TMP/display")"

SIM_PORT=$((20000 + RANDOM % 20000))
"$BUILD/market-sim" --port "$SIM_PORT" >"$TMP/sim.log" 2>&1 &
SIM_PID=$!
sleep 0.5

write_config() {
  cat >"$1/config.json" <<JSON
{"oanda": {"api_key": "demo", "account_id": "demo-account", "environment": "practice"},
 "hide_wizard": true, "default_instrument": "$2", "default_timeframe": "M5",
 "indicators": {"RSI": {"period": 14}, "STOCH": {"k": 14, "d": 3, "smooth_k": 3}},
 "endpoints": {"binance_rest": "http://127.0.0.1:$SIM_PORT/api/v3", "binance_ws": "ws://127.0.0.1:$SIM_PORT/ws",
   "oanda_practice_rest": "http://127.0.0.1:$SIM_PORT/v3", "oanda_practice_stream": "http://127.0.0.1:$SIM_PORT/v3",
   "oanda_live_rest": "http://127.0.0.1:$SIM_PORT/v3", "oanda_live_stream": "http://127.0.0.1:$SIM_PORT/v3"}}
JSON
}

#!/usr/bin/env bash
# Whole-app figures on a private Xvfb display, against market-sim:
#   - time from launching `brivanta` to the page's first paint in its window (the
#     window first shows only its background colour; the first frame with anything else
#     on it is the page's), the fixed two-second wait included;
#   - memory of the whole app (the app and its web view processes) while it shows a
#     live chart: summed RSS, and summed PSS (shared pages counted once).
#
#   bench/app_startup.sh BUILD_DIR [RUNS]
#
# BUILD_DIR holds `brivanta` and `market-sim` (a Release build: build-release after
# ./run.sh). Port 8765 must be free.
set -uo pipefail

BUILD=$(cd "${1:?build folder}" && pwd)
RUNS=${2:-3}
for tool in xdotool import; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed"; exit 1; }
done
cd "$(dirname "$0")/.."
source bench/desktop_env.sh

# The memory of a process tree: "RSS_KB PSS_KB" summed over PID and its descendants.
tree_memory() {
  local pids=("$1") i=0 rss=0 pss=0 p
  while ((i < ${#pids[@]})); do
    for p in $(pgrep -P "${pids[$i]}"); do pids+=("$p"); done
    i=$((i + 1))
  done
  for p in "${pids[@]}"; do
    [[ -r /proc/$p/smaps_rollup ]] || continue
    rss=$((rss + $(awk '/^Rss:/ {print $2}' "/proc/$p/smaps_rollup")))
    pss=$((pss + $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")))
  done
  echo "$rss $pss"
}

for run in $(seq "$RUNS"); do
  WORK="$TMP/work$run"
  mkdir -p "$WORK"
  write_config "$WORK" EUR_USD
  t0=$(date +%s%N)
  (cd "$WORK" && exec "$BUILD/brivanta" >"$TMP/app$run.log" 2>&1) &
  APP_PID=$!
  WID=$(timeout 30 xdotool search --sync --onlyvisible --name '^Brivanta$' 2>/dev/null | head -n 1)
  [[ -n "$WID" ]] || { echo "no window"; exit 1; }
  t_window=$(date +%s%N)
  painted=""
  for _ in $(seq 400); do
    colours=$(import -silent -window "$WID" -format '%k' info: 2>/dev/null)
    if [[ -n "$colours" && "$colours" -gt 1 ]]; then painted=$(date +%s%N); break; fi
    sleep 0.02
  done
  [[ -n "$painted" ]] || { echo "the page never painted"; exit 1; }
  # A live chart with its history and a few ticks.
  sleep 8
  read -r rss pss < <(tree_memory "$APP_PID")
  printf 'run %d: window %4d ms, first paint %4d ms after launch; whole app RSS %d MB, PSS %d MB\n' \
    "$run" $(((t_window - t0) / 1000000)) $(((painted - t0) / 1000000)) $((rss / 1024)) $((pss / 1024))
  ((run == RUNS)) && import -window root /tmp/brivanta-startup-last.png 2>/dev/null
  kill "$APP_PID" 2>/dev/null
  wait "$APP_PID" 2>/dev/null
  APP_PID=""
  sleep 1
done

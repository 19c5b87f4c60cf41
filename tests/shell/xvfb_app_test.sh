#!/usr/bin/env bash
# The desktop app on a private Xvfb display, in temporary working folders.
#
#   xvfb_app_test.sh BRIVANTA BUILD_DIR X11_CLOSE_WINDOW
#
# 1. Bridge: a copy of the executable without a page folder beside it runs unpackaged, so
#    its resources come from the working folder, where this script puts a stand-in page
#    (bridge_page.html) and no icon. The window must be "Brivanta", 1440x900, at least
#    1024x650, undecorated; the page drags it through window.brivanta (the move is seen
#    from outside), checks failures and results, reports in the title, and closes it
#    through the bridge: exit status 0.
# 2. Real page: the built executable (packaged: page and icon beside it) shows the real
#    page; its icon is set; a screenshot is kept in BUILD_DIR/xvfb_app_test.png; the
#    window is closed like a window manager's close button does: exit status 0.
# 3. No display: the start-error dialog's text goes to standard error; exit status 1.
#
# Exits 77 (skipped) without Xvfb and the X tools, for a build without WebKit, or when
# port 8765 is taken by another program.
set -uo pipefail

APP=${1:?brivanta executable}
BUILD=${2:?build folder}
CLOSE_HELPER=${3:-}
HERE=$(cd "$(dirname "$0")" && pwd)
SKIP=77

skip() { echo "SKIPPED: $*"; exit $SKIP; }

[[ -n "$CLOSE_HELPER" ]] || skip "brivanta was built without WebKitGTK (no window to test)"
for tool in Xvfb xdotool xwininfo xprop import; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done
if (exec 3<>/dev/tcp/127.0.0.1/8765) 2>/dev/null; then
  skip "port 8765 is in use by another program; the app listens there"
fi

TMP=$(mktemp -d /tmp/brivanta-xvfb.XXXXXX)
XVFB_PID=""
APP_PID=""
cleanup() {
  [[ -n "$APP_PID" ]] && kill -9 "$APP_PID" 2>/dev/null
  [[ -n "$XVFB_PID" ]] && kill "$XVFB_PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$TMP"/*.out "$TMP"/*.err; do
    [[ -s "$f" ]] && { echo "--- $(basename "$f")"; tail -n 40 "$f"; }
  done
  exit 1
}

# A display of our own: Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$TMP/display" 2>"$TMP/xvfb.err" &
XVFB_PID=$!
for _ in $(seq 100); do [[ -s "$TMP/display" ]] && break; sleep 0.1; done
[[ -s "$TMP/display" ]] || fail "Xvfb did not start"
export DISPLAY=":$(tr -d '\n' <"$TMP/display")"
echo "Xvfb on $DISPLAY"

# start_app NAME EXECUTABLE WORKDIR: runs the app in WORKDIR; sets APP_PID.
start_app() {
  (cd "$3" && exec "$2" >"$TMP/$1.out" 2>"$TMP/$1.err") &
  APP_PID=$!
}

# wait_exit SECONDS: waits for the app to end; sets EXIT_STATUS ("timeout" if it runs on).
wait_exit() {
  EXIT_STATUS=timeout
  for _ in $(seq $(($1 * 10))); do
    if ! kill -0 "$APP_PID" 2>/dev/null; then
      wait "$APP_PID"
      EXIT_STATUS=$?
      APP_PID=""
      return
    fi
    sleep 0.1
  done
}

# find_window PATTERN SECONDS: the visible window whose name matches.
find_window() {
  timeout "$2" xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -n 1
}

# ---------------------------------------------------------------------------------------
echo "== bridge: stand-in page, unpackaged"
mkdir -p "$TMP/bin" "$TMP/work1/frontend"
cp "$APP" "$TMP/bin/brivanta"
cp "$HERE/bridge_page.html" "$TMP/work1/frontend/index.html"
start_app bridge "$TMP/bin/brivanta" "$TMP/work1"

WID=$(find_window '^Brivanta$' 30)
[[ -n "$WID" ]] || fail "no visible window named Brivanta"
info=$(xwininfo -id "$WID")
grep -q 'Width: 1440$' <<<"$info" || fail "window width is not 1440: $info"
grep -q 'Height: 900$' <<<"$info" || fail "window height is not 900: $info"
hints=$(xprop -id "$WID" WM_NORMAL_HINTS _MOTIF_WM_HINTS)
grep -q 'program specified minimum size: 1024 by 650' <<<"$hints" || fail "minimum size is not 1024x650: $hints"
# Motif hints: flags (bit 2: decorations given), functions, decorations = 0.
grep -Eq '_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0' <<<"$hints" || fail "window is decorated: $hints"
# Server set-up ran in the working folder.
[[ -d "$TMP/work1/backtests" && -d "$TMP/work1/exports" ]] || fail "backtests/ and exports/ not created in the working folder"

# The page reports through the title once it has exercised the bridge.
timeout 30 xdotool search --sync --onlyvisible --name '^Brivanta bridge' >/dev/null 2>&1 ||
  fail "the page never reported (page not loaded or bridge not reached): title $(xdotool getwindowname "$WID")"
title=$(xdotool getwindowname "$WID")
echo "page says: $title"
[[ "$title" == "Brivanta bridge ok "* ]] || fail "the page reported a failure: $title"
read -r _ _ _ x0 y0 x1 y1 <<<"$title"
[[ $x1 -eq $((x0 + 30)) && $y1 -eq $((y0 - 10)) ]] || fail "drag went from $x0,$y0 to $x1,$y1"
pos=$(xwininfo -id "$WID" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} END {print x, y}')
[[ "$pos" == "$x1 $y1" ]] || fail "the X server has the window at $pos, the page at $x1 $y1"

touch "$TMP/work1/frontend/close.flag"
wait_exit 20
[[ "$EXIT_STATUS" == "0" ]] || fail "closing through the bridge ended with status $EXIT_STATUS"
grep -qxF "❌ Icono no encontrado: $TMP/work1/Brivanta.ico" "$TMP/bridge.out" ||
  fail "no missing-icon line for the working folder's Brivanta.ico"
echo "ok: window, drag seen at $pos, close -> status 0"

# ---------------------------------------------------------------------------------------
echo "== real page: packaged build"
mkdir -p "$TMP/work2"
start_app page "$APP" "$TMP/work2"
WID=$(find_window '^Brivanta$' 30)
[[ -n "$WID" ]] || fail "no visible window named Brivanta"
# The icon thread sets the icon half a second after the window appears.
for _ in $(seq 100); do
  grep -q 'Icono' "$TMP/page.out" 2>/dev/null && break
  sleep 0.1
done
grep -qxF "✅ Icono inyectado exitosamente (Instancia + Clase)." "$TMP/page.out" || fail "icon not set"
xprop -id "$WID" _NET_WM_ICON | grep -q 'CARDINAL' || fail "the window has no _NET_WM_ICON"
# Let the page paint, then keep a picture of it.
sleep 5
kill -0 "$APP_PID" 2>/dev/null || fail "the app ended by itself"
import -window root "$BUILD/xvfb_app_test.png" || fail "screenshot failed"
echo "screenshot: $BUILD/xvfb_app_test.png"

"$CLOSE_HELPER" "$WID" || fail "cannot ask the window to close"
wait_exit 20
[[ "$EXIT_STATUS" == "0" ]] || fail "closing the window ended with status $EXIT_STATUS"
echo "ok: real page shown, window closed -> status 0"

# ---------------------------------------------------------------------------------------
echo "== no display: the start-error text on standard error, status 1"
mkdir -p "$TMP/work3"
(cd "$TMP/work3" && exec env -u DISPLAY -u WAYLAND_DISPLAY "$APP" >"$TMP/nodisplay.out" 2>"$TMP/nodisplay.err") &
APP_PID=$!
wait_exit 60
[[ "$EXIT_STATUS" == "1" ]] || fail "without a display the app ended with status $EXIT_STATUS"
grep -qxF "Error de Inicio" "$TMP/nodisplay.err" || fail "no start-error title on standard error"
grep -q "^Error crítico al iniciar: ." "$TMP/nodisplay.err" || fail "no start-error text on standard error"
echo "ok: $(grep '^Error crítico' "$TMP/nodisplay.err")"
echo "PASSED"

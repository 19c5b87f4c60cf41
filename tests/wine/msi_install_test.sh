#!/usr/bin/env bash
# The installer under Wine: a per-user install (no administrator) puts the programs and
# the page into %LOCALAPPDATA%\Programs\Brivanta with Start-menu shortcuts to the program
# and to its removal; removing it takes all of that away again.
#   msi_install_test.sh WINE MSI        (WINEPREFIX names the prefix)
set -euo pipefail
wine=$1
msi=$2
fail() { echo "FAIL: $*"; exit 1; }
unix_path() { "$wine" winepath -u "$1" 2>/dev/null | tr -d '\r'; }
local_app_data=$(unix_path "$("$wine" cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')")
start_menu=$(unix_path "$("$wine" cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')")/Microsoft/Windows/Start\ Menu/Programs
installed="$local_app_data/Programs/Brivanta"
[[ -d $local_app_data ]] || fail "no local application data folder in the prefix ($local_app_data)"

"$wine" msiexec /i "$("$wine" winepath -w "$msi" | tr -d '\r')" /qn || fail "install ended with $?"
for f in brivanta.exe brivanta-server.exe Brivanta.ico README.txt frontend/index.html frontend/js/main.js frontend/vendor/klinecharts.js; do
  [[ -f "$installed/$f" ]] || fail "not installed: $f"
done
cmp -s "$(dirname "$msi")/package/Brivanta/frontend/index.html" "$installed/frontend/index.html" || fail "the page differs from the package's"
for lnk in Brivanta.lnk "Desinstalar Brivanta.lnk"; do
  [[ -f "$start_menu/$lnk" ]] || fail "no Start-menu shortcut $lnk in $start_menu"
done
echo "installed in $installed, shortcuts in $start_menu"

"$wine" msiexec /x "$("$wine" winepath -w "$msi" | tr -d '\r')" /qn || fail "removal ended with $?"
[[ ! -e "$installed/brivanta.exe" && ! -e "$installed/frontend" ]] || fail "files left after removal: $(ls -R "$installed")"
[[ ! -e "$start_menu/Brivanta.lnk" ]] || fail "the shortcut stays after removal"
echo "removed"

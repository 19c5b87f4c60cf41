#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine. Safe to run again:
# packages already present are skipped. Run as root (or with sudo available).
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libssl-dev ca-certificates libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  tzdata   # /usr/share/zoneinfo: the server's time zones (the CSV's times)
)
# Node.js may come from another source; only ask Debian for it when it is missing.
command -v node >/dev/null || APT_PACKAGES+=(nodejs)
command -v npm >/dev/null || APT_PACKAGES+=(npm)
# Desktop window, its tests and the browser tests.
if [[ "${BRIVANTA_NO_GUI:-0}" != "1" ]]; then
  APT_PACKAGES+=(libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xdotool x11-utils imagemagick chromium)
  # The Windows integration file is compile-checked with mingw-w64; the icon is drawn
  # from its SVG with rsvg-convert (scripts/make-icon.sh).
  APT_PACKAGES+=(g++-mingw-w64-x86-64 librsvg2-bin)
  # The Windows package (scripts/package-windows.sh) and its tests under Wine. Where the
  # archive has no wine64 the Wine tests say so and are skipped. Its SQLite is generated
  # from Debian's sqlite3 source package (apt-get source: dpkg-dev unpacks it, tclsh
  # makes the amalgamation); wixl (msitools) builds the installer.
  APT_PACKAGES+=(g++-mingw-w64-x86-64-posix dpkg-dev tcl wixl)
  if apt-cache show wine64 >/dev/null 2>&1; then APT_PACKAGES+=(wine64); fi
fi

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Front-end and test packages (versions pinned in package-lock.json).
if [[ ! -d node_modules ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

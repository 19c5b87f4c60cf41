#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 and packs them with the page:
#   scripts/package-windows.sh [BUILD_DIR]      (default build-win)
# Writes BUILD_DIR/brivanta-windows-x64.zip holding brivanta.exe, brivanta-server.exe,
# frontend/, zoneinfo/, Brivanta.ico and README.txt in a folder "Brivanta", and the same files as
# the per-user installer BUILD_DIR/brivanta-windows-x64.msi (resources/brivanta.wxs).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-build-win}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=${BRIVANTA_JOBS:-2}

# SQLite for the candle store: Debian ships no mingw build, so its amalgamation is made
# once per build folder from Debian's sqlite3 source package (the whole source tree),
# fetched by apt-get from the deb-src twins of this machine's Debian sources through a
# private apt configuration (the machine's own is left as it is).
sqlite="$build/sqlite"
if [[ ! -f "$sqlite/sqlite3.c" ]]; then
  rm -rf "$sqlite"
  mkdir -p "$sqlite/apt/lists/partial" "$sqlite/apt/sources"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    sed -e 's/^deb /deb-src /' -e 's/^Types: *deb$/Types: deb-src/' "$f" > "$sqlite/apt/sources/$(basename "$f")"
  done
  apt_opts=(-q -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$sqlite/apt/sources"
            -o "Dir::State::Lists=$sqlite/apt/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
            -o Debug::NoLocking=1 -o APT::Sandbox::User=root)
  # Sources the archive does not mirror as deb-src only warn; the one package must come.
  apt-get "${apt_opts[@]}" update >/dev/null || true
  (cd "$sqlite" && apt-get "${apt_opts[@]}" source sqlite3 >/dev/null)
  tree=$(find "$sqlite" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -n1)
  mkdir -p "$sqlite/gen"
  # The amalgamation generator runs on this machine (tclsh and the host compiler).
  (cd "$sqlite/gen" && "$tree/configure" --disable-tcl >/dev/null && make -j"$jobs" sqlite3.c >/dev/null)
  cp "$sqlite/gen/sqlite3.h" "$sqlite/gen/sqlite3.c" "$sqlite/"
  # Only the amalgamation stays (the source tree and its archives take some 170 MB).
  find "$sqlite" -mindepth 1 -maxdepth 1 ! -name sqlite3.c ! -name sqlite3.h -exec rm -rf {} +
  echo "package-windows: SQLite amalgamation from $(basename "$tree")"
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBRIVANTA_TESTS=OFF -DBRIVANTA_BENCH=OFF \
  -DBRIVANTA_SQLITE_SOURCE="$sqlite" >/dev/null
cmake --build "$build" -j"$jobs" --target brivanta brivanta-server frontend_assets platform_win32_test

stage="$build/package/Brivanta"
rm -rf "$build/package"
mkdir -p "$stage"
for exe in brivanta brivanta-server; do
  x86_64-w64-mingw32-strip -o "$stage/$exe.exe" "$build/$exe.exe"
done
cp -r "$build/frontend" "$stage/frontend"
# The IANA zone files (Debian's tzdata) for the server's time zones: Windows has none in
# that form; the server reads the folder "zoneinfo" beside its executable.
mkdir -p "$stage/zoneinfo"
tar -C /usr/share/zoneinfo --exclude=./posix --exclude=./right -chf - . | tar -C "$stage/zoneinfo" -xf -
cp resources/Brivanta.ico "$stage/"
sed 's/$/\r/' resources/windows-readme.txt > "$stage/README.txt"

zip="$build/brivanta-windows-x64.zip"
rm -f "$zip"
(cd "$build/package" && cmake -E tar cf "$zip" --format=zip Brivanta)
echo "package-windows: $zip ($(du -k "$zip" | cut -f1) KiB)"

# The installer, made with wixl (msitools); the page's files are listed by wixl-heat.
if command -v wixl >/dev/null; then
  version="1.0.$(git rev-list --count HEAD 2>/dev/null || echo 0)"
  (cd "$stage" && find frontend zoneinfo -type f | LC_ALL=C sort |
    wixl-heat -p "" --var var.SourceDir --directory-ref INSTALLDIR --component-group PageFiles) > "$build/page-files.wxs"
  msi="$build/brivanta-windows-x64.msi"
  # wixl finds the files only by paths relative to where it runs.
  (cd "$build/package" && wixl -a x64 -D SourceDir=Brivanta -D Version="$version" -o "$msi" \
    "$src/resources/brivanta.wxs" "$build/page-files.wxs")
  echo "package-windows: $msi ($(du -k "$msi" | cut -f1) KiB, version $version)"
else
  echo "package-windows: wixl is missing, no installer (scripts/install-deps.sh installs it)"
fi

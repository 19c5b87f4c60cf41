#!/usr/bin/env bash
# Cross-builds the Windows programs with mingw-w64 and packs them with the page:
#   scripts/package-windows.sh [BUILD_DIR]      (default build-win)
# Writes BUILD_DIR/brivanta-windows-x64.zip holding brivanta.exe, brivanta-server.exe,
# frontend/, Brivanta.ico and README.txt in a folder "Brivanta".
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-build-win}
jobs=${BRIVANTA_JOBS:-2}

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBRIVANTA_TESTS=OFF -DBRIVANTA_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target brivanta brivanta-server frontend_assets platform_win32_test

stage="$build/package/Brivanta"
rm -rf "$build/package"
mkdir -p "$stage"
for exe in brivanta brivanta-server; do
  x86_64-w64-mingw32-strip -o "$stage/$exe.exe" "$build/$exe.exe"
done
cp -r "$build/frontend" "$stage/frontend"
cp resources/Brivanta.ico "$stage/"
sed 's/$/\r/' resources/windows-readme.txt > "$stage/README.txt"

zip="$build/brivanta-windows-x64.zip"
rm -f "$zip"
(cd "$build/package" && cmake -E tar cf "$src/$zip" --format=zip Brivanta)
echo "package-windows: $zip ($(du -k "$zip" | cut -f1) KiB)"

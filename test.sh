#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, runs the unit, integration and
# browser tests, then the unit and integration tests again under ASan + UBSan.
# Exits non-zero when anything fails.
set -uo pipefail
cd "$(dirname "$0")"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Paths inside the checkout count relative to it, so another clone reuses the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"

./scripts/install-deps.sh || { echo "test.sh: installing dependencies failed"; exit 1; }

status=0
step() { echo; echo "=== $* ==="; }

step "Windows package (mingw-w64 cross-build)"
# Its Wine tests run with the others (label wine) when the package is built.
win_build=""
if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  start=$SECONDS
  ./scripts/package-windows.sh build-win || exit 1
  echo "Windows package built in $((SECONDS - start)) s"
  win_build="$PWD/build-win"
else
  echo "x86_64-w64-mingw32-g++-posix is missing: no Windows package (scripts/install-deps.sh installs it)"
fi

step "Build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIVANTA_WINDOWS_BUILD="$win_build" >/dev/null &&
  cmake --build build -j2 || exit 1

step "Tests"
ctest --test-dir build --output-on-failure -j2 --timeout 900 || status=1

step "Build (ASan + UBSan)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRIVANTA_SANITIZE=ON -DBRIVANTA_BENCH=OFF >/dev/null &&
  cmake --build build-asan -j2 || exit 1

step "Unit and integration tests under ASan + UBSan"
# Leak checking is off: coroutines still suspended when a server stops are freed by the
# process exit, not leaks of a running program.
ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L 'unit|integration' --output-on-failure -j2 --timeout 900 || status=1

echo
if ((status == 0)); then echo "test.sh: all tests passed"; else echo "test.sh: FAILURES (see above)"; fi
exit $status

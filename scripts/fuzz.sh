#!/usr/bin/env bash
# Builds the libFuzzer targets with Debian's clang (ASan + UBSan) in build-fuzz/ and runs
# each for a bounded time: scripts/fuzz.sh [seconds per target, default 60] [target...]
# Corpora stay in build-fuzz/corpus/<target>; a crash leaves its input in build-fuzz/.
# Not part of ./test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(session_file_fuzz json_text_fuzz config_fuzz static_file_fuzz dispatch_fuzz candle_store_fuzz)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBRIVANTA_FUZZ=ON -DBRIVANTA_SANITIZE=ON -DBRIVANTA_TESTS=OFF -DBRIVANTA_BENCH=OFF >/dev/null
nice cmake --build build-fuzz -j2 --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  corpus=$root/build-fuzz/corpus/$t   # absolute: a target may change its working directory
  mkdir -p "$corpus"
  if [ -z "$(ls -A "$corpus")" ]; then
    if [ -d "fuzz/seeds/$t" ]; then cp fuzz/seeds/"$t"/* "$corpus"/
    else printf '{"instrument": "EUR_USD", "all_candles": [{"time": 1, "open": 1.5}], "drawings": [[1]]}' >"$corpus/seed.json"; fi
  fi
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="$root/fuzz/$t.dict")
  echo "== $t: $seconds s"
  if ! (cd build-fuzz && ./"$t" -max_total_time="$seconds" -max_len=65536 -close_fd_mask=1 \
        -print_final_stats=1 -artifact_prefix="$root/build-fuzz/" "${dict[@]}" "$corpus" 2>"$t.log"); then
    status=1
    echo "   FINDING: see build-fuzz/$t.log"
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "build-fuzz/$t.log" | sed 's/^/   /' || true
done
exit $status

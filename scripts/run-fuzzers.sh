#!/bin/sh
# Builds the fuzz targets (protocol library, gateway routing) with clang and runs each for a few
# seconds under ASan and UBSan. Usage: scripts/run-fuzzers.sh [seconds] [build-dir]
set -eu
seconds=${1:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build-fuzz}

generator=""
[ -f "$build/CMakeCache.txt" ] || generator="-GNinja"
cmake -S "$root" -B "$build" $generator -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBELVANTOR_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzzers -j"$(nproc)"

status=0
for exe in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  # Per-input time limits, for targets whose every input must finish quickly.
  limit=""
  case $name in
    fuzz_motion_profiles) limit="-timeout=10" ;;  # the longest profile takes about 1 s
  esac
  # Committed seed inputs, where a target has them (tests/fuzz/seeds/<target>).
  seeds="$root/tests/fuzz/seeds/$name"
  [ -d "$seeds" ] || seeds=""
  echo "== $name (${seconds}s)"
  if ! UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
      "$exe" -max_total_time="$seconds" -max_len=4096 -print_final_stats=0 $limit \
      -artifact_prefix="$build/fuzz-corpus/$name-" "$corpus" ${seeds:+"$seeds"} 2>"$build/fuzz-$name.log"; then
    echo "FAILED: $name (see $build/fuzz-$name.log)"
    tail -n 40 "$build/fuzz-$name.log"
    status=1
  else
    tail -n 1 "$build/fuzz-$name.log"
  fi
done
exit $status

#!/bin/bash
# The accessory path under load (20 viewers of one 1080p30 accessory, 5 of
# them stalled; then one viewer), at rest (one connected accessory, no
# viewer), the program's memory under accessory churn (50 accessories whose
# identity changes for churn-seconds; 50 switched off and on ten times; each
# with the program's capped heap arenas and with glibc's default ones), and
# a flood of announcements from 500 hosts beside one accessory. Loopback
# only.
#
#   bench/accessory/run_accessory_bench.sh [load-seconds] [idle-seconds] [churn-seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BELVANTOR_BENCH_BUILD:-$root/build-accessory-bench}
load_seconds=${1:-60}
idle_seconds=${2:-20}
churn_seconds=${3:-120}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBELVANTOR_SANITIZE=OFF >/dev/null
cmake --build "$build" --target belvantor_vision belvantor_discovery belvantor_test_support camera_emulator -j3 \
  >/dev/null
cmake -S "$here" -B "$build/accessory_bench" -DBELVANTOR_BUILD="$build" >/dev/null
cmake --build "$build/accessory_bench" -j3 >/dev/null
bench="$build/accessory_bench/accessory_bench"
registry="$build/accessory_bench/accessory_registry_bench"

echo "== load"
"$bench" load "$load_seconds" 20 5

echo "== idle"
emulator_pid=""
cleanup() { [ -n "$emulator_pid" ] && kill -TERM "$emulator_pid" 2>/dev/null || true; }
trap cleanup EXIT
# The accessory runs in a process of its own, so only the program's threads
# are counted; its standard input stays open while it runs.
sleep $((idle_seconds + 30)) | "$build/tests/vision/camera_emulator" --status-port 42291 --video-port 42292 \
  --quality-port 42293 --resolution 720p >/dev/null &
emulator_pid=$!
sleep 1
"$bench" idle "$idle_seconds" 42291 42292 42293

echo "== churn"
for arenas in "" --default-arenas; do
  "$registry" identity "$churn_seconds" $arenas
  "$registry" power 10 $arenas
done

echo "== flood"
"$registry" flood 500 10
"$registry" flood 500 2

#!/bin/sh
# Builds and runs the video path benchmark on one core.
#   bench/vision/run_vision_bench.sh [seconds-of-video] [repetitions]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BELVANTOR_BENCH_BUILD:-$root/build-vision-bench}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 >/dev/null
exec taskset -c "${BENCH_CPU:-1}" "$build/vision_bench" "$@"

#!/bin/bash
# What the program costs when nothing happens: CPU share and wake-ups per
# second over a quiet window, with one paired emulated dongle (a head that
# pushes its status once a second) and with no link; then the joystick round
# trip over HTTP. Loopback only. Needs strace and curl.
#
#   bench/idle/run_idle_bench.sh [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BELVANTOR_BENCH_BUILD:-$root/build-idle-bench}
seconds=${1:-10}
http_port=${HTTP_PORT:-43222}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target idle_program dongle_emulator_main -j"${JOBS:-3}" >/dev/null

work=$(mktemp -d)
program_pid=""
emulator_pid=""
cleanup() {
  [ -n "$program_pid" ] && kill -TERM "$program_pid" 2>/dev/null || true
  [ -n "$emulator_pid" ] && kill -TERM "$emulator_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/cfg"
cat >"$work/cfg/config.ini" <<INI
[httpserver]
address = 127.0.0.1
port = $http_port
vision_port = $((http_port + 3))
[webserver]
address = 127.0.0.1
port = $((http_port + 1))
[websocket]
address = 127.0.0.1
port = $((http_port + 2))
INI

# Sum over the threads of /proc/<pid>/task/*/schedstat: ns on the CPU, and
# the number of times a thread was put on the CPU (each is a wake-up).
sched() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ns += $1; n += $3} END {print ns, n}'; }

measure() {  # label pid
  read -r ns0 n0 < <(sched "$2")
  sleep "$seconds"
  read -r ns1 n1 < <(sched "$2")
  awk -v l="$1" -v s="$seconds" -v a="$ns0" -v b="$ns1" -v c="$n0" -v d="$n1" \
    'BEGIN {printf "%-10s CPU %.3f %% of one core, %.1f wake-ups/s\n", l, (b - a) / (s * 1e7), (d - c) / s}'
  timeout -s INT "$seconds" strace -f -c -p "$2" -o "$work/strace.txt" >/dev/null 2>&1 || true
  awk -v s="$seconds" '/^[ 0-9.]+[0-9]+ +[a-z_0-9]+$/ || /total/ {print}' "$work/strace.txt" |
    awk -v s="$seconds" '{n = ($4 ~ /^[0-9]+$/) ? $4 : $3; if ($NF == "total") printf "           syscalls %.1f/s\n", n / s}'
  grep -E ' (poll|ppoll|epoll_wait|epoll_pwait|futex|nanosleep|clock_nanosleep|read|select|pselect6)$' "$work/strace.txt" |
    awk -v s="$seconds" '{n = ($4 ~ /^[0-9]+$/) ? $4 : $3; printf "             %-16s %.1f/s\n", $NF, n / s}'
}

start_program() {  # [pty]
  "$build/tests/discovery/idle_program" "$work/cfg/" "$@" >"$work/program.log" 2>&1 &
  program_pid=$!
  for _ in $(seq 100); do grep -q ready "$work/program.log" && break; sleep 0.1; done
  grep -q ready "$work/program.log" || { echo "the program did not start"; cat "$work/program.log"; exit 1; }
}
stop_program() { kill -TERM "$program_pid"; wait "$program_pid" 2>/dev/null || true; program_pid=""; }

# --- one paired link ---
coproc EMU { "$build/tests/discovery/dongle_emulator_main"; }
emulator_pid=$EMU_PID
read -r pty <&"${EMU[0]}"
start_program "$pty"
bundle="http://127.0.0.1:$http_port/v1/bundle/IDLEBENCH001"
for _ in $(seq 200); do
  curl -s -m 2 "$bundle/status" | grep -q '"deviceInfo"' && break
  sleep 0.1
done
curl -s -m 2 "$bundle/status" | grep -q '"deviceInfo"' || { echo "the link did not pair"; cat "$work/program.log"; exit 1; }
sleep 4  # the version check ends about 2 s after the link is made
measure "one link" "$program_pid"

# --- joystick round trip over HTTP ---
body='{"command":"joystickMove","headPan":0.1,"headTilt":0.0}'
for i in $(seq 300); do
  curl -s -o /dev/null -w '%{time_total}\n' -X POST -d "$body" "$bundle"
done | sort -n | awk '{v[NR] = $1} END {printf "joystick over HTTP: p50 %.2f ms  p90 %.2f ms (%d requests)\n", v[int(NR * 0.5)] * 1000, v[int(NR * 0.9)] * 1000, NR}'
for i in $(seq 300); do
  curl -s -o /dev/null -w '%{time_total}\n' -X POST -d '{"command":"linkStatus"}' "http://127.0.0.1:$http_port/v1/device"
done | sort -n | awk '{v[NR] = $1} END {printf "registry over HTTP: p50 %.2f ms  p90 %.2f ms (%d requests)\n", v[int(NR * 0.5)] * 1000, v[int(NR * 0.9)] * 1000, NR}'
stop_program
kill -TERM "$emulator_pid" 2>/dev/null || true
emulator_pid=""

# --- no link ---
start_program
sleep 3
measure "no link" "$program_pid"

#!/bin/bash
# Wake-ups per second of the staged program once the tray's initial phase is
# over, per thread (voluntary context switches: each one is a sleep that
# ended), on a virtual display with a session bus, in a network namespace of
# its own. A stand-in xdg-open records instead of opening a browser.
#
#   bench/tray/idle_wakeups.sh [seconds] [build-dir]     (needs: xvfb dbus, and root or user namespaces)
#   START=2 bench/tray/idle_wakeups.sh 6                 (samples inside the initial phase instead)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-10}
build=${2:-$root/build}
[ -x "$build/run/bin/belvantor_sdk" ] || { echo "build $build first (target belvantor_sdk)"; exit 1; }

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cp -r "$build/run" "$work/run"
cat > "$work/run/cfg/config.ini" <<INI
[httpserver]
address = 127.0.0.1
port = 42222
vision_port = 42225
[webserver]
address = 127.0.0.1
port = 42223
[websocket]
address = 127.0.0.1
port = 42224
INI
mkdir "$work/opener"
printf '#!/bin/sh\necho "$@" >> %s/opened\n' "$work" > "$work/opener/xdg-open"
chmod +x "$work/opener/xdg-open"

exec 3< <(Xvfb -displayfd 1 -nolisten tcp -screen 0 640x480x24 2>/dev/null)
xvfb_pid=$!
read -r display <&3
export DISPLAY=":$display" NO_AT_BRIDGE=1 PATH="$work/opener:$PATH" SECONDS_TO_SAMPLE="$seconds" WORK="$work" START="${START:-13}"

dbus-run-session -- bash -c '
  unshare --net "$WORK/run/bin/belvantor_sdk" > "$WORK/sdk.log" 2>&1 &
  pid=$!
  sleep "$START"   # by default past the ten-second initial phase and start-up
  snap() { for t in /proc/$pid/task/*; do
             echo "$(basename "$t") $(tr " " _ < "$t/comm") $(awk "/^voluntary_ctxt/ {print \$2}" "$t/status")"
           done | sort; }
  snap > "$WORK/a"; sleep "$SECONDS_TO_SAMPLE"; snap > "$WORK/b"
  echo "thread name wake-ups/s (main thread = $pid)"
  join "$WORK/a" "$WORK/b" | awk -v s="$SECONDS_TO_SAMPLE" \
    "{ r = (\$5 - \$3) / s; total += r; printf \"%s %s %.1f\n\", \$1, \$2, r } END { printf \"total %.1f\n\", total }"
  kill -TERM $pid
  wait $pid || true
'
echo "opened: $(cat "$work/opened" 2>/dev/null)"

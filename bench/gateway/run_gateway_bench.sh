#!/bin/bash
# HTTP round trips through the gateway: POST /v1/device {"command":"linkStatus"}
# to a stand-in registry that answers at once, one connection per request,
# beside nginx answering the same body with keep-alive off, under the same wrk
# load (4 threads, 64 connections). Loopback only.
#
#   bench/gateway/run_gateway_bench.sh [seconds]     (needs: apt-get install wrk nginx)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BELVANTOR_BENCH_BUILD:-$root/build-gateway-bench}
seconds=${1:-10}
http_port=${HTTP_PORT:-42222}
ws_port=${WS_PORT:-42224}
nginx_port=${NGINX_PORT:-42280}
load=(-t4 -c64 -d"${seconds}s" --latency -H 'Connection: close' -s "$here/post_link_status.lua")

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBELVANTOR_TESTS=OFF >/dev/null
cmake --build "$build" --target belvantor_core belvantor_protocol -j"$(nproc)" >/dev/null
cmake -S "$here" -B "$build/gateway_bench" -DBELVANTOR_BUILD="$build" >/dev/null
cmake --build "$build/gateway_bench" -j"$(nproc)" >/dev/null

work=$(mktemp -d)
gateway_pid=""
nginx_conf=""
cleanup() {
  [ -n "$gateway_pid" ] && kill -TERM "$gateway_pid" 2>/dev/null || true
  [ -n "$nginx_conf" ] && nginx -c "$nginx_conf" -s stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$build/gateway_bench/gateway_bench" "$http_port" "$ws_port" >"$work/gateway.log" 2>&1 &
gateway_pid=$!
answering() { curl -s -m 2 -d '{"command":"linkStatus"}' "http://127.0.0.1:$http_port/v1/device" | grep -q '"ok"'; }
for _ in $(seq 100); do answering && break; sleep 0.2; done
answering || { echo "gateway not answering"; cat "$work/gateway.log"; exit 1; }

echo "== gateway: POST /v1/device linkStatus, Connection: close"
wrk "${load[@]}" "http://127.0.0.1:$http_port/v1/device" | tee "$work/gateway.txt"

nginx_conf="$work/nginx.conf"
cat >"$nginx_conf" <<CONF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '{"data":[],"result":"ok"}'; }
  }
}
CONF
nginx -c "$nginx_conf"
sleep 0.5
echo "== nginx: the same reply, keep-alive off"
wrk "${load[@]}" "http://127.0.0.1:$nginx_port/v1/device" | tee "$work/nginx.txt"

summary() {
  local rate p50 p99
  rate=$(awk '/Requests\/sec/ {print $2}' "$2")
  p50=$(awk '$1=="50%" {print $2}' "$2")
  p99=$(awk '$1=="99%" {print $2}' "$2")
  printf '%-8s %12s req/s   p50 %8s   p99 %8s\n' "$1" "$rate" "$p50" "$p99"
}
echo
summary gateway "$work/gateway.txt"
summary nginx "$work/nginx.txt"
awk -v g="$(awk '/Requests\/sec/ {print $2}' "$work/gateway.txt")" \
    -v n="$(awk '/Requests\/sec/ {print $2}' "$work/nginx.txt")" 'BEGIN { printf "gateway/nginx rate %.2f\n", g / n }'

#!/bin/bash
# HTTP round trips through the gateway to the link registry, beside nginx
# answering the same body, under the same wrk load: 4 threads, 64
# connections, one request per connection ("Connection: close"), each a
# POST /v1/device with {"command":"linkStatus"}. The two run in turns,
# several rounds, so both see the same machine; the summary gives each
# one's rate and p99 per round, their medians and the ratios
# (gateway/nginx). Loopback only.
#
#   bench/gateway/run_gateway_bench.sh [seconds per run] [rounds]
#       (needs: apt-get install wrk nginx)
#   GATEWAY_BENCH_BIN=<binary> runs a gateway_bench built elsewhere.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BELVANTOR_BENCH_BUILD:-$root/build-gateway-bench}
seconds=${1:-10}
rounds=${2:-3}
# Below the ephemeral range: wrk's closed connections fill that range with
# TIME_WAIT entries, and a listener there may find its port taken.
http_port=${HTTP_PORT:-30222}
ws_port=${WS_PORT:-30224}
nginx_port=${NGINX_PORT:-30280}
reply='{"data":[],"result":"ok"}'

binary=${GATEWAY_BENCH_BIN:-}
if [ -z "$binary" ]; then
  # Optimised, with symbols so that perf can read a profile of it.
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g -DBELVANTOR_TESTS=OFF >/dev/null
  cmake --build "$build" --target belvantor_discovery belvantor_gateway -j"${JOBS:-4}" >/dev/null
  cmake -S "$here" -B "$build/gateway_bench" -DBELVANTOR_BUILD="$build" -DCMAKE_CXX_FLAGS=-g >/dev/null
  cmake --build "$build/gateway_bench" -j"${JOBS:-4}" >/dev/null
  binary=$build/gateway_bench/gateway_bench
fi

work=$(mktemp -d)
gateway_pid=""
nginx_conf=""
cleanup() {
  [ -n "$gateway_pid" ] && kill -TERM "$gateway_pid" 2>/dev/null || true
  [ -n "$nginx_conf" ] && nginx -c "$nginx_conf" -s stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"command":"linkStatus"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"
LUA
load=(-t4 -c64 -d"${seconds}s" --latency -s "$work/post.lua")

"$binary" "$http_port" "$ws_port" >"$work/gateway.log" 2>&1 &
gateway_pid=$!
for _ in $(seq 50); do grep -q ready "$work/gateway.log" && break; sleep 0.1; done
for _ in $(seq 50); do
  [ "$(curl -s -d '{"command":"linkStatus"}' "http://127.0.0.1:$http_port/v1/device")" = "$reply" ] && break
  sleep 0.1
done
[ "$(curl -s -d '{"command":"linkStatus"}' "http://127.0.0.1:$http_port/v1/device")" = "$reply" ] ||
  { echo "gateway not answering"; cat "$work/gateway.log"; exit 1; }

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
    location / { default_type application/json; return 200 '$reply'; }
  }
}
CONF
nginx -c "$nginx_conf"
for _ in $(seq 50); do curl -s "http://127.0.0.1:$nginx_port/v1/device" | grep -q result && break; sleep 0.1; done

# rate and p99 (in ms) of one wrk report
figures() {
  awk '/Requests\/sec/ {rate = $2}
       $1 == "99%" {v = $2; f = 1
         if (v ~ /us$/) f = 0.001; else if (v ~ /ms$/) f = 1; else if (v ~ /s$/) f = 1000
         sub(/[a-z]+$/, "", v); p99 = v * f}
       /Non-2xx|Socket errors/ {errors = errors " [" $0 "]"}
       END {printf "%.0f %.2f%s\n", rate, p99, errors}' "$1"
}

for round in $(seq "$rounds"); do
  wrk "${load[@]}" "http://127.0.0.1:$http_port/v1/device" >"$work/gateway-$round.txt"
  wrk "${load[@]}" "http://127.0.0.1:$nginx_port/v1/device" >"$work/nginx-$round.txt"
  read -r g_rate g_p99 g_err < <(figures "$work/gateway-$round.txt")
  read -r n_rate n_p99 n_err < <(figures "$work/nginx-$round.txt")
  printf 'round %d  gateway %7s req/s p99 %6s ms   nginx %7s req/s p99 %6s ms   rate %.2f  p99 %.2f %s %s\n' \
    "$round" "$g_rate" "$g_p99" "$n_rate" "$n_p99" "$(echo "$g_rate / $n_rate" | bc -l)" \
    "$(echo "$g_p99 / $n_p99" | bc -l)" "${g_err:-}" "${n_err:-}" | tee -a "$work/rounds.txt"
done

echo
awk '{g[NR] = $4; gp[NR] = $7; n[NR] = $10; np[NR] = $13; r[NR] = $16; p[NR] = $18}
     function median(a, k,   i, j, t, b) {
       for (i = 1; i <= k; i++) b[i] = a[i]
       for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (b[j] < b[i]) {t = b[i]; b[i] = b[j]; b[j] = t}
       return k % 2 ? b[(k + 1) / 2] : (b[k / 2] + b[k / 2 + 1]) / 2
     }
     END {
       printf "median   gateway %7.0f req/s p99 %6.2f ms   nginx %7.0f req/s p99 %6.2f ms\n",
         median(g, NR), median(gp, NR), median(n, NR), median(np, NR)
       printf "median   gateway/nginx: rate %.2f, p99 %.2f\n", median(r, NR), median(p, NR)
     }' "$work/rounds.txt"

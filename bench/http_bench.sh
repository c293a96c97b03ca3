#!/usr/bin/env bash
# The HTTP benchmark: our server (http_server_bench: corsFilter, no routes, so
# every GET is the 404 path) beside nginx answering the same bytes
# (bench/nginx.conf), both loaded by wrk with keep-alive connections; then the
# resident memory of our server idle and holding 1,000 idle keep-alive
# connections.
#
# Usage: bench/http_bench.sh [BUILD_DIR]     (default: build-web beside bench/)
# Needs a build with -DCORVELLE_BENCH=ON (targets http_server_bench and
# http_idle_clients), wrk, curl and /usr/sbin/nginx.
# Environment: OURS_PORT (18080), NGINX_PORT (18081), DURATION (10s),
# CONNECTIONS ("64 256"), IDLE_CONNECTIONS (1000).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-web}
server_bin=$build/bench/http_server_bench
idle_bin=$build/bench/http_idle_clients
ours_port=${OURS_PORT:-18080}
nginx_port=${NGINX_PORT:-18081}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64 256}
idle_connections=${IDLE_CONNECTIONS:-1000}
threads=$(nproc)

for f in "$server_bin" "$idle_bin" /usr/sbin/nginx; do
  [ -x "$f" ] || { echo "missing: $f" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "missing: wrk" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

ulimit -n "$(ulimit -Hn)"

wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

"$server_bin" "$ours_port" >"$tmp/ours.log" 2>&1 &
ours_pid=$!
pids+=("$ours_pid")

mkdir -p "$tmp/nginx"
sed -e "s|@DIR@|$tmp/nginx|g" -e "s|@PORT@|$nginx_port|g" "$here/nginx.conf" >"$tmp/nginx/nginx.conf"
/usr/sbin/nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=("$!")

wait_port "$ours_port"
wait_port "$nginx_port"
sleep 0.2
idle_rss=$(rss_kb "$ours_pid")

echo "== responses"
for port in "$ours_port" "$nginx_port"; do
  curl -s -i "http://127.0.0.1:$port/" | tr -d '\r'
  echo
done

echo "== wrk -t$threads -d$duration --latency (keep-alive), $(nproc) CPUs"
printf '%-8s %6s %14s %10s\n' server conns 'requests/s' p99
declare -A rps p99
for c in $connections; do
  for name in ours nginx; do
    port=$ours_port
    [ "$name" = nginx ] && port=$nginx_port
    out=$(wrk -t"$threads" -c"$c" -d"$duration" --latency "http://127.0.0.1:$port/")
    r=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    l=$(awk '$1 == "99%" {print $2}' <<<"$out")
    errors=$(grep 'Socket errors' <<<"$out" || true)
    rps[$name,$c]=$r
    p99[$name,$c]=$l
    printf '%-8s %6s %14s %10s %s\n' "$name" "$c" "$r" "$l" "$errors"
  done
  awk -v a="${rps[ours,$c]}" -v b="${rps[nginx,$c]}" -v c="$c" \
    'BEGIN {printf "ratio ours/nginx at %s connections: %.2f\n", c, a / b}'
done

echo "== resident memory of our server"
echo "idle: ${idle_rss} kB"
mkfifo "$tmp/hold"
"$idle_bin" "$ours_port" "$idle_connections" <"$tmp/hold" >"$tmp/idle.out" &
idle_pid=$!
pids+=("$idle_pid")
exec 4>"$tmp/hold"
for _ in $(seq 600); do
  grep -q ready "$tmp/idle.out" 2>/dev/null && break
  kill -0 "$idle_pid" 2>/dev/null || { echo "idle clients failed" >&2; exit 1; }
  sleep 0.05
done
sleep 0.5
threads_now=$(ls "/proc/$ours_pid/task" | wc -l)
echo "with $idle_connections idle keep-alive connections: $(rss_kb "$ours_pid") kB ($threads_now threads)"
exec 4>&-
wait "$idle_pid" || true

#!/usr/bin/env bash
# The HTTP benchmark: our server (http_server_bench: corsFilter, no routes, so
# every GET is the 404 path) beside nginx answering the same bytes
# (bench/nginx.conf), both loaded by wrk with keep-alive connections; then the
# resident memory and threads of our server idle and holding 10,000 idle
# keep-alive connections.
#
# The load generator and the servers run on disjoint CPUs: the servers on
# SERVER_CPUS (default: the first half of the online CPUs), nginx with one
# worker per server CPU, and wrk on CLIENT_CPUS (the other half) with one
# thread per client CPU. Sharing CPUs with wrk would let a server with more
# runnable threads than nginx has workers take CPU time from wrk, and the
# ratio would measure the scheduler. Each round runs both servers one after
# the other for every connection count; ROUNDS rounds, and the ratio of each
# round is printed, so that noise from other work on the machine shows.
#
# Usage: bench/http_bench.sh [BUILD_DIR]     (default: build-web beside bench/)
# Needs a build with -DCORVELLE_BENCH=ON (targets http_server_bench and
# http_idle_clients), wrk, curl, taskset and /usr/sbin/nginx.
# Environment: OURS_PORT (18080), NGINX_PORT (18081), DURATION (10s),
# CONNECTIONS ("64 256"), ROUNDS (3), SERVER_CPUS, CLIENT_CPUS (taskset CPU
# lists, e.g. "0-3" and "4-7"), IDLE_CONNECTIONS (10000). Our server runs
# with its test-only limit variable raising the connection cap above
# IDLE_CONNECTIONS (the service closes connections beyond 4,096).
# Besides requests/s and p99, each run prints the CPU time (user + system) that
# the server's processes used per request, which depends less than requests/s
# on how much CPU time other work on the machine leaves to the servers, and
# how busy the server kept its CPUs. With half the CPUs each, wrk is the first
# to run out (on an 8-CPU machine its CPUs were at 100% and the servers' at
# about 89%), and then requests/s measures the servers' latency more than
# their cost; SERVER_CPUS=0,1 CLIENT_CPUS=2-7 makes the servers the limit.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build-web}
server_bin=$build/bench/http_server_bench
idle_bin=$build/bench/http_idle_clients
ours_port=${OURS_PORT:-18080}
nginx_port=${NGINX_PORT:-18081}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64 256}
idle_connections=${IDLE_CONNECTIONS:-10000}
rounds=${ROUNDS:-3}
online=$(nproc)
half=$((online / 2))
[ "$half" -ge 1 ] || { echo "needs at least 2 CPUs" >&2; exit 1; }
server_cpus=${SERVER_CPUS:-0-$((half - 1))}
client_cpus=${CLIENT_CPUS:-$half-$((online - 1))}
# The number of CPUs in a taskset list such as "0-3,6".
count_cpus() {
  local n=0 part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}
workers=$(count_cpus "$server_cpus")
threads=$(count_cpus "$client_cpus")

for f in "$server_bin" "$idle_bin" /usr/sbin/nginx; do
  [ -x "$f" ] || { echo "missing: $f" >&2; exit 1; }
done
for c in wrk curl taskset; do command -v "$c" >/dev/null || { echo "missing: $c" >&2; exit 1; }; done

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

CORVELLE_TEST_HTTP_LIMITS="total=$((idle_connections + 1000))" \
  taskset -c "$server_cpus" "$server_bin" "$ours_port" >"$tmp/ours.log" 2>&1 &
ours_pid=$!
pids+=("$ours_pid")

mkdir -p "$tmp/nginx"
sed -e "s|@DIR@|$tmp/nginx|g" -e "s|@PORT@|$nginx_port|g" -e "s|@WORKERS@|$workers|g" \
  "$here/nginx.conf" >"$tmp/nginx/nginx.conf"
taskset -c "$server_cpus" /usr/sbin/nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")

wait_port "$ours_port"
wait_port "$nginx_port"
sleep 0.2
idle_rss=$(rss_kb "$ours_pid")

echo "== responses"
for port in "$ours_port" "$nginx_port"; do
  curl -s -i "http://127.0.0.1:$port/" | tr -d '\r'
  echo
done

echo "== wrk -t$threads -d$duration --latency (keep-alive); servers on CPUs $server_cpus" \
  "(nginx: $workers workers), wrk on CPUs $client_cpus; $online CPUs online; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# CPU time (user + system) of a server's processes, in clock ticks.
cpu_ticks() {
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}
nginx_pids() { pgrep -P "$nginx_pid" | tr '\n' ' '; echo "$nginx_pid"; }
ticks_per_second=$(getconf CLK_TCK)
printf '%-6s %-8s %6s %14s %10s %12s %9s\n' round server conns 'requests/s' p99 'cpu us/req' 'srv busy'
declare -A rps p99
for round in $(seq "$rounds"); do
  for c in $connections; do
    # Alternate which server goes first, so neither always gets the quieter moment.
    order="ours nginx"
    [ $((round % 2)) -eq 0 ] && order="nginx ours"
    for name in $order; do
      port=$ours_port
      [ "$name" = nginx ] && port=$nginx_port
      server_pids=$ours_pid
      [ "$name" = nginx ] && server_pids=$(nginx_pids)
      # shellcheck disable=SC2086
      t0=$(cpu_ticks $server_pids)
      out=$(taskset -c "$client_cpus" wrk -t"$threads" -c"$c" -d"$duration" --latency "http://127.0.0.1:$port/")
      # shellcheck disable=SC2086
      t1=$(cpu_ticks $server_pids)
      r=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
      n=$(awk '/requests in/ {print $1}' <<<"$out")
      l=$(awk '$1 == "99%" {print $2}' <<<"$out")
      cpu=$(awk -v t=$((t1 - t0)) -v hz="$ticks_per_second" -v n="$n" 'BEGIN {printf "%.1f", t / hz * 1e6 / n}')
      # How much of its CPUs the server used: well under 100% means wrk, not
      # the server, set the pace (see the comment at the top).
      secs=$(awk '/requests in/ {sub(/s,?$/, "", $4); print $4}' <<<"$out")
      busy=$(awk -v t=$((t1 - t0)) -v hz="$ticks_per_second" -v s="$secs" -v w="$workers" \
        'BEGIN {printf "%.0f%%", 100 * t / hz / s / w}')
      errors=$(grep 'Socket errors' <<<"$out" || true)
      rps[$name,$c,$round]=$r
      p99[$name,$c,$round]=$l
      printf '%-6s %-8s %6s %14s %10s %12s %9s %s\n' "$round" "$name" "$c" "$r" "$l" "$cpu" "$busy" "$errors"
    done
    awk -v a="${rps[ours,$c,$round]}" -v b="${rps[nginx,$c,$round]}" -v c="$c" -v r="$round" \
      'BEGIN {printf "round %s: ratio ours/nginx at %s connections: %.2f\n", r, c, a / b}'
  done
done
echo "== summary (median over $rounds rounds of the per-round ratio)"
for c in $connections; do
  for round in $(seq "$rounds"); do
    awk -v a="${rps[ours,$c,$round]}" -v b="${rps[nginx,$c,$round]}" 'BEGIN {printf "%.3f\n", a / b}'
  done | sort -n | awk -v c="$c" '{v[NR] = $1} END {printf "ours/nginx at %s connections: median %.2f (min %.2f, max %.2f)\n", c, v[int((NR + 1) / 2)], v[1], v[NR]}'
done

echo "== resident memory of our server"
echo "idle: ${idle_rss} kB ($(ls "/proc/$ours_pid/task" | wc -l) threads)"
mkfifo "$tmp/hold"
taskset -c "$client_cpus" "$idle_bin" "$ours_port" "$idle_connections" <"$tmp/hold" >"$tmp/idle.out" &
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

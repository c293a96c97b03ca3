#!/usr/bin/env bash
# Soak run: the installed service with a stand-in reader tool, loaded for a
# while by clients that behave like pages (bench/soak_clients.cpp), sampled
# every SAMPLE seconds: resident memory, open descriptors, threads and zombie
# children, into OUT/soak.csv and, with gnuplot, OUT/soak.png.
#
# Fails (exit 1) when a client saw a wrong reply or a broken connection, or
# when after the clients have gone the descriptors or threads do not return
# to their baseline, a zombie child remains, or the resident memory exceeds
# the baseline by more than RSS_SLACK_KB.
#
# Usage: bench/soak.sh [BUILD_DIR]   (default: build; needs src/main/corvellewebapi
#        and tests/process/soak_clients in it)
# Environment: DURATION seconds of load (600), CLIENTS (300), SAMPLE seconds
# between samples (10), OUT directory (bench/soak-out/<date>), RSS_SLACK_KB
# (8192), SETTLE seconds to wait for the baseline after the load (30).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
service_bin=${SERVICE_BIN:-$build/src/main/corvellewebapi}
clients_bin=${CLIENTS_BIN:-$build/tests/process/soak_clients}
duration=${DURATION:-600}
clients=${CLIENTS:-300}
sample=${SAMPLE:-10}
out=${OUT:-$here/soak-out/$(date -u +%Y%m%d-%H%M%S)}
rss_slack=${RSS_SLACK_KB:-8192}
settle=${SETTLE:-30}

for f in "$service_bin" "$clients_bin"; do
  [ -x "$f" ] || { echo "missing: $f" >&2; exit 1; }
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

inst=$(mktemp -d)
service_pid=""
clients_pid=""
cleanup() {
  [ -n "$clients_pid" ] && kill "$clients_pid" 2>/dev/null || true
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$inst"
}
trap cleanup EXIT

# Enough descriptors for every client connection on both sides.
ulimit -n "$(ulimit -Hn)"

# The installation: configuration with port 0 (the system picks one) and a
# reader tool that answers like a reader with a card on it.
mkdir -p "$inst/config" "$inst/reader"
printf '{"serverPort":"0"}' >"$inst/config/config.json"
photo=$(head -c 30000 /dev/urandom | base64 -w0)
printf '{"code":"0","retcode":"0x90","retmsg":"读卡成功","errmsg":"","name":"张三","sex":"男","nation":"汉","born":"19900101","address":"北京市","cardno":"110101199001011234","PhotoBase64":"%s"}' \
  "$photo" >"$inst/reader/card.json"
cat >"$inst/reader/a.out" <<'SH'
#!/bin/bash
case "$1" in
  -v) echo "soak-reader 1.0" ;;
  -d) printf '{"code":"0","retcode":"0x90","retmsg":"05.01-20260101-0000000001","errmsg":""}' ;;
  *) sleep 0.05; cat card.json ;;
esac
SH
chmod 755 "$inst/reader/a.out"

(cd "$inst" && exec "$service_bin" </dev/null >"$out/service.log" 2>&1) &
service_pid=$!
port=""
for _ in $(seq 200); do
  port=$(sed -n 's/.*http server started on .*:\([0-9][0-9]*\)$/\1/p' "$out/service.log" | head -1)
  [ -n "$port" ] && break
  kill -0 "$service_pid" 2>/dev/null || { echo "the service ended:" >&2; cat "$out/service.log" >&2; exit 1; }
  sleep 0.05
done
[ -n "$port" ] || { echo "no start line" >&2; exit 1; }

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$service_pid/status"; }
fds() { ls "/proc/$service_pid/fd" | wc -l; }
threads() { ls "/proc/$service_pid/task" | wc -l; }
zombies() { ps --ppid "$service_pid" -o stat= | grep -c '^Z' || true; }
start=$(date +%s)
sample_line() { echo "$(( $(date +%s) - start )),$(rss_kb),$(fds),$(threads),$(zombies)" >>"$out/soak.csv"; }

# Baseline: after one request of each kind, so that lazily set up state counts.
for target in /api/GetSAMID /api/ReadMsg /nothing; do
  curl -s -o /dev/null "http://127.0.0.1:$port$target"
done
sleep 1
base_rss=$(rss_kb); base_fds=$(fds); base_threads=$(threads)
echo "seconds,rss_kb,fds,threads,zombies" >"$out/soak.csv"
sample_line
echo "service on port $port, baseline: rss ${base_rss} kB, $base_fds descriptors, $base_threads threads"

"$clients_bin" 127.0.0.1 "$port" "$clients" "$duration" >"$out/clients.log" 2>&1 &
clients_pid=$!
while kill -0 "$clients_pid" 2>/dev/null; do
  for _ in $(seq $((sample * 10))); do
    kill -0 "$clients_pid" 2>/dev/null || break
    sleep 0.1
  done
  sample_line
done
clients_status=0
wait "$clients_pid" || clients_status=$?
clients_pid=""
cat "$out/clients.log"

# The clients have gone: everything must come back down.
for _ in $(seq $((settle * 10))); do
  [ "$(fds)" -le "$base_fds" ] && [ "$(threads)" -le "$base_threads" ] && [ "$(zombies)" -eq 0 ] && break
  sleep 0.1
done
sleep 1
sample_line
end_rss=$(rss_kb); end_fds=$(fds); end_threads=$(threads); end_zombies=$(zombies)
peak=$(awk -F, 'NR > 1 && $2 > m {m = $2} END {print m}' "$out/soak.csv")
peak_threads=$(awk -F, 'NR > 1 && $4 > m {m = $4} END {print m}' "$out/soak.csv")
echo "after: rss ${end_rss} kB (peak ${peak} kB), $end_fds descriptors, $end_threads threads (peak $peak_threads), $end_zombies zombies"

if command -v gnuplot >/dev/null; then
  gnuplot <<GP
set terminal pngcairo size 1000,800 noenhanced
set output "$out/soak.png"
set datafile separator ","
set key autotitle columnhead
set xlabel "seconds"
set multiplot layout 2,2 title "soak: $clients clients, $duration s"
plot "$out/soak.csv" using 1:2 with linespoints title "RSS kB"
plot "$out/soak.csv" using 1:3 with linespoints title "descriptors"
plot "$out/soak.csv" using 1:4 with linespoints title "threads"
set yrange [0:1<*]
plot "$out/soak.csv" using 1:5 with linespoints title "zombies"
unset multiplot
GP
  echo "plot: $out/soak.png"
else
  echo "no gnuplot: no plot (the samples are in $out/soak.csv)"
fi

fail=0
[ "$clients_status" -eq 0 ] || { echo "FAIL: clients saw wrong replies or broken connections"; fail=1; }
[ "$end_fds" -le "$base_fds" ] || { echo "FAIL: descriptors $base_fds -> $end_fds"; fail=1; }
[ "$end_threads" -le "$base_threads" ] || { echo "FAIL: threads $base_threads -> $end_threads"; fail=1; }
[ "$end_zombies" -eq 0 ] || { echo "FAIL: $end_zombies zombie children"; fail=1; }
[ "$end_rss" -le $((base_rss + rss_slack)) ] || { echo "FAIL: rss ${base_rss} -> ${end_rss} kB (slack ${rss_slack})"; fail=1; }
kill -0 "$service_pid" 2>/dev/null || { echo "FAIL: the service ended"; fail=1; }
[ "$fail" -eq 0 ] && echo "PASS"
exit "$fail"

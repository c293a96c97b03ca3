#!/usr/bin/env bash
# The reader tool on the emulated reader (tests/reader/emu):
#  1. -t latency: a card put on the reader while "a.out -w -n -t 10" waits;
#     the time from putting it on to the tool's reply, median and 90th
#     percentile of RUNS placements at random moments.
#  2. a full read with fingerprints and the appended address on a line paced
#     at 115200 baud (the emulator answers at once, so there is no card
#     answer time): the tool's run time against the wire time of the bytes
#     exchanged.
# Every tool given is measured in the same run, interleaved, so that they
# see the same load.
#   bench/reader_bench.sh [BUILD_DIR] [TOOL...]   (default build; TOOL: default BUILD_DIR/reader/a.out)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"; shift || true
emulator="$PWD/$build/tests/reader/sam_emulator"
[ -x "$emulator" ] || { echo "build $build first (targets sam_emulator corvelle_reader_tool)"; exit 1; }
tools=("$@")
[ ${#tools[@]} -gt 0 ] || tools=("$PWD/$build/reader/a.out")
runs="${RUNS:-30}"
work=$(mktemp -d)
trap 'kill "${EMU_PID:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

# Each tool gets its own directory (reader.conf beside the executable).
for i in "${!tools[@]}"; do
  mkdir -p "$work/t$i"; cp "${tools[$i]}" "$work/t$i/a.out"
done

start_emulator() {  # options...
  [ -n "${EMU_PID:-}" ] && { kill "$EMU_PID" 2>/dev/null || true; wait "$EMU_PID" 2>/dev/null || true; }
  coproc EMU { exec "$emulator" "$@"; }
  read -r pty <&"${EMU[0]}"
  for i in "${!tools[@]}"; do
    printf 'port = %s\ntimeout_ms = 3000\n' "$pty" > "$work/t$i/reader.conf"
  done
}

stats() {  # numbers (ms) on stdin -> "median p90"
  sort -n | awk '{v[NR]=$1} END {m=v[int((NR+1)/2)]; p=v[int(NR*0.9+0.999)]; printf "%.1f %.1f\n", m, p}'
}

now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }

echo "== -t latency: card put on during the wait, to the reply (ms), $runs placements per tool"
start_emulator --card-file="$work/card" --fingerprints
for ((r = 0; r < runs; r++)); do
  for i in "${!tools[@]}"; do
    rm -f "$work/card"
    (cd "$work/t$i" && exec ./a.out -w -n -t 10 > "$work/out$i" 2>&1) &
    pid=$!
    sleep "0.$((200 + RANDOM % 300))"
    t0=$(now_us); : > "$work/card"
    wait "$pid"; t1=$(now_us)
    grep -q '"code":"0"' "$work/out$i" || { echo "tool $i: no card read: $(head -c 200 "$work/out$i")"; exit 1; }
    echo $(( (t1 - t0) / 1000 )).$(( (t1 - t0) % 1000 / 100 )) >> "$work/lat$i"
  done
done
for i in "${!tools[@]}"; do
  read -r med p90 < <(stats < "$work/lat$i")
  echo "tool $i (${tools[$i]}): median $med ms, p90 $p90 ms"
done

echo "== full read with fingerprints at 115200 baud (ms), $runs runs per tool"
start_emulator --baud=115200 --fingerprints --appended-address
# Bytes on the line: five requests of 10 bytes; replies: status, find,
# select 11 bytes each, the fixed information 7+3+6+256+1024+1024+1, the
# appended address 7+3+70+1.
bytes=$((5 * 10 + 3 * 11 + (7 + 3 + 6 + 256 + 1024 + 1024 + 1) + (7 + 3 + 70 + 1)))
floor=$(awk -v b="$bytes" 'BEGIN {printf "%.1f", b * 10 / 115200 * 1000}')
for ((r = 0; r < runs; r++)); do
  for i in "${!tools[@]}"; do
    t0=$(now_us)
    (cd "$work/t$i" && ./a.out -w -n > "$work/out$i" 2>&1)
    t1=$(now_us)
    grep -q '"code":"0"' "$work/out$i" || { echo "tool $i: read failed: $(head -c 300 "$work/out$i")"; exit 1; }
    echo $(( (t1 - t0) / 1000 )).$(( (t1 - t0) % 1000 / 100 )) >> "$work/full$i"
  done
done
echo "wire floor: $bytes bytes = $floor ms"
for i in "${!tools[@]}"; do
  read -r med p90 < <(stats < "$work/full$i")
  echo "tool $i (${tools[$i]}): median $med ms, p90 $p90 ms"
done

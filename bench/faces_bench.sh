#!/usr/bin/env bash
# What composing the card faces adds to a card read: the same tool read
# side by side with card_images = yes and = no (reader.conf), interleaved so
# that both see the same load, on the emulated reader (the real reader path:
# tests/reader/emu, the line not paced) and on the simulator. Prints the
# median and 90th percentile wall time of each, the median added time and
# the ratio, and the median CPU time (user + system) of each, which the
# machine's load disturbs less than the wall time.
#   bench/faces_bench.sh [BUILD_DIR]      (default build; RUNS=40)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
tool="$build/reader/a.out"
emulator="$build/tests/reader/sam_emulator"
[ -x "$tool" ] && [ -x "$emulator" ] || { echo "build $build first (targets corvelle_reader_tool sam_emulator)"; exit 1; }
runs="${RUNS:-40}"
work=$(mktemp -d)
trap 'kill "${EMU_PID:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
for v in yes no; do mkdir -p "$work/$v"; cp "$tool" "$work/$v/a.out"; done

stats() {  # numbers (ms) on stdin -> "median p90"
  sort -n | awk '{v[NR]=$1} END {m=v[int((NR+1)/2)]; p=v[int(NR*0.9+0.999)]; printf "%.2f %.2f\n", m, p}'
}
now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
# The CPU time (user + system, ms) of the children reaped between two
# outputs of the shell builtin `times` (its second line: children's user and
# system time), which must run in this shell, not in a subshell.
cpu_between() {
  awk 'function sec(t,  m) { m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t); return m * 60 + t }
       FNR == 2 { c[FILENAME == ARGV[1]] = sec($1) + sec($2) }
       END { printf "%.3f\n", (c[0] - c[1]) * 1000 }' "$1" "$2"
}

measure() {  # label, environment words for the tool
  local label="$1"; shift
  rm -f "$work"/*.ms "$work"/*.cpu
  for ((r = 0; r < runs; r++)); do
    for v in yes no; do
      local t0 t1
      t0=$(now_us)
      times > "$work/times0"
      (cd "$work/$v" && exec env "$@" ./a.out -w > "$work/out" 2>&1)
      times > "$work/times1"
      t1=$(now_us)
      cpu_between "$work/times0" "$work/times1" >> "$work/$v.cpu"
      grep -q '"code":"0"' "$work/out" || { echo "$label ($v): read failed: $(head -c 300 "$work/out")"; exit 1; }
      if [ "$v" = yes ]; then grep -q '"frontImg":"Qk' "$work/out" || { echo "$label: no front image"; exit 1; }; fi
      awk -v d=$((t1 - t0)) 'BEGIN {printf "%.3f\n", d / 1000}' >> "$work/$v.ms"
    done
  done
  read -r ymed yp90 < <(stats < "$work/yes.ms")
  read -r nmed np90 < <(stats < "$work/no.ms")
  read -r ycpu _ < <(stats < "$work/yes.cpu")
  read -r ncpu _ < <(stats < "$work/no.cpu")
  awk -v l="$label" -v yc="$ycpu" -v nc="$ncpu" -v ym="$ymed" -v yp="$yp90" -v nm="$nmed" -v np="$np90" -v n="$runs" 'BEGIN {
    printf "%s, %d reads each: with faces median %.2f ms (p90 %.2f), without %.2f ms (p90 %.2f): +%.2f ms, ratio %.2f\n",
           l, n, ym, yp, nm, np, ym - nm, ym / nm
    printf "  CPU (user + system) median: with faces %.1f ms, without %.1f ms: +%.1f ms\n", yc, nc, yc - nc }'
}

coproc EMU { exec "$emulator" --fingerprints; }
read -r pty <&"${EMU[0]}"
printf 'port = %s\ncard_images = yes\n' "$pty" > "$work/yes/reader.conf"
printf 'port = %s\ncard_images = no\n' "$pty" > "$work/no/reader.conf"
measure "emulated reader" CORVELLE_READER_SIM=0
measure "simulator" CORVELLE_READER_SIM=1

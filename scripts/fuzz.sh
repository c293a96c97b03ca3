#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 (ASan + UBSan) and runs each one
# over its seed corpus in tests/data/fuzz/NAME, then for FUZZ_RUNS further
# inputs (default 100000) or FUZZ_SECONDS seconds (default 20), whichever ends
# first. New inputs go to a scratch directory, never into the checked-in corpus.
# A crash leaves its input in build-fuzz/artifacts; add it to the corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${FUZZ_BUILD:-build-fuzz}"
CC=clang-19 CXX=clang++-19 ./scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVELLE_FUZZ=ON -DCORVELLE_TESTS=OFF
runs="${FUZZ_RUNS:-100000}"
secs="${FUZZ_SECONDS:-20}"
mkdir -p "$dir/artifacts"
status=0
for bin in "$dir"/tests/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name="$(basename "$bin" _fuzz)"
  seeds="tests/data/fuzz/$name"
  scratch="$(mktemp -d)"
  echo "== fuzz $name"
  args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$dir/artifacts/$name-")
  corpus=("$scratch")
  # Every seed once, as a regression run.
  if [ -d "$seeds" ]; then
    corpus+=("$seeds")
    if ! ASAN_OPTIONS=detect_leaks=1 "$bin" "${args[@]}" -runs=0 "$seeds"; then status=1; fi
  fi
  # Then a bounded run of new inputs, starting from the seeds.
  if ! ASAN_OPTIONS=detect_leaks=1 "$bin" "${args[@]}" -runs="$runs" "${corpus[@]}"; then status=1; fi
  rm -rf "$scratch"
done
exit "$status"

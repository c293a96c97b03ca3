#!/usr/bin/env bash
# Installs every dependency, builds, and runs the whole test suite through
# ctest: once in a normal build and once with AddressSanitizer and UBSan;
# then the fuzz targets over their corpora and for a bounded run.
set -euo pipefail
cd "$(dirname "$0")/.."
WITH_TESTS=1 ./scripts/install-deps.sh
jobs="${JOBS:-$(nproc)}"

./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELLE_TESTS=ON
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

if [ "${SKIP_SANITIZERS:-0}" != "1" ]; then
  ./scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVELLE_SANITIZE=ON -DCORVELLE_TESTS=ON
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs" --timeout 900)
fi

if [ "${SKIP_FUZZ:-0}" != "1" ]; then
  ./scripts/fuzz.sh
fi

#!/usr/bin/env bash
# Installs every dependency, builds, and runs the whole test suite through
# ctest: once in a normal build and once with AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs="${JOBS:-$(nproc)}"

./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELLE_TESTS=ON
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600)

if [ "${SKIP_SANITIZERS:-0}" != "1" ]; then
  ./scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVELLE_SANITIZE=ON -DCORVELLE_TESTS=ON
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs" --timeout 900)
fi

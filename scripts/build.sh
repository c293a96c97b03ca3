#!/usr/bin/env bash
# Configures and builds one build directory: build.sh DIR [cmake options...]
# BUILD_TARGETS="a b" builds only those targets (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift
jobs="${JOBS:-$(nproc)}"
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
targets=()
[ -z "${BUILD_TARGETS:-}" ] || targets=(--target ${BUILD_TARGETS})
cmake --build "$dir" -j "$jobs" "${targets[@]}"

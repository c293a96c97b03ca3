#!/usr/bin/env bash
# The card read path: GET /api/GetSAMID against a trivial reader tool, side by
# side with running the same command line with bash directly, in one
# hyperfine run. A GET of a path without a route (no tool run) shows what the
# HTTP client itself costs.
#   bench/readpath_bench.sh [BUILD_DIR]   (default build-bench; needs hyperfine, curl)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
bin="$PWD/$build/src/main/corvellewebapi"
[ -x "$bin" ] || { echo "build $build first (cmake --build $build)"; exit 1; }

dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"' EXIT
mkdir -p "$dir/config" "$dir/reader"
printf '#!/bin/sh\necho '"'"'{"code":"0","retcode":"0x90","retmsg":"SAM","errmsg":""}'"'"'\n' > "$dir/reader/a.out"
chmod +x "$dir/reader/a.out"
printf '{"serverPort":"0"}' > "$dir/config/config.json"
(cd "$dir" && exec "$bin" > "$dir/out.log" 2>&1 < /dev/null) &
pid=$!
for _ in $(seq 100); do grep -q 'http server started' "$dir/out.log" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/.*http server started on \[::\]:\([0-9]*\).*/\1/p' "$dir/out.log")
[ -n "$port" ] || { cat "$dir/out.log"; exit 1; }

cd "$dir"
hyperfine -N --warmup 20 --runs "${RUNS:-300}" \
  -n 'bash directly' "/bin/bash -c 'cd ./reader/ && ./a.out -d '" \
  -n 'GET /api/GetSAMID' "curl -s http://127.0.0.1:$port/api/GetSAMID" \
  -n 'GET /nothing (client cost)' "curl -s http://127.0.0.1:$port/nothing"

# The same request over one kept-alive connection, so no client start-up is
# in the figure: wrk's mean latency against hyperfine's mean for bash above.
wrk -t1 -c1 -d"${WRK_SECONDS:-10}"s --latency "http://127.0.0.1:$port/api/GetSAMID" | sed -n '/Latency/p;/50%/p;/99%/p;/Requests\/sec/p'
# The HTTP round trip alone, same connection pattern, no tool run.
wrk -t1 -c1 -d3s --latency "http://127.0.0.1:$port/nothing" | sed -n '/Latency/p;/50%/p;/99%/p;/Requests\/sec/p'

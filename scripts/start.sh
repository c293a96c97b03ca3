#!/usr/bin/env bash
# Installs every dependency, builds, lays out a local installation in ./run
# (port 8899 unless PORT is set) and starts the service there in the
# foreground, with the simulated card reader switched on.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELLE_TESTS=OFF
prefix="${PREFIX:-$PWD/run}"
cmake --install build-run --prefix "$prefix" >/dev/null
port="${PORT:-8899}"
if [ ! -s "$prefix/config/config.json" ] || grep -q '"serverPort":""' "$prefix/config/config.json"; then
  printf '{"serverPort":"%s"}\n' "$port" > "$prefix/config/config.json"
fi
# The simulated reader serves a sample card; remove run/reader/simulate for real hardware.
touch "$prefix/reader/simulate"
echo "Service installed in $prefix; try: curl http://127.0.0.1:$port/api/ReadMsg"
cd "$prefix"
exec ./corvellewebapi

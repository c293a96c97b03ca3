#!/usr/bin/env bash
# Builds the service, the reader tool and the emulated reader, installs them
# into ./run-emulated (or PREFIX) and starts the service there on port 8899
# (or PORT), in the foreground, with the reader tool talking to the emulated
# reader over a pseudo-terminal: a fictitious card with fingerprints, and the
# test photo decoder plug-in (it returns one fixed 2x2 picture). Ctrl-C ends
# the service and the emulator. Extra arguments go to the emulator (see
# tests/reader/emu/sam_emulator.c), e.g. --card=foreign or --fault=silent.
set -euo pipefail
cd "$(dirname "$0")/../../.."
./scripts/install-deps.sh
build="${BUILD:-build-emulated}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELLE_TESTS=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" \
  --target corvellewebapi corvelle_reader_tool sam_emulator test_photo_decoder
prefix="${PREFIX:-$PWD/run-emulated}"
cmake --install "$build" --prefix "$prefix" >/dev/null
rm -f "$prefix/reader/simulate"
port="${PORT:-8899}"
printf '{"serverPort":"%s"}\n' "$port" > "$prefix/config/config.json"

# The emulator runs while its standard input stays open: a pipe of this shell.
coproc EMU { exec "$build/tests/reader/sam_emulator" --fingerprints --appended-address "$@"; }
trap 'kill "$EMU_PID" 2>/dev/null || true' EXIT
read -r pty <&"${EMU[0]}"
printf 'port = %s\nphoto_decoder = %s\n' "$pty" "$PWD/$build/tests/reader/libtest_photo_decoder.so" \
  > "$prefix/reader/reader.conf"
echo "Emulated reader on $pty; service installed in $prefix."
echo "Try: curl http://127.0.0.1:$port/api/ReadMsg ; curl http://127.0.0.1:$port/api/GetSAMID"
cd "$prefix"
CORVELLE_READER_SIM=0 ./corvellewebapi

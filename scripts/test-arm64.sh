#!/usr/bin/env bash
# The ARM64 build and its tests under qemu-user: test-arm64.sh [BUILD_DIR]
# (default build-arm64). Cross-builds the service, the reader tool (static
# libusb of arm64) and the tests with scripts/cross-toolchain.cmake, then runs
# ctest there: the unit tests through qemu (CMAKE_CROSSCOMPILING_EMULATOR),
# and the package checks on the arm64 .deb (contents, maintainer scripts,
# lintian, and the unpacked ARM64 service answering a card and the SAM id over
# HTTP with the simulated reader); then, unless SKIP_SYSTEM=1, the system test
# on the arm64 package in an arm64 Debian root booted under qemu (installed,
# started by systemd, reading the simulated card). Needs WITH_ARM64=1 (and
# WITH_SYSTEM_TESTS=1) scripts/install-deps.sh.
#
# Programs started by other programs (the reader tool under the service, the
# service under the tests) need qemu registered with binfmt_misc;
# scripts/qemu-binfmt.sh does that, and when it cannot, only the build and
# the checks of the package file run and the reason is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-arm64}"
jobs="${JOBS:-$(nproc)}"
arch=arm64
cpu="$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)"

# By default only the programs of what runs (below) are built: the target
# unit_tests (the unit test programs, the service and the reader tool).
targets=unit_tests
[ "${FULL:-0}" != "1" ] || targets=""
BUILD_TARGETS="$targets" ./scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELLE_TESTS=ON \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/scripts/cross-toolchain.cmake" -DCORVELLE_DEB_ARCH="$arch"

# What runs under qemu is what proves the ARM64 build: the "unit" tests (byte
# order, alignment and layout through the JSON codec, the log line formats,
# the service's records and rules, the web server, the reader's frame codec)
# and the "package" checks (the arm64 .deb's contents, scripts, lintian, and
# the unpacked ARM64 service answering a card and the SAM id over HTTP). The
# "load" tests measure threads and memory, which qemu emulates. The process,
# reader and load tests run natively in the plain and sanitizer stages; with
# FULL=1 they run here too. Never here: the browser tests (the client's
# JavaScript, the same on every machine), the slow ones (the 30-second soak;
# the self-build, whose command line builds for x64), and the system test (its
# own stage).
if [ "${FULL:-0}" = "1" ]; then
  select=()
  exclude='browser|slow|system'
else
  select=(-L '^(unit|package)$')
  exclude='^(browser|slow|system|load)$'
fi
# Started through binfmt_misc with a closed standard input, a program gets
# qemu's descriptor of its own executable as descriptor 0 (the kernel hands
# the binary to the interpreter as an open file): the check that the service
# puts /dev/null there cannot hold under qemu-user.
# And qemu-user reserves the guest's address space up front, so a test that
# limits the address space (RLIMIT_AS) ends qemu itself, not the code tested.
not_under_qemu='^(HostileStart\.ClosedStandardDescriptorsAreOpenedOnTheNullDevice|BufferedLoad\.RunningOutOfThreadsIsALoadFailure)$'
if why="$(./scripts/qemu-binfmt.sh "$cpu" 2>&1)"; then
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900 "${select[@]}" -LE "$exclude" -E "$not_under_qemu")
  # The arm64 package installed in a booted arm64 Debian root (tests/system).
  if [ "${SKIP_SYSTEM:-0}" != "1" ]; then
    (cd "$dir" && ctest --output-on-failure --timeout 2400 --no-tests=error -L system)
  fi
else
  echo "SKIPPED: the ARM64 tests that run programs ($why); checking the arm64 package file only"
  (cd "$dir" && ctest --output-on-failure --timeout 900 -R '^package\.(build|contents|scripts|lintian)$')
fi

#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the benchmarks need.
# Idempotent and non-interactive; uses sudo when not run as root.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# One line per concern, so each can be read (and changed) on its own.
BUILD_PKGS=(
  build-essential g++ cmake ninja-build pkg-config make
  libboost1.81-dev libssl-dev libexpat1-dev libarchive-dev libcurl4-openssl-dev
  libusb-1.0-0-dev libudev-dev libfreetype-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  bzip2 tar curl iproute2 procps
)
# The test suite's peers and checkers (mail server, test CA, archive tools) and the fuzzers.
TEST_PKGS=(python3-aiosmtpd openssl unzip gzip)
# The fonts of the reader tool's card faces (the package depends on them).
FONT_PKGS=(fonts-wqy-microhei fonts-noto-cjk)
FUZZ_PKGS=(clang-19 libclang-rt-19-dev)
# Benchmark peers; linux-perf for profiles of the HTTP paths, gnuplot for the soak plot.
BENCH_PKGS=(libspdlog-dev wrk nginx-light hyperfine linux-perf gnuplot-nox)
# The Debian package (scripts/package.sh) and its checks; the browser tests.
PACKAGE_PKGS=(dpkg-dev)
PACKAGE_TEST_PKGS=(lintian systemd udev binutils util-linux chromium)
# ARM64 (WITH_ARM64=1): Debian's cross compilers, the libraries of the build
# as multiarch :arm64 packages (each is Multi-Arch: same, so they install
# beside the amd64 ones, libboost1.81-dev's headers included) and qemu-user
# to run the ARM64 tests. Needs the arm64 architecture in dpkg.
ARM64_PKGS=(
  crossbuild-essential-arm64 qemu-user-static
  libboost1.81-dev:arm64 libssl-dev:arm64 libexpat1-dev:arm64 libarchive-dev:arm64
  libcurl4-openssl-dev:arm64 libusb-1.0-0-dev:arm64 libudev-dev:arm64 libfreetype-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
)
# The system test under a real systemd (WITH_SYSTEM_TESTS=1): a Debian root
# made by debootstrap, booted by systemd-nspawn, reached through nsenter.
SYSTEM_TEST_PKGS=(debootstrap systemd-container util-linux iproute2 curl gzip)
# NodeSource's nodejs carries npm itself and conflicts with Debian's npm
# package: ask for both only when node or npm is missing.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  PACKAGE_TEST_PKGS+=(nodejs npm)
fi

want=("${BUILD_PKGS[@]}" "${PACKAGE_PKGS[@]}" "${FONT_PKGS[@]}")
if [ "${WITH_TESTS:-0}" = "1" ]; then want+=("${TEST_PKGS[@]}" "${FUZZ_PKGS[@]}" "${PACKAGE_TEST_PKGS[@]}"); fi
if [ "${WITH_BENCH:-0}" = "1" ]; then want+=("${BENCH_PKGS[@]}"); fi
if [ "${WITH_ARM64:-0}" = "1" ]; then want+=("${ARM64_PKGS[@]}"); fi
if [ "${WITH_SYSTEM_TESTS:-0}" = "1" ]; then want+=("${SYSTEM_TEST_PKGS[@]}"); fi

# The package lists of arm64 come with the next update.
need_update=0
if [ "${WITH_ARM64:-0}" = "1" ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
  need_update=1
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ] || [ "$need_update" = 1 ]; then
  $SUDO apt-get update -q
  if [ "${#missing[@]}" -gt 0 ]; then
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# The browser tests' playwright-core needs Node 20; Debian 12's nodejs is 18.
# The machines this project is built on come with Node 20: say so where one
# does not, rather than let the browser tests fail without a word why.
if [ "${WITH_TESTS:-0}" = "1" ]; then
  node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)"
  if [ "$node_major" -lt 20 ]; then
    echo "install-deps: node $(node --version 2>/dev/null): the browser tests need Node 20 or later" \
         "(Debian 12 carries 18); install Node 20 first" >&2
  fi
fi

#!/usr/bin/env bash
# Builds the Debian package: package.sh [--arch ARCH] [BUILD_DIR]
# (default build-pkg, build-pkg-ARCH for another architecture).
# A release build with Debian's hardening flags (dpkg-buildflags), then
# CPack's DEB generator. Standard output gets one line, the path of the .deb
# it made (deb="$(scripts/package.sh)"); the build's progress goes to
# standard error, and so do CPack's messages when it fails.
# --arch arm64 cross-builds with crossbuild-essential-arm64 and the :arm64
# libraries (WITH_ARM64=1 scripts/install-deps.sh) through
# scripts/cross-toolchain.cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
native="$(dpkg-architecture -qDEB_BUILD_ARCH)"
arch="$native"
if [ "${1:-}" = "--arch" ]; then arch="${2:?--arch needs an architecture}"; shift 2; fi
cross=()
if [ "$arch" != "$native" ]; then
  dir="${1:-build-pkg-$arch}"
  cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/scripts/cross-toolchain.cmake" -DCORVELLE_DEB_ARCH="$arch")
else
  dir="${1:-build-pkg}"
fi
# The flags, and dpkg-shlibdeps inside CPack, for the package's architecture.
# (CC names the cross compiler, as dpkg-architecture expects.)
triplet="$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)"
in_arch() { CC="$triplet-gcc" dpkg-architecture -a"$arch" -c "$@"; }
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cppflags="$(in_arch dpkg-buildflags --get CPPFLAGS)"
CFLAGS="$(in_arch dpkg-buildflags --get CFLAGS) $cppflags"
CXXFLAGS="$(in_arch dpkg-buildflags --get CXXFLAGS) $cppflags"
LDFLAGS="$(in_arch dpkg-buildflags --get LDFLAGS)"
# CMake reads these at configure time; the reader tool's make reads them from
# the environment at build time.
export CFLAGS CXXFLAGS LDFLAGS
./scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELLE_TESTS=OFF "${cross[@]}" >&2
log="$dir/cpack.log"
if ! (cd "$dir" && in_arch cpack -G DEB) >"$log" 2>&1; then
  cat "$log" >&2
  echo "package.sh: cpack failed (its output is above and in $log)" >&2
  exit 1
fi
# CPack names what it made: "CPack: - package: /path/x.deb generated."
made="$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$log")"
if [ "$(grep -c . <<<"$made")" -ne 1 ]; then
  cat "$log" >&2
  echo "package.sh: expected one .deb from cpack, got: ${made:-none}" >&2
  exit 1
fi
echo "$made"

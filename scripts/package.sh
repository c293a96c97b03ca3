#!/usr/bin/env bash
# Builds the Debian package: package.sh [BUILD_DIR] (default build-pkg).
# A release build with Debian's hardening flags (dpkg-buildflags), then
# CPack's DEB generator; prints the path of the .deb (BUILD_DIR/*.deb).
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-pkg}"
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
cppflags="$(dpkg-buildflags --get CPPFLAGS)"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
# CMake reads these at configure time; the reader tool's make reads them from
# the environment at build time.
export CFLAGS CXXFLAGS LDFLAGS
./scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELLE_TESTS=OFF
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$PWD/$dir"/corvellewebapi_*.deb

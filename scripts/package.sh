#!/usr/bin/env bash
# Builds the Debian package: package.sh [BUILD_DIR] (default build-pkg).
# A release build with Debian's hardening flags (dpkg-buildflags), then
# CPack's DEB generator. Standard output gets one line, the path of the .deb
# it made (deb="$(scripts/package.sh)"); the build's progress goes to
# standard error, and so do CPack's messages when it fails.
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
./scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELLE_TESTS=OFF >&2
log="$dir/cpack.log"
if ! (cd "$dir" && cpack -G DEB) >"$log" 2>&1; then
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

#!/usr/bin/env bash
# previous_release.sh CACHE_DIR
#
# Prints the path of the previous release's Debian package (1.0.0, the one
# with the /opt layout), built once from its commit of this repository with
# that commit's own scripts/package.sh and kept in CACHE_DIR as
# corvellewebapi_previous-COMMIT_ARCH.deb. Builds for this machine's
# architecture only. Exits 77, saying why, when this is not a git checkout
# that holds the commit.
set -euo pipefail
PREVIOUS_COMMIT=2a3528c1ce649c148d21a18bbbdc1e5683e40838
cache="${1:?usage: previous_release.sh CACHE_DIR}"
src="$(cd "$(dirname "$0")/../.." && pwd)"
arch="$(dpkg --print-architecture)"
deb="$cache/corvellewebapi_previous-${PREVIOUS_COMMIT:0:12}_$arch.deb"
mkdir -p "$cache"
exec 9>"$deb.lock"
flock -w 1800 9 || { echo "cannot lock $deb.lock" >&2; exit 1; }
if [ ! -f "$deb" ]; then
  git -C "$src" cat-file -e "$PREVIOUS_COMMIT^{commit}" 2>/dev/null ||
    { echo "SKIP: $src is not a git checkout holding $PREVIOUS_COMMIT" >&2; exit 77; }
  tmp="$(mktemp -d "$cache/.previous.XXXXXX")"
  trap 'rm -rf "$tmp"' EXIT
  git -C "$src" archive "$PREVIOUS_COMMIT" | tar -x -C "$tmp"
  echo "building the previous release ($PREVIOUS_COMMIT) in $tmp" >&2
  (cd "$tmp" && JOBS="${JOBS:-3}" timeout 1800 ./scripts/package.sh build-pkg) >"$tmp.log" 2>&1 ||
    { tail -n 40 "$tmp.log" >&2; rm -f "$tmp.log"; exit 1; }
  rm -f "$tmp.log"
  built=("$tmp"/build-pkg/corvellewebapi_*.deb)
  cp "${built[0]}" "$deb.part" && mv "$deb.part" "$deb"
fi
touch "$deb"
echo "$deb"

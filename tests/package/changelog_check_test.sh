#!/usr/bin/env bash
# changelog_check_test.sh: packaging/changelog-check.cmake on small changelogs
# (the newest entry must be the version built, and newer than the one before
# it), then on the project's own changelog with the project's version.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
check="$here/../../packaging/changelog-check.cmake"
version="${1:?usage: changelog_check_test.sh PROJECT_VERSION}"
tmp="$(mktemp -d)"; trap 'rm -rf "$tmp"' EXIT
failed=0

entry() { # VERSION
  printf 'corvellewebapi (%s) stable; urgency=medium\n\n  * A change.\n\n -- dev <dev@example.org>  Thu, 17 Dec 2026 00:00:00 +0000\n\n' "$1"
}
# building | entries newest first | expected (ok/refused) | why
while IFS='|' read -r build entries expect why; do
  : >"$tmp/changelog"
  for v in $entries; do entry "$v" >>"$tmp/changelog"; done
  if cmake -DCHANGELOG="$tmp/changelog" -DVERSION="$build" -P "$check" >"$tmp/out" 2>&1; then got=ok; else got=refused; fi
  if [ "$got" = "$expect" ]; then
    echo "ok: $build over [$entries]: $got ($why)"
  else
    echo "FAIL: $build over [$entries]: $got, expected $expect ($why)"; cat "$tmp/out"; failed=1
  fi
done <<'CASES'
1.1.0|1.1.0 1.0.0|ok|a newer release
1.0.0|1.0.0|ok|the first release
1.0.0|1.0.0 1.0.0|refused|the same version again
1.0.0|1.0.0 1.1.0|refused|an older version than the previous entry
1.1.0~rc1|1.1.0~rc1 1.1.0|refused|a pre-release sorts before its release
1.10.0|1.10.0 1.9.0|ok|compared as versions, not as text
1.1.0|1.0.0|refused|the newest entry is not the version built
1.1.0||refused|no entry at all
CASES

# The project's own changelog and version.
if cmake -DCHANGELOG="$here/../../packaging/deb/changelog" -DVERSION="$version" -P "$check" >"$tmp/out" 2>&1; then
  echo "ok: packaging/deb/changelog fits $version"
else
  echo "FAIL: packaging/deb/changelog does not fit $version"; cat "$tmp/out"; failed=1
fi
exit "$failed"

#!/usr/bin/env bash
# The folders of src/logging form layers: a file may include headers of its own
# folder and of the folders listed before it, never of a later one. Prints each
# offending include and fails when there is one.
set -euo pipefail
root="${1:?usage: layering_check.sh SRC_LOGGING_DIR}"
layers=(base format writers core config .)
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
bad=0
files=0
for layer in "${layers[@]}"; do
  own=${rank[$layer]}
  for f in "$root/$layer"/*.h "$root/$layer"/*.cpp; do
    [[ -e "$f" ]] || continue
    files=$((files + 1))
    while IFS= read -r inc; do
      [[ -n "$inc" ]] || continue
      target=${inc%/*}
      [[ "$target" == "logging" ]] && target=. || target=${target#logging/}
      r=${rank[$target]:--1}
      if (( r < 0 || r > own )); then
        echo "${f#"$root"/}: includes $inc from a later layer" >&2
        bad=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\(logging\/[^"]*\)".*/\1/p' "$f")
  done
done
if (( files == 0 )); then echo "no sources found under $root" >&2; exit 1; fi
exit $bad

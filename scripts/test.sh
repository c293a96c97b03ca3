#!/usr/bin/env bash
# Installs every dependency, builds, and runs the whole test suite through
# ctest: once in a normal build and once with AddressSanitizer and UBSan;
# then the fuzz targets over their corpora and for a bounded run; the package
# under a real systemd (a booted Debian 12 container); and the ARM64 build
# with its tests under qemu-user. Each stage prints how long it took.
# SKIP_SANITIZERS=1, SKIP_FUZZ=1, SKIP_SYSTEM=1, SKIP_ARM64=1 leave one out.
#
# What each stage proves, and what the default run leaves out (FULL=1 runs
# every test in every stage, as a release check does):
# - plain: every test but the system test (its own stage).
# - sanitizers: every test that runs C++ code of this project under ASan and
#   UBSan. Left out: the "slow" ones (the two self-builds, which spend their
#   minutes in gcc and libusb's configure, and the restart test's ten-second
#   wait) and the "tool" ones, which run only the reader tool, a C program
#   that this build does not instrument. The browser and package tests are
#   not part of a sanitizer build at all (see their CMakeLists.txt).
# - arm64: see scripts/test-arm64.sh (the unit and package tests by default).
set -euo pipefail
cd "$(dirname "$0")/.."
with_arm64=1; [ "${SKIP_ARM64:-0}" != "1" ] || with_arm64=0
with_system=1; [ "${SKIP_SYSTEM:-0}" != "1" ] || with_system=0
WITH_TESTS=1 WITH_ARM64="$with_arm64" WITH_SYSTEM_TESTS="$with_system" ./scripts/install-deps.sh
jobs="${JOBS:-$(nproc)}"

times=()
# Every stage runs even when an earlier one failed (a failing package check
# must not hide what the sanitizers say); the exit status is 1 if any failed.
status=0
# Runs one stage and passes its status on. (Called as "stage ... || status=1",
# a function runs without set -e, so the status must be returned by hand.)
# Each stage prints its time and the CPU time of its processes (user +
# system, in seconds): the CPU figure says what the stage costs on a machine
# with fewer cores.
tck="$(getconf CLK_TCK)"
# (Of the shell given: in a command substitution $BASHPID is the subshell's.)
cpu_ticks() { awk '{print $16 + $17}' "/proc/$1/stat"; }
stage() {
  # The shell running the stage: this script's, or the subshell of a stage
  # run in the background.
  local name="$1" me=$BASHPID t0=$SECONDS c0 rc=0 took; shift
  c0="$(cpu_ticks "$me")"
  echo "=== stage $name"
  "$@" || rc=$?
  took="$((SECONDS - t0)) s, CPU $((($(cpu_ticks "$me") - c0) / tck)) s"
  [ "$rc" -eq 0 ] || took+=", FAILED (exit $rc)"
  times+=("$name $took")
  echo "=== stage $name: $took"
  return "$rc"
}

# The tests that failed in a build directory's last ctest run, a line each.
# (ctest leaves the list of an earlier run in place when a run passes, so
# run_ctest removes it first.)
failed_tests() { sed 's/^[0-9]*://' "$1/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true; }
# Runs ctest in build directory $1 with the other arguments. What fails is run
# once more on its own: a test that then passes is named at the end as one
# that failed once (a fault to look into, timing or otherwise) and does not
# fail the stage; one that fails again does, and is named at the end too.
flaky=()
failures=()
run_ctest() {
  local dir="$1" rc=0 t first still=""; shift
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  (cd "$dir" && ctest --output-on-failure "$@") && return 0
  first="$(failed_tests "$dir")"
  if [ -z "$first" ]; then failures+=("$dir: ctest failed before naming a test"); return 1; fi
  echo "=== running again on their own, what failed in $dir:"; echo "$first"
  (cd "$dir" && ctest --output-on-failure --rerun-failed "$@") || { rc=$?; still="$(failed_tests "$dir")"; }
  while IFS= read -r t; do
    if [ -n "$still" ] && grep -qxF "$t" <<<"$still"; then failures+=("$dir: $t"); else flaky+=("$dir: $t"); fi
  done <<<"$first"
  return "$rc"
}

plain() {
  ./scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVELLE_TESTS=ON &&
  run_ctest build -j "$jobs" --timeout 600 -LE system
}
stage plain plain || status=1

if [ "${SKIP_SANITIZERS:-0}" != "1" ]; then
  sanitizers() {
    ./scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVELLE_SANITIZE=ON -DCORVELLE_TESTS=ON &&
    local leave_out=(-LE '^(slow|tool)$')
    [ "${FULL:-0}" != "1" ] || leave_out=()
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      run_ctest build-asan -j "$jobs" --timeout 900 "${leave_out[@]}"
  }
  stage sanitizers sanitizers || status=1
fi

if [ "${SKIP_FUZZ:-0}" != "1" ]; then
  stage fuzz ./scripts/fuzz.sh || status=1
fi

# The system test mostly waits (downloads of a cold root, the restart delay,
# the container's boots), so it runs beside the ARM64 stage, its output kept
# in build/system-stage.log and shown when it ends.
if [ "$with_system" = 1 ]; then
  echo "=== stage system (in the background: build/system-stage.log)"
  system_tests() {
    rm -f build/Testing/Temporary/LastTestsFailed.log
    (cd build && ctest --output-on-failure --timeout 2400 --no-tests=error -L system)
  }
  (
    rc=0
    stage system system_tests || rc=$?
    [ "$rc" -eq 0 ] || failed_tests build | sed 's/^/=== failed: build: /'
    exit "$rc"
  ) >build/system-stage.log 2>&1 &
  system_pid=$!
fi

if [ "$with_arm64" = 1 ]; then
  rm -f build-arm64/Testing/Temporary/LastTestsFailed.log
  if ! stage arm64 ./scripts/test-arm64.sh build-arm64; then
    status=1
    t="$(failed_tests build-arm64)"
    failures+=("build-arm64: ${t:-see the output of the stage}")
  fi
fi

if [ "$with_system" = 1 ]; then
  wait "$system_pid" || status=1
  cat build/system-stage.log
  times+=("$(sed -n 's/^=== stage system: \(.*\)/system \1/p' build/system-stage.log)")
  while IFS= read -r t; do failures+=("$t"); done < <(sed -n 's/^=== failed: //p' build/system-stage.log)
fi

# The end of the output is what a CI summary shows: every stage's time and
# outcome, and the names of what failed.
printf '%s\n' "${times[@]}"
[ "${#failures[@]}" -eq 0 ] || printf 'failed:\n%s\n' "${failures[@]}"
ls build-fuzz/artifacts/* >/dev/null 2>&1 && printf 'fuzz inputs that failed:\n%s\n' "$(ls build-fuzz/artifacts)"
[ "${#flaky[@]}" -eq 0 ] || printf 'failed once, then passed on their own:\n%s\n' "${flaky[@]}"
exit "$status"

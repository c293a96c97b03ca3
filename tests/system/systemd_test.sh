#!/usr/bin/env bash
# systemd_test.sh DEB|DIR [NEWER_DEB]   (DIR: the directory holding one corvellewebapi_*.deb)
#
# The Debian package as a system service under a real systemd: a Debian 12
# root made with debootstrap (cached as a tarball keyed by its package list),
# booted with systemd-nspawn in a network namespace of its own, the package
# installed there with "apt-get install ./PACKAGE.deb", then checked:
#
#   install          apt-get installs it without the network; the unit is
#                    enabled and active, the start line is in journalctl -u
#   simulator        the simulator drop-in gives a card over HTTP; without it
#                    the real reader tool answers "no reader"
#   plugin           a photo decoder plug-in in /usr/local/lib/corvellewebapi
#                    gives the photo under the unit (an emulated reader on a
#                    pseudo-terminal); the same plug-in in /tmp does not, and
#                    errmsg names PrivateTmp=
#   notify           the unit is Type=notify: its status names the listening
#                    address, and the watchdog's time stamp moves (the event
#                    loops ping it)
#   listen_all       without listenAddress (every address), a request from a
#                    second namespace over a veth pair is answered
#   listen_local     the package's first configuration (listenAddress
#                    127.0.0.1): that request is refused while localhost works
#   err_config       an empty port: the Error line is found by journalctl -p err,
#                    the start line (Info) is not
#   err_listen       the port taken by another socket: "listen <addr>: ..." is
#                    found by journalctl -p err; the unit is not active and its
#                    status says the port is in use
#   failed_config    a config.json typo: exit status 78, the unit in
#                    systemctl --failed, its status saying why
#   err_logging      a log file that cannot be written: journalctl -p err finds
#                    the logger's complaint
#   sigkill          SIGKILL: systemd starts it again after about 10 s
#   reboot           the container rebooted: the service runs again
#   security         systemd-analyze security: exposure at most 2.0
#   upgrade          an upgrade to a newer package keeps an edited config.json
#                    and reader.conf, and runs the new package
#   remove           apt-get remove keeps the configuration and the logs
#   purge            apt-get purge leaves no file of the package behind
#   purge_user       ... and keeps the system user
#   upgrade_previous the previous release's package (1.0.0, the /opt layout;
#                    built from its commit by previous_release.sh, cached):
#                    installed, reader.conf edited, then the upgrade to this
#                    one, non-interactively: first with /var/log too small for
#                    the logs (fails, the old package and service come back,
#                    nothing left behind), then for real (no conffile
#                    question, edits kept, new defaults taken, running)
#
# NEWER_DEB is the upgrade; without it the package is repacked with a higher
# version. SYSTEST_CHECKS="install simulator ..." runs a subset (install is
# always run). Every check runs even when an earlier one failed (as far as the
# container still works); the summary lists each check's result and the exit
# status is 1 when any failed, 77 when the test cannot run here (not root, no
# systemd-nspawn or debootstrap, no network namespaces); the reason is printed.
#
# Environment: CORVELLE_ROOT_CACHE (default /var/cache/corvellewebapi-tests)
# holds the root tarballs; CORVELLE_DEBIAN_MIRROR (default: this machine's
# Debian source, else http://deb.debian.org/debian); BOOT_TIMEOUT (seconds,
# default 120; a foreign architecture under qemu needs more).
set -uo pipefail

deb_in="${1:?usage: systemd_test.sh DEB|DIR [NEWER_DEB]}"
newer_in="${2:-}"
SUITE=bookworm
BOOT_TIMEOUT="${BOOT_TIMEOUT:-120}"
UNIT=corvellewebapi
PORT=8899
OPT=/opt/corvellewebapi

skip() { echo "SKIP: $*"; exit 77; }
die() { echo "FATAL: $*" >&2; exit 1; }
log() { echo "[$(date +%T)] $*"; }

[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, systemd-nspawn, network namespaces)"
for c in systemd-nspawn debootstrap ip nsenter curl dpkg-deb flock; do
  command -v "$c" >/dev/null || skip "$c is missing (scripts/install-deps.sh with WITH_SYSTEM_TESTS=1)"
done
if [ -d "$deb_in" ]; then
  debs=("$deb_in"/corvellewebapi_*.deb)
  [ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || die "not one corvellewebapi_*.deb in $deb_in"
  deb_in="${debs[0]}"
fi
[ -f "$deb_in" ] || die "no package $deb_in"
deb_in="$(cd "$(dirname "$deb_in")" && pwd)/$(basename "$deb_in")"
ARCH="$(dpkg-deb -f "$deb_in" Architecture)"
VERSION="$(dpkg-deb -f "$deb_in" Version)"

# --- the root tarball ------------------------------------------------------

mirror="${CORVELLE_DEBIAN_MIRROR:-}"
if [ -z "$mirror" ]; then
  mirror="$(sed -n 's/^URIs:[[:space:]]*\(http[^[:space:]]*\/debian\)\/\?$/\1/p' \
              /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)"
  mirror="${mirror:-http://deb.debian.org/debian}"
fi
# A booting system with udev (the package recommends it) and D-Bus, plus every
# package the .deb depends on: apt-get then installs it with no download, and
# the container needs no route to the mirror.
BASE_PKGS=(systemd systemd-sysv dbus udev)
mapfile -t dep_pkgs < <(dpkg-deb -f "$deb_in" Depends | tr ',' '\n' |
  sed 's/|.*//; s/(.*)//; s/:any//; s/[[:space:]]//g' | grep -v '^$')
pkgs="$(printf '%s\n' "${BASE_PKGS[@]}" "${dep_pkgs[@]}" | sort -u | paste -sd, -)"
cache="${CORVELLE_ROOT_CACHE:-/var/cache/corvellewebapi-tests}"
key="$(printf '%s\n' "$SUITE" "$ARCH" "$pkgs" | sha256sum | cut -c1-16)"
tarball="$cache/debian-$SUITE-$ARCH-$key.tar.gz"
mkdir -p "$cache"

make_root_tarball() {
  local tmp rc
  tmp="$(mktemp -d "$cache/.bootstrap.XXXXXX")"
  log "debootstrap $SUITE $ARCH from $mirror with $pkgs (cached as $tarball)"
  timeout 1800 debootstrap --variant=minbase --arch="$ARCH" --include="$pkgs" \
    "$SUITE" "$tmp/root" "$mirror" >"$tmp/debootstrap.log" 2>&1
  rc=$?
  if [ "$rc" -ne 0 ]; then
    tail -n 30 "$tmp/debootstrap.log"; [ -f "$tmp/root/debootstrap/debootstrap.log" ] &&
      tail -n 30 "$tmp/root/debootstrap/debootstrap.log"
    rm -rf "$tmp"; die "debootstrap failed (status $rc)"
  fi
  rm -f "$tmp"/root/var/cache/apt/archives/*.deb
  # nspawn gives the container a machine id of its own at every boot.
  : >"$tmp/root/etc/machine-id"
  tar -C "$tmp/root" --numeric-owner -cf - . | gzip -1 >"$tmp/root.tar.gz" || { rm -rf "$tmp"; die "tar"; }
  mv "$tmp/root.tar.gz" "$tarball"
  rm -rf "$tmp"
}

t0=$SECONDS
(
  flock -w 1800 9 || die "cannot lock $tarball.lock"
  [ -f "$tarball" ] || make_root_tarball
  # The modification time says when a root was last used; roots of other
  # package lists unused for 30 days go.
  touch "$tarball"
  find "$cache" -maxdepth 1 -name "debian-$SUITE-$ARCH-*.tar.gz" -mtime +30 -delete
  find "$cache" -maxdepth 1 -name "debian-$SUITE-$ARCH-*.tar.gz.lock" -mtime +30 -delete
) 9>"$tarball.lock" || exit 1
log "root tarball ready ($((SECONDS - t0)) s): $tarball"

# The previous release's package, for upgrade_previous: built from its commit
# (once, cached beside the roots), or CORVELLE_PREVIOUS_DEB.
previous_deb="${CORVELLE_PREVIOUS_DEB:-}"
previous_why=""
if [ -z "$previous_deb" ] && { [ -z "${SYSTEST_CHECKS:-}" ] || grep -qw upgrade_previous <<<"$SYSTEST_CHECKS"; }; then
  if [ "$ARCH" != "$(dpkg --print-architecture)" ]; then
    previous_why="the previous release is built for $(dpkg --print-architecture) only, not $ARCH"
  else
    t0=$SECONDS
    previous_deb="$(bash "$(dirname "$0")/previous_release.sh" "$cache" 2>"$cache/.previous-$$.log")" ||
      { previous_why="$(tail -n 20 "$cache/.previous-$$.log")"; previous_deb=""; }
    rm -f "$cache/.previous-$$.log"
    log "previous release's package ($((SECONDS - t0)) s): ${previous_deb:-none: $previous_why}"
  fi
fi

# --- the container and its network -----------------------------------------

work="$(mktemp -d /var/tmp/corvelle-systest.XXXXXX)"
root="$work/root"
id="$$"
ns_c="corvelle-c$id"     # the container's network namespace
ns_p="corvelle-p$id"     # the second namespace, the "other computer"
veth_c="cvc$id"; veth_p="cvp$id"
net="10.$((id % 200 + 20)).$(((id / 200) % 250)).0"
addr_c="${net%.0}.1"; addr_p="${net%.0}.2"
nspawn_pid=""
leader=""

stop_container() {
  [ -n "$nspawn_pid" ] || return 0
  if kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null          # orderly poweroff of the container
    for _ in $(seq 1 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  wait "$nspawn_pid" 2>/dev/null || true
  nspawn_pid=""; leader=""
}
cleanup() {
  stop_container
  ip netns del "$ns_c" 2>/dev/null || true
  ip netns del "$ns_p" 2>/dev/null || true
  if [ -d "$root" ]; then
    findmnt -Rrno TARGET "$root" 2>/dev/null | sort -r | xargs -r -n1 umount -l 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

ip netns add "$ns_c" && ip netns add "$ns_p" || skip "cannot create network namespaces"
ip link add "$veth_c" netns "$ns_c" type veth peer name "$veth_p" netns "$ns_p" || skip "cannot create a veth pair"
ip -n "$ns_c" addr add "$addr_c/24" dev "$veth_c"
ip -n "$ns_p" addr add "$addr_p/24" dev "$veth_p"
for n in "$ns_c" "$ns_p"; do ip -n "$n" link set lo up; done
ip -n "$ns_c" link set "$veth_c" up
ip -n "$ns_p" link set "$veth_p" up

t0=$SECONDS
mkdir -p "$root"
tar -C "$root" --numeric-owner -xzf "$tarball" || die "cannot unpack $tarball"
log "root unpacked ($((SECONDS - t0)) s)"
cp "$deb_in" "$root/root/"

boot() {
  local n=$((nspawn_runs += 1))
  # The machine name is the container's host name and names its directory
  # in /run/systemd/nspawn: one per run, so that runs side by side do not meet.
  systemd-nspawn --boot --register=no --keep-unit --quiet -D "$root" -M "corvelle-$ARCH-$id" \
    --network-namespace-path="/run/netns/$ns_c" --link-journal=no --timezone=off \
    --console=read-only </dev/null >"$work/console.$n.log" 2>&1 &
  nspawn_pid=$!
  local t0=$SECONDS
  leader=""
  while [ $((SECONDS - t0)) -lt "$BOOT_TIMEOUT" ]; do
    kill -0 "$nspawn_pid" 2>/dev/null || { tail -n 30 "$work/console.$n.log"; die "systemd-nspawn exited"; }
    if [ -z "$leader" ]; then
      for p in $(pgrep -P "$nspawn_pid"); do
        if awk '/^NSpid:/ {exit !($NF == 1)}' "/proc/$p/status" 2>/dev/null; then leader="$p"; fi
      done
    fi
    if [ -n "$leader" ]; then
      state="$(in_ct timeout 5 systemctl is-system-running 2>/dev/null)"
      case "$state" in running|degraded) break ;; esac
    fi
    sleep 0.5
  done
  case "${state:-}" in
    running|degraded) log "container booted ($((SECONDS - t0)) s, $state)" ;;
    *) tail -n 30 "$work/console.$n.log"; die "the container did not boot in $BOOT_TIMEOUT s (state ${state:-unknown})" ;;
  esac
}
nspawn_runs=0

# Runs a command in the booted container, for at most 5 minutes.
in_ct() {
  timeout -k 5 300 nsenter -t "$leader" -m -u -i -n -p -r -w -- \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# HTTP from the container's own namespace (localhost) or from the second one.
http_local() { ip netns exec "$ns_c" curl -sS --max-time 30 "http://127.0.0.1:${2:-$PORT}$1"; }
http_remote() { ip netns exec "$ns_p" curl -sS --max-time 10 "http://$addr_c:${2:-$PORT}$1"; }

unit_prop() { in_ct systemctl show -P "$1" "$UNIT"; }
# Waits (at most $1 s) until the unit is active with a main process other than $2.
wait_active() {
  local limit="$1" old="${2:-0}" t0=$SECONDS pid
  while [ $((SECONDS - t0)) -lt "$limit" ]; do
    pid="$(unit_prop MainPID 2>/dev/null)"
    if [ "$(unit_prop ActiveState 2>/dev/null)" = active ] && [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$pid" != "$old" ]; then
      return 0
    fi
    sleep 0.2
  done
  return 1
}
# Waits (at most $1 s) until the service answers on localhost (port $2).
wait_http() {
  local limit="$1" t0=$SECONDS
  while [ $((SECONDS - t0)) -lt "$limit" ]; do
    http_local /api/GetSAMID "${2:-$PORT}" 2>/dev/null | grep -q '"code"' && return 0
    sleep 0.2
  done
  return 1
}
restart_unit() {
  in_ct systemctl daemon-reload
  in_ct systemctl restart "$UNIT"
}

# The operator's files wherever the package keeps them, found through their
# /opt paths, which may be links (into /etc/opt). A link is resolved inside
# the container: its absolute target read on this machine would be a file of
# this machine.
ct_file() {
  local p
  p="$(in_ct readlink -f "$1")" && [ -n "$p" ] || { echo "cannot resolve $1 in the container" >&2; return 1; }
  echo "$root$p"
}
config_json() { ct_file "$OPT/config/config.json"; }
reader_conf() { ct_file "$OPT/reader/reader.conf"; }
logs_dir() { ct_file "$OPT/logs"; }
# Writes the configuration in place, keeping its owner and mode.
set_config() { local f; f="$(config_json)" && printf '%s\n' "$1" >"$f"; }

# Every path of the root except those that change on their own (journal, apt
# and dpkg state, the users and groups, runtime and temporary directories).
file_list() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run \
      -o -path ./tmp -o -path ./var/tmp -o -path ./root -o -path ./var/lib/dpkg -o -path ./var/lib/apt \
      -o -path ./var/cache -o -path ./var/log/journal -o -path ./var/log/apt -o -path ./var/lib/private \
      -o -path ./var/lib/systemd/random-seed -o -path ./var/lib/systemd/timers \
      -o -path ./var/lib/systemd/catalog -o -path ./var/lib/systemd/coredump \) -prune -o -print |
    grep -Ev '^\./etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$|^\./etc/\.pwd\.lock$|^\./var/log/(dpkg|alternatives)\.log$|^\./etc/ld\.so\.cache$' |
    sort)
}

# --- the checks ------------------------------------------------------------

declare -A result
failed=0
check() {
  local name="$1"
  if [ -n "${SYSTEST_CHECKS:-}" ] && [ "$name" != install ] && ! grep -qw -- "$name" <<<"$SYSTEST_CHECKS"; then
    return 0
  fi
  log "== $name"
  local t0=$SECONDS out rc
  out="$work/check.$name.log"
  # A command that fails without a message of the check's own says where.
  ( set -eE; trap 'echo "FAIL: line $LINENO: $BASH_COMMAND (status $?)"' ERR; "check_$name" ) >"$out" 2>&1
  rc=$?
  sed 's/^/   /' "$out"
  if [ "$rc" -eq 0 ]; then result[$name]="ok ($((SECONDS - t0)) s)"; else result[$name]="FAIL"; failed=1; fi
  log "   $name: ${result[$name]}"
  order+=("$name")
}
order=()
fail() { echo "FAIL: $*"; exit 1; }

check_install() {
  file_list >"$work/files.before"
  in_ct apt-get install -y -q "./root/$(basename "$deb_in")" </dev/null || fail "apt-get install"
  [ "$(in_ct dpkg-query -W -f '${Status}' corvellewebapi)" = "install ok installed" ] || fail "not installed"
  [ "$(in_ct systemctl is-enabled "$UNIT")" = enabled ] || fail "unit not enabled"
  wait_active 30 || fail "unit not active: $(in_ct systemctl status "$UNIT" --no-pager)"
  wait_http 30 || fail "no HTTP reply on port $PORT"
  in_ct journalctl -u "$UNIT" --no-pager -o cat | grep -q "http server started on" ||
    fail "no start line in journalctl -u: $(in_ct journalctl -u "$UNIT" --no-pager | tail -n 20)"
  echo "enabled, active, answering, start line in journalctl -u $UNIT"
}

# The simulator switched on as the README says, by a drop-in, and off again.
SIM_DROPIN=/etc/systemd/system/$UNIT.service.d/simulator.conf
check_simulator() {
  mkdir -p "$root$(dirname "$SIM_DROPIN")"
  printf '[Service]\nEnvironment=CORVELLE_READER_SIM=1\n' >"$root$SIM_DROPIN"
  restart_unit
  wait_http 30 || fail "no reply with the simulator"
  card="$(http_local '/api/ReadMsg?NoPhoto=1')"
  grep -q '"code":"0"' <<<"$card" && grep -q '"name":"林样例"' <<<"$card" || fail "card with the simulator: ${card:0:300}"
  sam="$(http_local /api/GetSAMID)"
  grep -q '"retmsg":"99.01-20240101-0000012345-0123456789"' <<<"$sam" || fail "SAM id with the simulator: $sam"
  echo "simulator on: the sample card and the SAM id"
  rm -f "$root$SIM_DROPIN"; rmdir "$root$(dirname "$SIM_DROPIN")" 2>/dev/null || true
  restart_unit
  wait_http 30 || fail "no reply without the simulator"
  card="$(http_local '/api/ReadMsg?NoPhoto=1')"
  grep -q '"code":"-4"' <<<"$card" && grep -q '"retcode":"0x01"' <<<"$card" || fail "without the simulator: ${card:0:300}"
  echo "simulator off: no reader (code -4)"
}

# The emulated reader and the test plug-in, built here from the tests' C
# sources, run in the container; the reader tool talks to the emulator over
# a pseudo-terminal, which a test-only drop-in lets the unit open.
SRC_DIR="$(cd "$(dirname "$0")/../.." && pwd)"
PTY_DROPIN=/etc/systemd/system/$UNIT.service.d/systest-pty.conf
plugin_cleanup() {
  [ -z "${conf:-}" ] || [ ! -f "$work/reader.conf.saved" ] || cat "$work/reader.conf.saved" >"$conf"
  rm -f "$root$PTY_DROPIN" "$root/usr/local/lib/corvellewebapi/libsystest_decoder.so" "$root/root/sam_emulator" "$root/root/emu.out"
  rmdir "$root$(dirname "$PTY_DROPIN")" "$root/usr/local/lib/corvellewebapi" 2>/dev/null || true
  in_ct rm -f /tmp/libsystest_decoder.so || true
  # The end of its standard input ends the emulator.
  [ ! -f "$work/emu.sleep" ] || kill "$(cat "$work/emu.sleep")" 2>/dev/null || true
  [ -z "${emu_job:-}" ] || wait "$emu_job" 2>/dev/null || true
  restart_unit || true
}
check_plugin() {
  [ "$ARCH" = "$(dpkg --print-architecture)" ] || fail "the emulator is built for $(dpkg --print-architecture) only"
  command -v cc >/dev/null || fail "no C compiler to build the emulated reader"
  conf="$(reader_conf)"; cp -p "$conf" "$work/reader.conf.saved"
  trap plugin_cleanup EXIT
  cc -std=c17 -O2 -D_POSIX_C_SOURCE=200809L -I "$SRC_DIR/tests/reader/emu" -o "$root/root/sam_emulator" \
    "$SRC_DIR/tests/reader/emu/sam_emulator.c" "$SRC_DIR/tests/reader/emu/sam_emu.c" || fail "cannot build the emulator"
  mkdir -p "$root/usr/local/lib/corvellewebapi"
  cc -std=c17 -O2 -shared -fPIC -I "$SRC_DIR/reader" -o "$root/usr/local/lib/corvellewebapi/libsystest_decoder.so" \
    "$SRC_DIR/tests/reader/emu/test_photo_decoder.c" || fail "cannot build the plug-in"
  chmod 0755 "$root/usr/local/lib/corvellewebapi/libsystest_decoder.so"
  # The emulator lives while its standard input is open.
  ({ sleep 120 & echo $! >"$work/emu.sleep"; wait; } | in_ct /root/sam_emulator >"$root/root/emu.out" 2>&1) &
  emu_job=$!
  pty=""
  for _ in $(seq 1 50); do pty="$(head -n 1 "$root/root/emu.out" 2>/dev/null)"; [ -n "$pty" ] && break; sleep 0.1; done
  [ -n "$pty" ] || fail "the emulator gave no terminal"
  in_ct chgrp corvelle "$pty"; in_ct chmod 0660 "$pty"
  mkdir -p "$root$(dirname "$PTY_DROPIN")"
  printf '[Service]\nDeviceAllow=char-pts rw\n' >"$root$PTY_DROPIN"
  read_with() {  # PLUGIN -> the reply
    printf 'port = %s\nphoto_decoder = %s\n' "$pty" "$1" >"$conf"
    restart_unit; wait_http 30 || return 1
    http_local /api/ReadMsg
  }
  good="$(read_with /usr/local/lib/corvellewebapi/libsystest_decoder.so)" || true
  # /tmp of the container is its own file system: copied from inside.
  in_ct install -m 0755 /usr/local/lib/corvellewebapi/libsystest_decoder.so /tmp/libsystest_decoder.so
  in_tmp="$(read_with /tmp/libsystest_decoder.so)" || true
  grep -q '"code":"0"' <<<"$good" && grep -q '"photobase64":"Qk' <<<"$good" ||
    fail "no photo with the plug-in in /usr/local/lib/corvellewebapi: ${good:0:400}"
  echo "plug-in in /usr/local/lib/corvellewebapi: code 0, a BMP photo"
  grep -q '"photobase64":""' <<<"$in_tmp" && grep -q "PrivateTmp=yes" <<<"$in_tmp" ||
    fail "plug-in in /tmp: ${in_tmp:0:600}"
  echo "plug-in in /tmp: no photo, errmsg: $(grep -o '"errmsg":"[^"]*"' <<<"$in_tmp")"
}

check_notify() {
  [ "$(unit_prop Type)" = notify ] || fail "Type=$(unit_prop Type)"
  status="$(unit_prop StatusText)"
  [[ "$status" == "listening on "*":$PORT" ]] || fail "status: '$status'"
  first="$(unit_prop WatchdogTimestampMonotonic)"
  [ -n "$first" ] && [ "$first" != 0 ] || fail "no watchdog ping yet (WatchdogTimestampMonotonic '$first')"
  # WatchdogSec=30: the loops ping every 7.5 s.
  for _ in $(seq 1 100); do
    [ "$(unit_prop WatchdogTimestampMonotonic)" != "$first" ] && break
    sleep 0.2
  done
  [ "$(unit_prop WatchdogTimestampMonotonic)" != "$first" ] || fail "the watchdog was not pinged within 20 s"
  echo "status '$status'; watchdog pinged (WatchdogUSec=$(unit_prop WatchdogUSec))"
}

check_listen_all() {
  cp -p "$(config_json)" "$work/config.saved"
  set_config "{\"serverPort\":\"$PORT\"}"
  restart_unit
  wait_http 30 || fail "localhost not answered without listenAddress"
  reply="$(http_remote /api/GetSAMID)"; rc=$?
  cat "$work/config.saved" >"$(config_json)"; restart_unit; wait_http 30 || true
  [ "$rc" -eq 0 ] || fail "the request from $ns_p was not answered"
  grep -q '"code"' <<<"$reply" || fail "reply to $ns_p: $reply"
  echo "without listenAddress: answered from the second namespace ($addr_p -> $addr_c)"
}

check_listen_local() {
  # The first installation's configuration, unchanged.
  [ "$(cat "$(config_json)")" = "{\"serverPort\":\"$PORT\",\"listenAddress\":\"127.0.0.1\"}" ] ||
    fail "first configuration: $(cat "$(config_json)")"
  wait_http 30 || fail "localhost not answered with listenAddress 127.0.0.1"
  rc=0; http_remote /api/GetSAMID >/dev/null 2>&1 || rc=$?
  # curl: 7 = connection refused.
  [ "$rc" -eq 7 ] || fail "from the second namespace: curl status $rc, expected 7 (refused)"
  echo "the package's listenAddress 127.0.0.1: localhost answered, $addr_c refused"
}

# Error lines carry the error priority: journalctl -p err finds them and not
# the Info start line.
# Waits (at most 15 s) for a line matching the pattern $2 in the unit's
# journal at priority err or higher since $1; prints it.
wait_err_line() {
  local since="$1" pattern="$2" line
  for _ in $(seq 1 75); do
    line="$(in_ct journalctl -u "$UNIT" -p err --since "$since" --no-pager -o cat | grep -m1 -E -- "$pattern" || true)"
    [ -z "$line" ] || { echo "$line"; return 0; }
    sleep 0.2
  done
  return 1
}
check_err_config() {
  cp -p "$(config_json)" "$work/config.saved"
  since="$(in_ct date '+%Y-%m-%d %H:%M:%S')"
  set_config '{"serverPort":""}'
  # The start fails (exit status 78): systemctl says so.
  in_ct systemctl restart "$UNIT" || true
  line="$(wait_err_line "$since" 'ServerPort为空')" || true
  logged="$(in_ct journalctl -u "$UNIT" --since "$since" --no-pager -o cat | head -n 20)"
  cat "$work/config.saved" >"$(config_json)"; restart_unit; wait_http 30 || true
  [ -n "$line" ] || fail "journalctl -p err lacks the configuration error; the unit logged: $logged"
  if in_ct journalctl -u "$UNIT" -p err --no-pager -o cat | grep -q 'http server started'; then
    fail "journalctl -p err shows the Info start line"
  fi
  echo "journalctl -p err: $line"
}

check_err_listen() {
  since="$(in_ct date '+%Y-%m-%d %H:%M:%S')"
  in_ct systemctl stop "$UNIT"
  # systemd itself holds the port: a socket unit listening on it.
  in_ct systemd-run --quiet --unit=corvelle-portblock --socket-property="ListenStream=$PORT" /bin/true ||
    fail "cannot take port $PORT"
  # Never ready while the port is taken: the start job waits, so no --wait.
  in_ct systemctl start --no-block "$UNIT"
  line="$(wait_err_line "$since" 'listen [^ ]+: ')" || true
  logged="$(in_ct journalctl -u "$UNIT" --since "$since" --no-pager -o cat | head -n 20)"
  status=""
  for _ in $(seq 1 50); do
    status="$(unit_prop StatusText)"
    [ "$status" = "port $PORT in use, retrying in 10 s" ] && break
    sleep 0.2
  done
  state="$(unit_prop ActiveState)"
  in_ct systemctl stop corvelle-portblock.socket corvelle-portblock.service >/dev/null 2>&1 || true
  restart_unit; wait_http 30 || true
  [ -n "$line" ] || fail "journalctl -p err lacks 'listen <addr>: <reason>'; the unit logged: $logged"
  echo "journalctl -p err: $line"
  [ "$state" != active ] || fail "the unit is active while the port is taken"
  [ "$status" = "port $PORT in use, retrying in 10 s" ] || fail "status while the port is taken: '$status'"
  echo "unit $state, status: $status"
}

# A typo in config.json: the service sets the file aside and exits with 78;
# systemd does not start it again, and lists it as failed with the reason.
check_failed_config() {
  cfg="$(config_json)"
  cp -p "$cfg" "$work/config.saved"
  printf '{"serverPort": 8899\n' >"$cfg"
  in_ct systemctl restart "$UNIT" || true
  listed=""
  for _ in $(seq 1 75); do
    listed="$(in_ct systemctl --failed --plain --no-legend | grep -F "$UNIT.service" || true)"
    [ -z "$listed" ] || break
    sleep 0.2
  done
  code="$(unit_prop ExecMainStatus)"; status="$(unit_prop StatusText)"; restarts="$(unit_prop NRestarts)"
  sleep 11   # RestartSec: no restart follows
  restarts_after="$(unit_prop NRestarts)"; state="$(unit_prop ActiveState)"
  cp -p "$work/config.saved" "$cfg"; rm -f "$cfg.bad"
  in_ct systemctl reset-failed "$UNIT" || true
  restart_unit; wait_http 30 || true
  [ -n "$listed" ] || fail "systemctl --failed does not list $UNIT (state $state, status '$status')"
  echo "systemctl --failed: $listed"
  [ "$code" = 78 ] || fail "exit status $code, expected 78"
  [ "$status" = "config.json cannot be decoded: kept as config.json.bad" ] || fail "status: '$status'"
  [ "$restarts_after" = "$restarts" ] && [ "$state" = failed ] || fail "started again: NRestarts $restarts -> $restarts_after, $state"
  echo "exit status 78, status '$status', not started again"
}

# A log configuration whose file cannot be written (reader/ is read-only
# under the unit): the logger's complaint carries the error priority.
check_err_logging() {
  logcfg="$(dirname "$(config_json)")/logconfig.xml"
  since="$(in_ct date '+%Y-%m-%d %H:%M:%S')"
  printf '%s\n' '<logconfig minlevel="info"><outputs><console/><file path="reader/systest-denied.log"/></outputs></logconfig>' >"$logcfg"
  restart_unit
  line="$(wait_err_line "$since" 'systest-denied\.log')" || true
  logged="$(in_ct journalctl -u "$UNIT" --since "$since" --no-pager -o cat | grep -m3 'systest-denied' || true)"
  rm -f "$logcfg"; restart_unit; wait_http 30 || true
  [ -n "$line" ] || fail "journalctl -p err lacks the log file's failure; the unit logged: ${logged:-nothing about it}"
  echo "journalctl -p err: $line"
}

check_sigkill() {
  old="$(unit_prop MainPID)"
  [ -n "$old" ] && [ "$old" != 0 ] || fail "not running"
  t0=$(date +%s.%N)
  in_ct bash -c 'kill -KILL "$1"' kill "$old"
  wait_active 30 "$old" || fail "not started again within 30 s"
  dt="$(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN{printf "%.1f", a-b}')"
  awk -v d="$dt" 'BEGIN{exit !(d >= 9.5 && d <= 15)}' || fail "started again after $dt s, expected about 10 s"
  wait_http 30 || fail "no reply after the restart"
  echo "killed with SIGKILL, running again after $dt s (pid $old -> $(unit_prop MainPID))"
}

# The reboot itself runs in the test's own shell (it starts systemd-nspawn
# again); the check then looks at what it recorded.
reboot_container() {
  reboot_status=""
  in_ct systemctl reboot || true
  local t0=$SECONDS
  while [ $((SECONDS - t0)) -lt "$BOOT_TIMEOUT" ]; do
    if ! kill -0 "$nspawn_pid" 2>/dev/null; then wait "$nspawn_pid"; reboot_status=$?; break; fi
    sleep 0.2
  done
  if [ -z "$reboot_status" ]; then reboot_status=timeout; stop_container; fi
  nspawn_pid=""
  boot
}
check_reboot() {
  [ "$reboot_status" != timeout ] || fail "the container did not go down within $BOOT_TIMEOUT s"
  # systemd-nspawn ends with 133 when the container asks for a reboot.
  [ "$reboot_status" -eq 133 ] || fail "systemd-nspawn ended with $reboot_status, expected 133 (reboot)"
  [ "$(in_ct systemctl is-enabled "$UNIT")" = enabled ] || fail "not enabled after the reboot"
  wait_active 60 || fail "not active after the reboot"
  wait_http 30 || fail "no reply after the reboot"
  echo "rebooted: active and answering"
}

check_security() {
  out="$(in_ct systemd-analyze security "$UNIT" --no-pager)"
  level="$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p' <<<"$out")"
  [ -n "$level" ] || fail "no exposure level: $(tail -n 3 <<<"$out")"
  awk -v l="$level" 'BEGIN{exit !(l <= 2.0)}' || fail "exposure $level, above 2.0"
  echo "systemd-analyze security: exposure $level"
}

check_upgrade() {
  newer="$newer_in"
  if [ -z "$newer" ]; then
    # The same package with a higher version, as a rebuild would be.
    rm -rf "$work/repack"
    dpkg-deb -R "$deb_in" "$work/repack"
    sed -i "s/^Version: .*/Version: $VERSION+systest1/" "$work/repack/DEBIAN/control"
    newer="$work/corvellewebapi_${VERSION}+systest1_$ARCH.deb"
    dpkg-deb --root-owner-group -Zgzip -b "$work/repack" "$newer" >/dev/null
  fi
  new_version="$(dpkg-deb -f "$newer" Version)"
  dpkg --compare-versions "$new_version" gt "$VERSION" || fail "$newer is not newer than $VERSION"
  cp "$newer" "$root/root/"
  set_config "{\"serverPort\":\"8901\"}"
  printf '# edited by the system test\ntimeout_ms = 4000\n' >>"$(reader_conf)"
  cp "$(config_json)" "$work/config.edited"; cp "$(reader_conf)" "$work/reader.edited"
  restart_unit
  wait_http 30 8901 || fail "no reply on the edited port"
  old="$(unit_prop MainPID)"
  in_ct apt-get install -y -q "./root/$(basename "$newer")" </dev/null || fail "apt-get install (upgrade)"
  [ "$(in_ct dpkg-query -W -f '${Version}' corvellewebapi)" = "$new_version" ] || fail "not upgraded"
  cmp "$work/config.edited" "$(config_json)" || fail "config.json changed: $(cat "$(config_json)")"
  cmp "$work/reader.edited" "$(reader_conf)" || fail "reader.conf changed"
  wait_active 30 "$old" || fail "the service was not restarted on the new package"
  wait_http 30 8901 || fail "no reply on the edited port after the upgrade"
  echo "upgraded to $new_version: config.json and reader.conf kept, answering on 8901"
}

check_remove() {
  logs="$(logs_dir)"
  [ -d "$logs" ] && [ ! -L "$logs" ] || fail "no log directory"
  echo "marker" >"$logs/systest.log"
  cfg="$(config_json)"
  in_ct apt-get remove -y -q corvellewebapi </dev/null || fail "apt-get remove"
  [ "$(in_ct systemctl is-active "$UNIT")" != active ] || fail "still active after remove"
  [ -s "$cfg" ] || fail "remove deleted ${cfg#"$root"}"
  [ -f "$logs/systest.log" ] || fail "remove deleted the logs"
  [ ! -e "$root$OPT/corvellewebapi" ] || fail "remove kept the program"
  echo "removed: stopped, config.json and logs kept"
}

check_purge() {
  in_ct apt-get purge -y -q corvellewebapi </dev/null || fail "apt-get purge"
  in_ct dpkg-query -W -f '${Status}' corvellewebapi 2>/dev/null | grep -q installed && fail "still known to dpkg"
  file_list >"$work/files.after"
  left="$(comm -13 "$work/files.before" "$work/files.after")"
  [ -z "$left" ] || fail "purge left: $left"
  echo "purged: no file left behind"
}

# The operator's view of an upgrade from the previous release, run in the
# container after this package was purged.
# The state a failed upgrade must leave: the old package installed, its
# directories back in /opt, nothing of the move left over.
previous_layout_intact() {
  [ "$(in_ct dpkg-query -W -f '${Status} ${Version}' corvellewebapi)" = "install ok installed $previous_version" ] ||
    fail "after the failed upgrade: $(in_ct dpkg-query -W -f '${Status} ${Version}' corvellewebapi)"
  for d in config logs; do
    [ -d "$root$OPT/$d" ] && [ ! -L "$root$OPT/$d" ] || fail "$OPT/$d is not the old directory: $(ls -la "$root$OPT")"
  done
  cmp "$work/prev.config" "$root$OPT/config/config.json" || fail "config.json changed"
  cmp "$work/prev.reader" "$root$OPT/reader/reader.conf" || fail "reader.conf changed"
  [ -f "$root$OPT/logs/systest-old.log" ] || fail "an old log file is gone"
  left="$(cd "$root" && find ./opt ./etc/opt ./var/log -xdev \( -name '*.old' -o -name '*.pre-*' -o -name .migration \
            -o -name '*.dpkg-migrate' -o -path ./etc/opt/corvellewebapi \) -print 2>/dev/null || true)"
  [ -z "$left" ] || fail "left behind: $left"
}
check_upgrade_previous() {
  [ -n "$previous_deb" ] || fail "no package of the previous release: $previous_why"
  previous_version="$(dpkg-deb -f "$previous_deb" Version)"
  if in_ct dpkg-query -W -f '${Status}' corvellewebapi 2>/dev/null | grep -q installed; then
    in_ct apt-get purge -y -q corvellewebapi </dev/null >/dev/null || fail "cannot purge this package first"
  fi
  file_list >"$work/files.before-previous"
  cp "$previous_deb" "$root/root/previous.deb"
  in_ct apt-get install -y -q ./root/previous.deb </dev/null >"$work/previous.log" 2>&1 ||
    fail "apt-get install (previous release): $(tail -n 15 "$work/previous.log")"
  wait_active 30 || fail "the previous release is not active"
  wait_http 30 || fail "the previous release does not answer"
  # The administrator edited reader.conf; readers.list is as shipped.
  [ -f "$root$OPT/reader/reader.conf" ] && [ -d "$root$OPT/logs" ] && [ -f "$root$OPT/config/config.json" ] ||
    fail "not the old layout: $(ls -la "$root$OPT" "$root$OPT/reader")"
  printf '# edited by the system test\ntimeout_ms = 4000\n' >>"$root$OPT/reader/reader.conf"
  echo "an old log line" >"$root$OPT/logs/systest-old.log"
  cp "$root$OPT/config/config.json" "$work/prev.config"; cp "$root$OPT/reader/reader.conf" "$work/prev.reader"
  new="./root/$(basename "$deb_in")"

  # 1. The move fails half-way: /var/log/corvellewebapi is a 64 KiB file
  # system and the old logs hold 1 MiB.
  in_ct mkdir -p /var/log/corvellewebapi || fail "mkdir /var/log/corvellewebapi"
  in_ct mount -t tmpfs -o size=64k tmpfs /var/log/corvellewebapi || fail "cannot mount a small /var/log/corvellewebapi"
  dd if=/dev/zero of="$root$OPT/logs/systest-big.log" bs=1M count=1 status=none
  old_pid="$(unit_prop MainPID)"
  rc=0; in_ct apt-get install -y -q "$new" </dev/null >"$work/upgrade-full.log" 2>&1 || rc=$?
  in_ct umount /var/log/corvellewebapi; in_ct rmdir /var/log/corvellewebapi
  [ "$rc" -ne 0 ] || fail "the upgrade succeeded although the logs could not be moved"
  grep -q 'No space left on device' "$work/upgrade-full.log" || fail "not the injected failure: $(tail -n 15 "$work/upgrade-full.log")"
  previous_layout_intact
  wait_active 30 "$old_pid" || fail "the old service was not started again: $(in_ct systemctl status "$UNIT" --no-pager | head -n 15)"
  wait_http 30 || fail "the old service does not answer after the failed upgrade"
  echo "failed move (no space): $previous_version installed, its files back in place, its service answering"
  rm -f "$root$OPT/logs/systest-big.log"

  # 2. The upgrade, unattended, with nothing in the way.
  old_pid="$(unit_prop MainPID)"
  in_ct apt-get install -y -q "$new" </dev/null >"$work/upgrade.log" 2>&1 ||
    fail "apt-get install (upgrade from $previous_version): $(tail -n 15 "$work/upgrade.log")"
  [ "$(in_ct dpkg-query -W -f '${Status} ${Version}' corvellewebapi)" = "install ok installed $VERSION" ] ||
    fail "not upgraded: $(in_ct dpkg-query -W -f '${Status} ${Version}' corvellewebapi)"
  etc="$root/etc/opt/corvellewebapi"
  cmp "$work/prev.reader" "$etc/reader.conf" || fail "the edited reader.conf was not kept"
  dpkg-deb --fsys-tarfile "$deb_in" | tar -xOf - ./etc/opt/corvellewebapi/readers.list >"$work/readers.list.new"
  dpkg-deb --fsys-tarfile "$deb_in" | tar -xOf - ./etc/opt/corvellewebapi/reader.conf >"$work/reader.conf.new"
  cmp "$work/readers.list.new" "$etc/readers.list" || fail "readers.list is not the new default"
  cmp "$work/reader.conf.new" "$etc/reader.conf.dpkg-dist" || fail "the new reader.conf is not beside it as reader.conf.dpkg-dist"
  cmp "$work/prev.config" "$etc/config.json" || fail "config.json changed"
  [ -f "$root/var/log/corvellewebapi/systest-old.log" ] || fail "the old logs were not moved"
  left="$(cd "$root" && find ./opt ./etc/opt ./var/log -xdev \( -name '*.old' -o -name '*.pre-*' -o -name .migration \
            -o -name '*.dpkg-migrate' \) -print 2>/dev/null || true)"
  [ -z "$left" ] || fail "left behind: $left"
  wait_active 30 "$old_pid" || fail "not running on the new package: $(in_ct systemctl status "$UNIT" --no-pager | head -n 15)"
  wait_http 30 || fail "no reply after the upgrade"
  echo "upgraded $previous_version -> $VERSION without a question: reader.conf kept (new default as .dpkg-dist), readers.list new, running"
  # Purged, the upgraded installation leaves nothing behind either.
  in_ct apt-get purge -y -q corvellewebapi </dev/null >/dev/null || fail "apt-get purge after the upgrade"
  left="$(comm -13 "$work/files.before-previous" <(file_list))"
  [ -z "$left" ] || fail "purge after the upgrade left: $left"
  echo "purged after the upgrade: nothing left"
}

check_purge_user() {
  in_ct getent passwd corvelle >/dev/null || fail "purge deleted the user corvelle"
  echo "the system user corvelle is kept"
}

# --- run -------------------------------------------------------------------

boot
check install
if [ "${result[install]}" = FAIL ]; then
  echo "the package did not install; the other checks need it"
else
  check simulator
  check plugin
  check notify
  check listen_all
  check listen_local
  check err_config
  check err_listen
  check failed_config
  check err_logging
  check sigkill
  if [ -z "${SYSTEST_CHECKS:-}" ] || grep -qw reboot <<<"$SYSTEST_CHECKS"; then
    reboot_container
    check reboot
  fi
  check security
  check upgrade
  check remove
  check purge
  check purge_user
  check upgrade_previous
fi

echo "== summary ($ARCH)"
for n in "${order[@]}"; do printf '  %-14s %s\n' "$n" "${result[$n]}"; done
exit "$failed"

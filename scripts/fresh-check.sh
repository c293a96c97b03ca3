#!/usr/bin/env bash
# fresh-check.sh: the README's two commands from a fresh clone on a freshly
# bootstrapped Debian 12 that has none of this machine's state (no udev run,
# so no /dev/char; no packages beyond a minimal base, git and sudo; no caches).
#
# A Debian 12 root is made with debootstrap (cached as a tarball in
# CORVELLE_ROOT_CACHE, default /var/cache/corvellewebapi-tests, keyed by its
# package list, like the system test's roots), unpacked into a scratch
# directory and booted with systemd-nspawn. The committed HEAD of this clone
# goes in as a git bundle and is cloned there; then, as root inside:
#
#   ./scripts/start.sh    until the service answers a card read on PORT, then stopped
#   ./scripts/test.sh     its exit status is this script's
#
# The container shares this machine's network (apt and npm need the
# mirrors; every test inside talks to loopback only) and runs with
# SKIP_SYSTEM=1 SKIP_ARM64=1 unless they are set otherwise: neither a booted
# container inside this one nor the binfmt_misc registration for qemu nests
# (binfmt_misc is one table for the whole kernel; /proc/sys is read-only in a
# container). SKIP_SANITIZERS, SKIP_FUZZ, FULL and JOBS are passed on.
# FRESH_CPUS=0-1 confines the container to those CPUs (the two-core figure).
# FRESH_KEEP=1 keeps the scratch directory (the clone and its logs) for a look.
#
# Needs root, debootstrap, systemd-nspawn and git. CI does not run it: it
# takes as long as a test run on a fresh machine, downloads included.
set -uo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"
SUITE=bookworm
ARCH="$(dpkg --print-architecture)"
PORT="${PORT:-18899}"

die() { echo "fresh-check: $*" >&2; exit 2; }
log() { echo "[$(date +%T)] $*"; }

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, systemd-nspawn)"
for c in debootstrap systemd-nspawn nsenter git flock; do
  command -v "$c" >/dev/null || die "$c is missing (apt-get install debootstrap systemd-container git)"
done
git diff --quiet HEAD -- || log "note: uncommitted changes are not part of the check (it clones HEAD)"

mirror="${CORVELLE_DEBIAN_MIRROR:-}"
if [ -z "$mirror" ]; then
  mirror="$(sed -n 's/^URIs:[[:space:]]*\(http[^[:space:]]*\/debian\)\/\?$/\1/p' \
              /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)"
  mirror="${mirror:-http://deb.debian.org/debian}"
fi
# What a fresh machine of the kind the README addresses has: a booting
# Debian, and git to clone with, sudo as the README allows.
pkgs="systemd,systemd-sysv,dbus,ca-certificates,git,sudo"
cache="${CORVELLE_ROOT_CACHE:-/var/cache/corvellewebapi-tests}"
key="$(printf '%s\n' fresh "$SUITE" "$ARCH" "$pkgs" | sha256sum | cut -c1-16)"
tarball="$cache/fresh-$SUITE-$ARCH-$key.tar.gz"
mkdir -p "$cache"

t0=$SECONDS
(
  flock -w 1800 9 || die "cannot lock $tarball.lock"
  if [ ! -f "$tarball" ]; then
    tmp="$(mktemp -d "$cache/.fresh.XXXXXX")"
    log "debootstrap $SUITE $ARCH from $mirror with $pkgs (cached as $tarball)"
    if ! timeout 1800 debootstrap --variant=minbase --arch="$ARCH" --include="$pkgs" \
           "$SUITE" "$tmp/root" "$mirror" >"$tmp/debootstrap.log" 2>&1; then
      tail -n 30 "$tmp/debootstrap.log"; rm -rf "$tmp"; die "debootstrap failed"
    fi
    rm -f "$tmp"/root/var/cache/apt/archives/*.deb
    : >"$tmp/root/etc/machine-id"
    # The sources of a fresh installation (debootstrap writes only the main suite).
    printf '%s\n' "deb $mirror $SUITE main" "deb $mirror $SUITE-updates main" \
      "deb http://security.debian.org/debian-security $SUITE-security main" >"$tmp/root/etc/apt/sources.list"
    tar -C "$tmp/root" --numeric-owner -cf - . | gzip -1 >"$tmp/root.tar.gz" || { rm -rf "$tmp"; die "tar"; }
    mv "$tmp/root.tar.gz" "$tarball"
    rm -rf "$tmp"
  fi
  touch "$tarball"
) 9>"$tarball.lock" || exit 2
log "root tarball ready ($((SECONDS - t0)) s): $tarball"

work="$(mktemp -d /var/tmp/corvelle-fresh.XXXXXX)"
root="$work/root"
nspawn_pid="" leader=""
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null
    for _ in $(seq 1 300); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null
    wait "$nspawn_pid" 2>/dev/null
  fi
  if [ -d "$root" ]; then
    findmnt -Rrno TARGET "$root" 2>/dev/null | sort -r | xargs -r -n1 umount -l 2>/dev/null
  fi
  if [ "${FRESH_KEEP:-0}" = "1" ]; then log "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

mkdir -p "$root"
tar -C "$root" --numeric-owner -xzf "$tarball" || die "cannot unpack $tarball"
git bundle create "$root/root/corvelle.bundle" HEAD >/dev/null 2>&1 || die "git bundle"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null
# The network's own authorities, where this machine reaches the mirrors
# through a proxy that inspects TLS (they belong to the network, not to the
# project): added to the container's store, and named to node as here.
network_cas=(/usr/local/share/ca-certificates/*.crt)
if [ -f "${network_cas[0]}" ]; then
  cp "${network_cas[@]}" "$root/usr/local/share/ca-certificates/"
fi

# The machines this project runs on come with Node 20 (NodeSource's nodejs
# package); Debian 12 carries Node 18, which the browser tests' playwright-core
# refuses. Like those machines, the container gets this machine's Node (the
# files of its nodejs package), unless FRESH_NODE=debian asks for Debian's.
if [ "${FRESH_NODE:-host}" = host ] && node_major="$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null)" &&
   [ "${node_major:-0}" -ge 20 ]; then
  # npm, as it is now (it may have been upgraded in place), comes whole.
  { dpkg -L nodejs 2>/dev/null | while IFS= read -r f; do
      case "$f" in /usr/lib/node_modules/npm/*) continue ;; esac
      if [ -L "$f" ] || [ -f "$f" ]; then printf '%s\n' "$f"; fi
    done
  } | tar -cf - --no-recursion -T - 2>/dev/null | tar -C "$root" -xf - &&
    tar -C / -cf - usr/lib/node_modules/npm | tar -C "$root" -xf - ||
    die "cannot copy this machine's Node into the container"
  log "Node $(node --version) from this machine copied into the container"
fi

cpus=()
[ -z "${FRESH_CPUS:-}" ] || cpus=(taskset -c "$FRESH_CPUS")
"${cpus[@]}" systemd-nspawn --boot --register=no --keep-unit --quiet -D "$root" -M "corvelle-fresh-$$" \
  --link-journal=no --timezone=off --resolv-conf=off --console=read-only \
  </dev/null >"$work/console.log" 2>&1 &
nspawn_pid=$!
t0=$SECONDS state=""
while [ $((SECONDS - t0)) -lt 300 ]; do
  kill -0 "$nspawn_pid" 2>/dev/null || { tail -n 30 "$work/console.log"; die "systemd-nspawn exited"; }
  if [ -z "$leader" ]; then
    for p in $(pgrep -P "$nspawn_pid"); do
      if awk '/^NSpid:/ {exit !($NF == 1)}' "/proc/$p/status" 2>/dev/null; then leader="$p"; fi
    done
  fi
  if [ -n "$leader" ]; then
    state="$(timeout 5 nsenter -t "$leader" -m -u -i -p -r -w -- systemctl is-system-running 2>/dev/null)"
    case "$state" in running|degraded) break ;; esac
  fi
  sleep 0.5
done
case "$state" in
  running|degraded) log "container booted ($((SECONDS - t0)) s, $state)" ;;
  *) tail -n 30 "$work/console.log"; die "the container did not boot (state ${state:-unknown})" ;;
esac

# The README's commands, as a new user runs them, in a login shell of root.
# start.sh stays in the foreground: it runs in the background here until the
# service answers (installing and building first: up to an hour), then it is
# stopped and test.sh runs.
inside=$(cat <<'EOF'
set -u
if ls /usr/local/share/ca-certificates/*.crt >/dev/null 2>&1; then
  update-ca-certificates >/dev/null 2>&1
  export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi
cd /root && git -c advice.detachedHead=false clone -q corvelle.bundle corvelle && cd corvelle || exit 2
echo "== fresh clone at $(git log -1 --format='%h %s')"
# systemd-nspawn links the nodes it makes under /dev/char; a machine where
# udev never ran (a CI runner's container) has no /dev/char at all.
rm -rf /dev/char
t0=$SECONDS
PORT="$PORT" ./scripts/start.sh >/root/start.log 2>&1 &
pid=$!
while ! curl -fsS --max-time 10 "http://127.0.0.1:$PORT/api/ReadMsg?NoPhoto=1" 2>/dev/null | grep -q '"code":"0"'; do
  if ! kill -0 "$pid" 2>/dev/null || [ $((SECONDS - t0)) -gt 3600 ]; then
    tail -n 40 /root/start.log; echo "== start.sh: FAILED"; exit 1
  fi
  sleep 2
done
echo "== start.sh: the service answers a card read ($((SECONDS - t0)) s)"
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null  # start.sh became the service (exec)
t0=$SECONDS
./scripts/test.sh; rc=$?
echo "== test.sh: exit $rc ($((SECONDS - t0)) s)"
exit "$rc"
EOF
)
log "running the README's commands in the container (output follows)"
env_in=(PORT="$PORT" SKIP_SYSTEM="${SKIP_SYSTEM:-1}" SKIP_ARM64="${SKIP_ARM64:-1}")
for v in SKIP_SANITIZERS SKIP_FUZZ FULL JOBS; do
  [ -z "${!v:-}" ] || env_in+=("$v=${!v}")
done
nsenter -t "$leader" -m -u -i -p -r -w -- \
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb "${env_in[@]}" \
  bash -lc "$inside"
rc=$?
log "fresh check: exit $rc"
exit "$rc"

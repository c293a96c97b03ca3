#!/usr/bin/env bash
# qemu-binfmt.sh CPU (e.g. aarch64): makes the kernel run that CPU's programs
# through qemu-user-static, so that they can be started like native ones (also
# by a native parent, and inside containers: the interpreter is opened at
# registration, flag F). Mounts binfmt_misc and registers the interpreter from
# qemu-user-static's /usr/lib/binfmt.d/qemu-CPU.conf when either is missing.
# Exit status 0 when it works, 1 (with the reason on standard error) when not.
set -uo pipefail
cpu="${1:?usage: qemu-binfmt.sh CPU}"
why() { echo "qemu-binfmt: $*" >&2; exit 1; }
mnt=/proc/sys/fs/binfmt_misc
conf="/usr/lib/binfmt.d/qemu-$cpu.conf"

if [ ! -e "$mnt/register" ]; then
  [ "$(id -u)" -eq 0 ] || why "binfmt_misc is not mounted at $mnt and mounting it needs root"
  mount -t binfmt_misc binfmt_misc "$mnt" 2>/dev/null ||
    why "cannot mount binfmt_misc at $mnt (no kernel support, or not allowed in this container)"
fi
if [ ! -e "$mnt/qemu-$cpu" ]; then
  [ -r "$conf" ] || why "$conf is missing (package qemu-user-static)"
  [ "$(id -u)" -eq 0 ] || why "registering qemu-$cpu needs root"
  line="$(grep -v '^#' "$conf" | grep -m1 ":qemu-$cpu:")"
  [ -n "$line" ] || why "no qemu-$cpu entry in $conf"
  printf '%s' "$line" >"$mnt/register" 2>/dev/null || why "the kernel refused to register qemu-$cpu"
fi
grep -qx enabled "$mnt/qemu-$cpu" 2>/dev/null || why "qemu-$cpu is registered but disabled ($mnt/qemu-$cpu)"
grep -q '^flags: .*F' "$mnt/qemu-$cpu" ||
  echo "qemu-binfmt: qemu-$cpu is registered without flag F: programs in containers will not run" >&2
exit 0

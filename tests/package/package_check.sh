#!/usr/bin/env bash
# package_check.sh CHECK BUILD_DIR WORK_DIR [ARCH]
#
#   build     CPack builds the .deb from BUILD_DIR's install into WORK_DIR
#   contents  dpkg-deb: file list and links, control fields, conffiles
#   scripts   dpkg installs, upgrades, removes and purges the package in a
#             temporary root (DPKG_ROOT, scripts run without chroot); the
#             commands that would touch this machine (systemctl, udevadm,
#             deb-systemd-invoke, user tools) are stand-ins that record
#             their calls, systemd-sysusers and systemd-tmpfiles run for
#             real but only with --root; also an install over the earlier
#             /opt layout
#   hostscripts  the postinst and prerm as on a running system (no
#             DPKG_ROOT), in a private mount namespace with a made-up
#             /sys/bus/usb, /run and /etc/opt, everything else stand-ins:
#             udev re-triggers only the listed readers, systemd starts
#   udev      the rule loads without a complaint (udevadm test, in a mount
#             namespace with only this rule), and its readers.list look-up
#             takes the lines the reader tool takes
#   lintian   lintian finds no error or warning (overrides are explained in
#             packaging/deb/lintian-overrides)
#   unit      systemd-analyze verify and security (exposure at most 2.0),
#             with the unpacked package mounted at /opt/corvellewebapi in a
#             private mount namespace
#   start     the unpacked service, mounted at its places (/opt, /etc/opt,
#             /var/log) in a private mount namespace and started with the
#             unit's command line and working directory as an unprivileged
#             user, reads a card through the simulated reader, and its log
#             file goes through logs/ to /var/log/corvellewebapi
#
# ARCH is the Debian architecture the build tree builds for (default: this
# machine's); a cross-built package is checked the same way, its programs
# started through qemu-user (scripts/qemu-binfmt.sh).
#
# The package is never installed on this machine.
set -euo pipefail
check="$1"
build="$(cd "$2" && pwd)"
work="$3"
arch="${4:-$(dpkg --print-architecture)}"
deb() { ls "$work"/deb/corvellewebapi_*_"$arch".deb; }
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

cleanup() {
  if [ -n "${svc_pid:-}" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
if [ "$check" = hostscripts-ns ]; then
  tmp="$4"  # the caller's, which it removes
else
  tmp="$(mktemp -d)"
  trap cleanup EXIT
fi

unpack() {
  mkdir -p "$tmp/root"
  dpkg-deb -x "$(deb)" "$tmp/root"
}

# The value of KEY= in the unit file of the unpacked package.
unit_value() {
  sed -n "s/^$1=//p" "$tmp/root/lib/systemd/system/corvellewebapi.service" | head -n 1
}

project_version() { sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt"; }

# Mode, owner and group of a file in a root, names looked up in that root.
owner_in() { # ROOT PATH -> "mode user:group"
  local uid gid
  uid="$(stat -c %u "$1$2")"; gid="$(stat -c %g "$1$2")"
  echo "$(stat -c %a "$1$2") $(awk -F: -v id="$uid" '$3 == id {print $1}' "$1/etc/passwd"):$(
    awk -F: -v id="$gid" '$3 == id {print $1}' "$1/etc/group")"
}

# Stand-ins in $tmp/bin that append their words to $tmp/calls.log. Those
# named in REAL_WITH_ROOT run the real program afterwards, and only when it
# is told the temporary root: a call without it is recorded and refused.
make_standins() {
  mkdir -p "$tmp/bin"
  : >"$tmp/calls.log"
  local cmd real
  for cmd in systemctl udevadm deb-systemd-invoke deb-systemd-helper systemd-sysusers systemd-tmpfiles \
             useradd userdel usermod groupadd groupdel adduser deluser addgroup delgroup; do
    real=""
    case " ${REAL_WITH_ROOT:-} " in *" $cmd "*) real="$(command -v "$cmd")" ;; esac
    {
      echo '#!/bin/sh'
      echo "echo \"$cmd \$*\" >>'$tmp/calls.log'"
      if [ -n "$real" ]; then
        if [ "$cmd" = deb-systemd-helper ]; then
          # Works in DPKG_ROOT by itself.
          echo '[ -n "${DPKG_ROOT:-}" ] || exit 0'
        else
          echo "case \" \$* \" in *\" --root=\$DPKG_ROOT \"*) [ -n \"\${DPKG_ROOT:-}\" ] || exit 99 ;; *) exit 99 ;; esac"
        fi
        echo "exec '$real' \"\$@\""
      elif [ "$cmd" = deb-systemd-helper ]; then
        # "was-enabled" is asked with --quiet: a new installation.
        echo '[ "$1" != "--quiet" ] || exit 0'
      fi
      echo 'exit 0'
    } >"$tmp/bin/$cmd"
    chmod +x "$tmp/bin/$cmd"
  done
}
called() { grep -qxF -- "$1" "$tmp/calls.log"; }

case "$check" in
build)
  rm -rf "$work" && mkdir -p "$work/deb"
  # dpkg-shlibdeps (run by CPack) looks for the libraries of the package's architecture.
  CC="$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-gcc" dpkg-architecture -a"$arch" -c cpack --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
  mv "$work"/cpack/corvellewebapi_*_"$arch".deb "$work/deb/"
  rm -rf "$work/cpack"
  pass "built $(basename "$(deb)")"
  ;;

contents)
  listing="$(dpkg-deb -c "$(deb)")"
  files="$(awk '{print $6}' <<<"$listing" | sed 's|^\./|/|')"
  for f in /opt/corvellewebapi/corvellewebapi /opt/corvellewebapi/reader/a.out \
           /opt/corvellewebapi/reader/makefile /opt/corvellewebapi/reader/main.c \
           /opt/corvellewebapi/reader/version.mk \
           /etc/opt/corvellewebapi/reader.conf /etc/opt/corvellewebapi/readers.list \
           /etc/udev/rules.d/99_corvelleReader.rules \
           /lib/systemd/system/corvellewebapi.service \
           /usr/lib/sysusers.d/corvellewebapi.conf /usr/lib/tmpfiles.d/corvellewebapi.conf \
           /usr/share/doc/corvellewebapi/copyright /usr/share/doc/corvellewebapi/changelog.gz \
           /usr/share/doc/corvellewebapi/README.md /usr/share/doc/corvellewebapi/reader/README.md \
           /usr/share/lintian/overrides/corvellewebapi; do
    grep -qxF "$f" <<<"$files" || fail "$f is not in the package"
  done
  # The service's relative paths lead to /etc and /var/log through links.
  for link in "config /etc/opt/corvellewebapi" "logs /var/log/corvellewebapi" \
              "reader/reader.conf /etc/opt/corvellewebapi/reader.conf" \
              "reader/readers.list /etc/opt/corvellewebapi/readers.list"; do
    set -- $link
    grep -q "^l.* \./opt/corvellewebapi/$1 -> $2\$" <<<"$listing" || fail "no link opt/corvellewebapi/$1 -> $2"
  done
  # Nothing below /opt or /var/log is written: config.json comes from the
  # postinst, the log directory from the unit.
  if grep -q -e '^/opt/corvellewebapi/config/' -e '^/var/log' -e 'config\.json$' <<<"$files"; then
    fail "the package ships a file the service writes: $(grep -e '^/opt/corvellewebapi/config/' -e '^/var/log' -e 'config\.json$' <<<"$files")"
  fi
  # The sample log configuration goes along, as documentation, whenever the
  # install has one.
  stage="$tmp/stage"
  cmake --install "$build" --prefix "$stage" >/dev/null
  if [ -f "$stage/config/logconfig.sample.xml" ]; then
    grep -qxF /usr/share/doc/corvellewebapi/examples/logconfig.sample.xml <<<"$files" ||
      fail "the install has config/logconfig.sample.xml, the package does not"
  fi
  awk '$2 != "root/root" {print; bad=1} END {exit bad}' <<<"$listing" || fail "files not owned by root"
  for exe in ./opt/corvellewebapi/corvellewebapi ./opt/corvellewebapi/reader/a.out \
             ./opt/corvellewebapi/corvellewebapi-audit ./opt/corvellewebapi/corvellewebapi-browser-policy; do
    grep -q "^-rwxr-xr-x .* $exe\$" <<<"$listing" || fail "$exe is not an executable 0755 file"
  done

  field() { dpkg-deb -f "$(deb)" "$1"; }
  version="$(project_version)"
  [ -n "$version" ] || fail "no CMAKE_PROJECT_VERSION in the build's cache"
  [ "$(field Package)" = corvellewebapi ] || fail "Package"
  [ "$(field Version)" = "$version" ] || fail "Version $(field Version), the project's is $version"
  [ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), expected $arch"
  depends="$(field Depends)"
  for d in libc6 libstdc++6 init-system-helpers "systemd | systemd-standalone-sysusers" \
           "systemd | systemd-standalone-tmpfiles" libfreetype6 fonts-wqy-microhei fonts-noto-cjk; do
    grep -qF "$d" <<<"$depends" || fail "Depends lacks $d: $depends"
  done
  [ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "Maintainer or Description missing"
  # The static libusb in reader/a.out: its source package at the version built.
  libusb_a="$(sed -n 's/^CORVELLE_READER_LIBUSB_A:FILEPATH=//p' "$build/CMakeCache.txt")"
  libusb_dev="$(dpkg-query --search "$libusb_a" | cut -d: -f1-2)"
  expect="$(dpkg-query --show --showformat='${source:Package} (= ${source:Version})' "$libusb_dev")"
  [ "$(field Built-Using)" = "$expect" ] || fail "Built-Using '$(field Built-Using)', expected '$expect'"
  # Every shared library the two executables need is declared: the package
  # of the library in the package architecture's directory (a cross build
  # machine also has the cross toolchain's copies).
  multiarch="$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)"
  unpack
  for exe in "$tmp/root/opt/corvellewebapi/corvellewebapi" "$tmp/root/opt/corvellewebapi/reader/a.out"; do
    for lib in $(objdump -p "$exe" | awk '/NEEDED/ {print $2}'); do
      pkg="$(dpkg -S "*/$multiarch/$lib" 2>/dev/null | head -n 1 | cut -d: -f1)"
      [ -z "$pkg" ] || grep -q "\b$pkg\b" <<<"$depends" || fail "$exe needs $lib from $pkg, not in Depends: $depends"
    done
  done
  # One version: the tool's -v and the changelog's newest entry (the
  # service's banner is checked by "start", which runs it).
  [ "$("$tmp/root/opt/corvellewebapi/reader/a.out" -v </dev/null)" = "corvelle-reader $version" ] ||
    fail "reader/a.out -v: $("$tmp/root/opt/corvellewebapi/reader/a.out" -v </dev/null)"
  zcat "$tmp/root/usr/share/doc/corvellewebapi/changelog.gz" | head -n 1 | grep -q "^corvellewebapi ($version) " ||
    fail "changelog: $(zcat "$tmp/root/usr/share/doc/corvellewebapi/changelog.gz" | head -n 1)"

  ctl="$tmp/control"
  dpkg-deb -e "$(deb)" "$ctl"
  # The files an operator edits (the readers' USB ids, the reader tool's
  # settings, the udev rule) are conffiles, all below /etc.
  [ "$(sort "$ctl/conffiles")" = "$(printf '%s\n' /etc/udev/rules.d/99_corvelleReader.rules \
      /etc/opt/corvellewebapi/reader.conf /etc/opt/corvellewebapi/readers.list | sort)" ] || fail "conffiles: $(cat "$ctl/conffiles")"
  for s in preinst postinst prerm postrm; do
    [ -x "$ctl/$s" ] || fail "$s missing or not executable"
    sh -n "$ctl/$s" || fail "$s: syntax"
    # USER is the caller's login name in the environment; shadowing it
    # misleads every command the script runs.
    if grep -nE '(^|[^A-Za-z0-9_])USER=|\$\{?USER([^A-Za-z0-9_]|$)' "$ctl/$s"; then fail "$s uses a variable named USER"; fi
  done
  pass "file list, links, control fields, one version, conffiles and scripts"
  ;;

scripts)
  [ "$(id -u)" -eq 0 ] || { echo "ok: skipped, dpkg --root needs root to give files their owners"; exit 0; }
  root="$tmp/sysroot"
  # An empty dpkg root with just root in its user tables; a package of
  # another architecture installs only where dpkg knows that one.
  make_root() {
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/etc"
    : >"$root/var/lib/dpkg/status"; : >"$root/var/lib/dpkg/available"
    echo 'root:x:0:0:root:/root:/bin/bash' >"$root/etc/passwd"; echo 'root:x:0:' >"$root/etc/group"
    [ "$arch" = "$(dpkg --print-architecture)" ] || dpkg --root="$root" --add-architecture "$arch"
  }
  make_root
  REAL_WITH_ROOT="systemd-sysusers systemd-tmpfiles deb-systemd-helper" make_standins
  # dpkg sets DPKG_ROOT for the scripts; --force-script-chrootless runs them
  # here instead of inside the root, with the stand-ins first in PATH. The
  # dependencies are not installed in the root.
  dpkgr() { PATH="$tmp/bin:$PATH" dpkg --root="$root" --force-script-chrootless --force-depends \
              --log=/dev/null "$@" >>"$tmp/dpkg.out" 2>&1 || { cat "$tmp/dpkg.out"; fail "dpkg $*"; }; }
  etc="$root/etc/opt/corvellewebapi"
  cfg="$etc/config.json"
  # With DPKG_ROOT nothing running is touched, and no user tool is called.
  untouched() {
    if grep -E '^(systemctl|udevadm|deb-systemd-invoke|useradd|userdel|usermod|groupadd|groupdel|adduser|deluser|addgroup|delgroup) ' "$tmp/calls.log"; then
      fail "$1 touched the running system or the user database directly"
    fi
  }

  # First installation: user and group in the root, a configuration with
  # port 8899 that the service user owns, the configuration directory for
  # its group, the unit enabled.
  dpkgr --install "$(deb)"
  grep -qx 'corvelle:x:[0-9]*:[0-9]*:corvellewebapi service:/nonexistent:/usr/sbin/nologin' "$root/etc/passwd" ||
    fail "no system user corvelle: $(cat "$root/etc/passwd")"
  uid="$(awk -F: '$1 == "corvelle" {print $3}' "$root/etc/passwd")"
  [ "$uid" -lt 1000 ] || fail "corvelle is not a system user: uid $uid"
  grep -q '^corvelle:' "$root/etc/group" || fail "no group corvelle"
  [ "$(cat "$cfg")" = '{"serverPort":"8899","listenAddress":"127.0.0.1"}' ] || fail "first configuration: $(cat "$cfg")"
  [ "$(owner_in "$root" /etc/opt/corvellewebapi/config.json)" = "640 corvelle:corvelle" ] ||
    fail "config.json: $(owner_in "$root" /etc/opt/corvellewebapi/config.json)"
  [ "$(owner_in "$root" /etc/opt/corvellewebapi)" = "1775 root:corvelle" ] ||
    fail "/etc/opt/corvellewebapi: $(owner_in "$root" /etc/opt/corvellewebapi)"
  [ "$(owner_in "$root" /etc/opt/corvellewebapi/reader.conf)" = "644 root:root" ] || fail "reader.conf is not root's"
  [ "$(readlink "$root/opt/corvellewebapi/config")" = /etc/opt/corvellewebapi ] || fail "no config link"
  [ -L "$root/etc/systemd/system/multi-user.target.wants/corvellewebapi.service" ] || fail "unit not enabled"
  called "systemd-sysusers --root=$root corvellewebapi.conf" || fail "sysusers: $(cat "$tmp/calls.log")"
  untouched install

  # Upgrade (the same package again): the operator's port, addresses and
  # reader settings stay, the user keeps its id.
  printf '{"serverPort":"9123","allowedOrigins":"https://hotel.example"}' >"$cfg"
  echo "baud = 9600" >>"$etc/reader.conf"
  : >"$tmp/calls.log"
  dpkgr --force-confold --install "$(deb)"
  [ "$(cat "$cfg")" = '{"serverPort":"9123","allowedOrigins":"https://hotel.example"}' ] ||
    fail "upgrade changed the configuration: $(cat "$cfg")"
  grep -qx 'baud = 9600' "$etc/reader.conf" || fail "upgrade lost the edited reader.conf"
  [ "$(awk -F: '$1 == "corvelle" {print $3}' "$root/etc/passwd")" = "$uid" ] || fail "upgrade changed the uid"
  untouched upgrade

  # Remove keeps the configuration, the conffiles and the logs.
  mkdir -p "$root/var/log/corvellewebapi"
  echo line >"$root/var/log/corvellewebapi/service.log"
  : >"$tmp/calls.log"
  dpkgr --remove corvellewebapi
  [ ! -e "$root/opt/corvellewebapi/corvellewebapi" ] || fail "remove left the service"
  [ -f "$cfg" ] && [ -f "$etc/reader.conf" ] || fail "remove deleted the configuration"
  [ -f "$root/var/log/corvellewebapi/service.log" ] || fail "remove deleted the logs"
  called "deb-systemd-helper mask corvellewebapi.service" || fail "remove did not mask the unit"
  untouched remove

  # Purge deletes what the package and the service wrote, keeps what an
  # administrator added, and keeps the user and group.
  printf 'bad' >"$etc/config.json.bad"
  echo '<logconfig/>' >"$etc/logconfig.xml"
  : >"$tmp/calls.log"
  dpkgr --purge corvellewebapi
  [ ! -e "$cfg" ] && [ ! -e "$etc/config.json.bad" ] || fail "purge left config.json or config.json.bad"
  [ ! -e "$etc/reader.conf" ] && [ ! -e "$etc/readers.list" ] || fail "purge left the conffiles"
  [ "$(ls -A "$etc")" = logconfig.xml ] || fail "purge: /etc/opt/corvellewebapi holds $(ls -A "$etc")"
  [ ! -e "$root/var/log/corvellewebapi" ] || fail "purge left the logs"
  [ ! -e "$root/opt/corvellewebapi" ] || fail "purge left $(find "$root/opt/corvellewebapi")"
  grep -q '^corvelle:' "$root/etc/passwd" && grep -q '^corvelle:' "$root/etc/group" || fail "purge deleted the user or group"
  called "deb-systemd-helper purge corvellewebapi.service" || fail "purge did not purge the unit's state"
  untouched purge

  # An installation of the earlier layout: config/ and logs/ real
  # directories below /opt, the reader settings there. Its files move to
  # /etc/opt and /var/log; the edited reader.conf stays the operator's.
  root="$tmp/oldroot"
  make_root
  old="$root/opt/corvellewebapi"
  mkdir -p "$old/config" "$old/logs/.archiving" "$old/reader"
  printf '{"serverPort":"7000"}' >"$old/config/config.json"
  echo '<logconfig/>' >"$old/config/logconfig.xml"
  echo sample >"$old/config/logconfig.sample.xml"
  echo old >"$old/logs/app.log"; echo part >"$old/logs/.archiving/x"
  echo "port = /dev/ttyUSB3" >"$old/reader/reader.conf"
  # First a move that fails half-way: config/ is copied, then logs/ cannot
  # be (a file stands where /var/log/corvellewebapi goes). The installation
  # stops, every copy is undone, the old directories stay as they were.
  mkdir -p "$root/var/log"; echo in-the-way >"$root/var/log/corvellewebapi"
  if PATH="$tmp/bin:$PATH" dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null \
       --install "$(deb)" >"$tmp/dpkg-fail.out" 2>&1; then
    fail "installed although the logs could not be moved"
  fi
  grep -q 'nothing was changed' "$tmp/dpkg-fail.out" || { cat "$tmp/dpkg-fail.out"; fail "not the preinst's failure"; }
  [ -d "$old/config" ] && [ ! -L "$old/config" ] && [ "$(cat "$old/config/config.json")" = '{"serverPort":"7000"}' ] &&
    [ -f "$old/config/logconfig.sample.xml" ] && [ -f "$old/logs/.archiving/x" ] &&
    [ "$(cat "$old/reader/reader.conf")" = "port = /dev/ttyUSB3" ] || fail "the old layout changed: $(find "$old")"
  [ ! -e "$root/etc/opt" ] || fail "the failed move left $(find "$root/etc/opt")"
  left="$(find "$old" -maxdepth 1 \( -name '.*.pre-*' -o -name .migration -o -name '*.old' \))"
  [ -z "$left" ] || fail "the failed move left $left"
  rm "$root/var/log/corvellewebapi"
  # Then the move itself, with no answer to any question (there must be none).
  : >"$tmp/calls.log"
  dpkgr --install "$(deb)" </dev/null
  etc="$root/etc/opt/corvellewebapi"
  [ "$(cat "$etc/config.json")" = '{"serverPort":"7000"}' ] || fail "old config.json: $(cat "$etc/config.json" 2>&1)"
  [ -f "$etc/logconfig.xml" ] && [ ! -e "$etc/logconfig.sample.xml" ] || fail "old config/: $(ls -A "$etc")"
  [ "$(cat "$root/var/log/corvellewebapi/app.log")" = old ] && [ -f "$root/var/log/corvellewebapi/.archiving/x" ] ||
    fail "old logs/ not moved"
  [ -L "$old/config" ] && [ -L "$old/logs" ] && [ -L "$old/reader/reader.conf" ] || fail "links not in place: $(ls -l "$old")"
  [ "$(readlink "$old/reader/reader.conf")" = /etc/opt/corvellewebapi/reader.conf ] &&
    [ "$(cat "$etc/reader.conf")" = "port = /dev/ttyUSB3" ] || fail "the old reader.conf was lost"
  [ -f "$etc/reader.conf.dpkg-dist" ] || fail "the new default reader.conf is not kept as reader.conf.dpkg-dist"
  left="$(find "$old" "$etc" -maxdepth 1 \( -name '.*.pre-*' -o -name .migration -o -name '*.dpkg-migrate' -o -name '*.old' \))"
  [ -z "$left" ] || fail "the move left $left"
  [ "$(owner_in "$root" /etc/opt/corvellewebapi/config.json)" = "640 corvelle:corvelle" ] ||
    fail "old config.json: $(owner_in "$root" /etc/opt/corvellewebapi/config.json)"
  untouched "install over the earlier layout"
  pass "install, upgrade, remove, purge and the earlier layout in a temporary root"
  ;;

hostscripts)
  [ "$(id -u)" -eq 0 ] || { echo "ok: skipped, needs root for a mount namespace"; exit 0; }
  ctl="$tmp/control"
  dpkg-deb -e "$(deb)" "$ctl"
  make_standins
  unshare --mount --propagation private bash "$0" hostscripts-ns "$2" "$3" "$tmp" || exit 1
  ;;

hostscripts-ns)
  # In a private mount namespace: /run, /etc/opt and /sys/bus are empty
  # file systems of this test.
  for d in /run /etc/opt /sys/bus; do mount -t tmpfs tmpfs "$d"; done
  mkdir -p /run/udev /run/systemd/system /etc/opt/corvellewebapi
  # Four USB devices; readers.list names two of them (one in capitals) and,
  # in a comment, a third.
  dev() { mkdir -p "/sys/bus/usb/devices/$1"; echo "$2" >"/sys/bus/usb/devices/$1/idVendor"; echo "$3" >"/sys/bus/usb/devices/$1/idProduct"; }
  dev 1-1 046d c52b; dev 1-2 1a86 7523; dev 1-3 10c4 ea60; dev 2-1 0403 6001
  mkdir -p /sys/bus/usb/devices/1-2:1.0   # an interface: no ids
  printf '%s\n' '# 0403:6001  not this one' '1a86:7523  reader behind a CH340' '10C4:EA60	reader, capitals' >/etc/opt/corvellewebapi/readers.list
  run() { PATH="$tmp/bin:$PATH" sh "$tmp/control/$1" "${@:2}"; }
  run postinst configure
  called "udevadm control --reload-rules" || fail "udev rules not reloaded: $(cat "$tmp/calls.log")"
  triggers="$(grep '^udevadm trigger' "$tmp/calls.log" | sort)"
  [ "$triggers" = "$(printf '%s\n' 'udevadm trigger --action=change --parent-match=/sys/bus/usb/devices/1-2' \
                                    'udevadm trigger --action=change --parent-match=/sys/bus/usb/devices/1-3')" ] ||
    fail "triggered: $triggers"
  called "systemd-sysusers corvellewebapi.conf" && called "systemd-tmpfiles --create corvellewebapi.conf" ||
    fail "sysusers or tmpfiles: $(cat "$tmp/calls.log")"
  [ "$(cat /etc/opt/corvellewebapi/config.json)" = '{"serverPort":"8899","listenAddress":"127.0.0.1"}' ] ||
    fail "first configuration: $(cat /etc/opt/corvellewebapi/config.json)"
  called "systemctl --system daemon-reload" && called "deb-systemd-invoke start corvellewebapi.service" ||
    fail "not started: $(cat "$tmp/calls.log")"
  : >"$tmp/calls.log"
  run postinst configure 1.0.0
  called "deb-systemd-invoke restart corvellewebapi.service" || fail "upgrade did not restart"
  grep -qx '1a86:7523  reader behind a CH340' /etc/opt/corvellewebapi/readers.list &&
    [ "$(grep -c . /etc/opt/corvellewebapi/readers.list)" -eq 3 ] || fail "an upgrade changed a list with entries"
  # An upgrade from the smart-card class rule (readers.list without an
  # entry): the CCID readers attached now are listed, once, and re-triggered;
  # other devices are not.
  dev 3-1 072f 90cc; mkdir -p /sys/bus/usb/devices/3-1:1.0; echo 0b >/sys/bus/usb/devices/3-1:1.0/bInterfaceClass
  echo 'ACR38 Reader' >/sys/bus/usb/devices/3-1/product
  dev 3-2 0bda 0165; echo 0b >/sys/bus/usb/devices/3-2/bDeviceClass
  dev 3-3 0bda 8153; mkdir -p /sys/bus/usb/devices/3-3:1.0; echo 02 >/sys/bus/usb/devices/3-3:1.0/bInterfaceClass
  printf '%s\n' '# vvvv:pppp  description' >/etc/opt/corvellewebapi/readers.list
  run postinst configure 2>/dev/null
  [ "$(grep -c . /etc/opt/corvellewebapi/readers.list)" -eq 1 ] || fail "a new installation listed readers"
  run postinst configure 1.1.0 2>/dev/null
  [ "$(grep -c . /etc/opt/corvellewebapi/readers.list)" -eq 1 ] ||
    fail "an upgrade from a release without the class-wide rule listed readers"
  : >"$tmp/calls.log"
  run postinst configure 1.0.0 2>/dev/null
  [ "$(grep -v '^#' /etc/opt/corvellewebapi/readers.list)" = "$(printf '%s\n' \
      '072f:90cc  ACR38 Reader (smart-card reader, listed at the upgrade)' \
      '0bda:0165  reader (smart-card reader, listed at the upgrade)')" ] ||
    fail "CCID readers at the upgrade: $(cat /etc/opt/corvellewebapi/readers.list)"
  called "udevadm trigger --action=change --parent-match=/sys/bus/usb/devices/3-1" ||
    fail "the listed CCID reader was not re-triggered: $(cat "$tmp/calls.log")"
  run postinst configure 1.0.0 2>/dev/null
  [ "$(grep -c . /etc/opt/corvellewebapi/readers.list)" -eq 3 ] || fail "listed twice: $(cat /etc/opt/corvellewebapi/readers.list)"
  : >"$tmp/calls.log"
  run prerm upgrade 1.0.0
  if grep -q '^deb-systemd-invoke' "$tmp/calls.log"; then fail "prerm upgrade stopped the service"; fi
  run prerm remove
  called "deb-systemd-invoke stop corvellewebapi.service" || fail "prerm remove did not stop the service"
  pass "postinst and prerm on a running system"
  ;;

udev)
  [ "$(id -u)" -eq 0 ] || { echo "ok: skipped, needs root for a mount namespace"; exit 0; }
  unpack
  rule="$tmp/root/etc/udev/rules.d/99_corvelleReader.rules"
  # udevadm test, with only this rule, a group corvelle and throw-away /run
  # and /dev: every line of the rule is read without a complaint. udevadm
  # writes its links into /dev/char, which exists only where udev has run, so
  # the namespace gets a /dev of its own (the machine's null device and tty0,
  # where there is one, bound into it; no mknod, which containers refuse) with
  # an empty /dev/char; the machine's /dev is never written.
  cp /etc/group "$tmp/group"; echo 'corvelle:x:64999:' >>"$tmp/group"
  mkdir "$tmp/devs"
  unshare --mount --propagation private sh -ec '
    for d in /etc/udev/rules.d /lib/udev/rules.d /run; do mount -t tmpfs tmpfs "$d"; done
    nodes="null"; [ -c /dev/tty0 ] && nodes="null tty0"
    mount -t tmpfs tmpfs "$4"
    for n in $nodes; do : >"$4/$n"; mount --bind "/dev/$n" "$4/$n"; done
    mount -t tmpfs -o mode=0755 tmpfs /dev
    mkdir /dev/char
    for n in $nodes; do : >"/dev/$n"; mount --bind "$4/$n" "/dev/$n"; done
    mount --bind "$2" /etc/group
    cp "$1" /etc/udev/rules.d/
    udevadm test --action=add /sys/class/tty/tty0 >"$3" 2>&1' sh "$rule" "$tmp/group" "$tmp/udev.out" "$tmp/devs" ||
    { cat "$tmp/udev.out"; fail "udevadm test"; }
  grep -q 'Reading rules file: /etc/udev/rules.d/99_corvelleReader.rules' "$tmp/udev.out" || fail "rule not read"
  if grep '99_corvelleReader.rules:[0-9]' "$tmp/udev.out"; then fail "udev complains about the rule"; fi
  # The class-wide line is there, as a comment.
  grep -qx '#ENV{ID_USB_INTERFACES}=="\*:0b????:\*", MODE="0660", GROUP="corvelle"' "$rule" || fail "no commented class-wide line"
  if grep -v '^#' "$rule" | grep -q 'ID_USB_INTERFACES'; then fail "the class-wide line is active"; fi
  # Serial ports of listed devices are kept from ModemManager.
  grep '^ENV.*PROGRAM=' "$rule" | grep -q 'ENV{ID_MM_DEVICE_IGNORE}="1"' || fail "no ID_MM_DEVICE_IGNORE"
  # Both look-ups (serial port, USB device) are the same command: run it as
  # udev does (words split at blanks, $$ a dollar, $env{...} the ids) on a
  # readers.list of lines the reader tool takes and lines it skips.
  programs="$(sed -n 's/.*PROGRAM="\([^"]*\)".*/\1/p' "$rule" | sort -u)"
  [ "$(grep -c . <<<"$programs")" -eq 1 ] || fail "look-ups differ: $programs"
  grep -qF ' /etc/opt/corvellewebapi/readers.list' <<<"$programs" || fail "the look-up does not read readers.list"
  list="$tmp/readers.list"
  printf '%s\n' '# 046d:c52b  a comment' '1a86:7523  listed' '  0403:6001	leading blanks, a tab' \
    '10C4:EA60  capitals' '04b4:00001 five digits' '1d6b:0002' $'abcd:1234\r' >"$list"
  lookup() {
    local cmd="${programs//\$env\{ID_VENDOR_ID\}/$1}"
    cmd="${cmd//\$env\{ID_MODEL_ID\}/$2}"
    cmd="${cmd//\$\$/\$}"
    cmd="${cmd// \/etc\/opt\/corvellewebapi\/readers.list/ $list}"
    set -f; set -- $cmd; set +f
    "$@"
  }
  for row in "1a86 7523 yes" "0403 6001 yes" "10c4 ea60 yes" "1d6b 0002 yes" \
             "046d c52b no" "04b4 0000 no" "abcd 1234 no" "1111 2222 no" "1a86 752 no"; do
    set -- $row
    if lookup "$1" "$2"; then got=yes; else got=no; fi
    [ "$got" = "$3" ] || fail "$1:$2 listed: $got, expected $3"
  done
  pass "udev rule: loads, matches the readers in readers.list only"
  ;;

lintian)
  # Errors and warnings fail; the information tags are printed for the log.
  lintian --info --display-info --fail-on error,warning "$(deb)" || fail "lintian"
  pass "lintian"
  ;;

unit)
  unpack
  unit="$tmp/root/lib/systemd/system/corvellewebapi.service"
  for kv in "Type=notify" "NotifyAccess=main" "WatchdogSec=30" "Restart=on-failure" "RestartPreventExitStatus=69 78" \
            "StartLimitIntervalSec=600" "StartLimitBurst=5" \
            "WorkingDirectory=/opt/corvellewebapi" "User=corvelle" "Group=corvelle" \
            "StandardInput=null" "StandardOutput=journal" "NoNewPrivileges=yes" "ProtectSystem=strict" \
            "ReadWritePaths=/etc/opt/corvellewebapi" "LogsDirectory=corvellewebapi" \
            "RuntimeDirectory=corvellewebapi" "RuntimeDirectoryMode=0750" "UMask=0027" "RemoveIPC=yes" \
            "CapabilityBoundingSet=" "SystemCallFilter=@system-service" "SystemCallFilter=~@privileged @resources" \
            "SystemCallErrorNumber=EPERM" "ProtectProc=invisible" "ProcSubset=pid" \
            "DeviceAllow=char-usb_device rw" "DeviceAllow=char-ttyUSB rw" "DeviceAllow=char-ttyACM rw" \
            "Wants=modprobe@usbserial.service modprobe@cdc_acm.service" \
            "After=network.target modprobe@usbserial.service modprobe@cdc_acm.service"; do
    grep -qxF "$kv" "$unit" || fail "unit lacks $kv"
  done
  # verify also checks that ExecStart's program exists: mount the unpacked
  # tree at its place in a namespace of our own, over an empty /opt.
  ns=(unshare --mount --propagation private)
  [ "$(id -u)" -eq 0 ] || ns=(unshare --user --map-root-user --mount --propagation private)
  "${ns[@]}" sh -ec '
    mount -t tmpfs tmpfs /opt
    mkdir /opt/corvellewebapi
    mount --bind "$1/opt/corvellewebapi" /opt/corvellewebapi
    systemd-analyze verify "$2"' sh "$tmp/root" "$unit" || fail "systemd-analyze verify"
  # The exposure systemd-analyze gives the unit, 0 to 10: at most 2.0.
  (cd "$tmp" && systemd-analyze security --offline=true --no-pager "$unit") >"$tmp/security.out" 2>&1 ||
    { cat "$tmp/security.out"; fail "systemd-analyze security"; }
  score="$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' "$tmp/security.out")"
  [ -n "$score" ] || { cat "$tmp/security.out"; fail "no exposure level"; }
  awk -v s="$score" 'BEGIN {exit !(s <= 2.0)}' || { cat "$tmp/security.out"; fail "exposure $score, above 2.0"; }
  pass "systemd-analyze verify; exposure $score"
  ;;

start)
  [ "$(id -u)" -eq 0 ] || { echo "ok: skipped, needs root for a mount namespace"; exit 0; }
  unpack
  workdir="$(unit_value WorkingDirectory)"
  exec_start="$(unit_value ExecStart)"
  [ "$workdir" = /opt/corvellewebapi ] && [ -n "$exec_start" ] || fail "unit without WorkingDirectory or ExecStart"
  # What the postinst and the unit do, for an unprivileged user of this
  # machine: the configuration directory for its group, a configuration
  # (port 0: the system chooses a free port, which the start line names), the
  # log directory its own, and a log configuration with a file below logs/.
  etc="$tmp/etc"; logs="$tmp/logs"
  cp -a "$tmp/root/etc/opt/corvellewebapi" "$etc"
  mkdir -p "$logs"
  printf '{"serverPort":"0"}' >"$etc/config.json"
  cat >"$etc/logconfig.xml" <<'EOF'
<logconfig minlevel="info">
  <outputs formatid="plain">
    <console/>
    <file path="logs/service.log"/>
  </outputs>
  <formats><format id="plain" format="%Ns [%Level] %Msg%n"/></formats>
</logconfig>
EOF
  chown root:nogroup "$etc"; chmod 1775 "$etc"
  chown nobody:nogroup "$etc/config.json" "$logs"
  chmod 755 "$tmp"
  out="$tmp/service.out"
  unshare --mount --propagation private sh -ec '
    mount -t tmpfs tmpfs /opt; mkdir /opt/corvellewebapi
    mount --bind "$1/opt/corvellewebapi" /opt/corvellewebapi
    mount -t tmpfs tmpfs /etc/opt; mkdir /etc/opt/corvellewebapi
    mount --bind "$2" /etc/opt/corvellewebapi
    mount -t tmpfs tmpfs /var/log; mkdir /var/log/corvellewebapi
    mount --bind "$3" /var/log/corvellewebapi
    cd "$4"
    exec setpriv --reuid=nobody --regid=nogroup --clear-groups env CORVELLE_READER_SIM=1 "$5"' \
    sh "$tmp/root" "$etc" "$logs" "$workdir" "$exec_start" </dev/null >"$out" 2>&1 &
  svc_pid=$!
  port=""
  for _ in $(seq 1 100); do
    port="$(sed -n 's/.*http server started on \[::\]:\([0-9]*\).*/\1/p' "$out" | head -n 1)"
    [ -n "$port" ] && break
    kill -0 "$svc_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$out"; fail "the service did not start"; }
  card="$(curl -sS --max-time 60 "http://127.0.0.1:$port/api/ReadMsg?NoPhoto=1")"
  grep -q '"code":"0"' <<<"$card" && grep -q '"name":"林样例"' <<<"$card" ||
    fail "card read: ${card:0:300}"
  sam="$(curl -sS --max-time 60 "http://127.0.0.1:$port/api/GetSAMID?callback=cb")"
  [[ "$sam" == 'cb({"code":"0",'* ]] || fail "SAM id: $sam"
  version="$(project_version)"
  grep -q "lib version=corvelle-reader $version, server_version=$version" "$out" ||
    fail "banner without the tool's version: $(cat "$out")"
  # The log configuration came through config/, its file went through logs/.
  for _ in $(seq 1 50); do grep -q 'server_version=' "$logs/service.log" 2>/dev/null && break; sleep 0.1; done
  grep -q "\[Info\] corvellewebapi读卡服务，lib version=corvelle-reader $version" "$logs/service.log" ||
    fail "no banner in /var/log/corvellewebapi/service.log: $(cat "$logs/service.log" 2>&1)"
  pass "the unpacked service, at its places, read a card on port $port and logged to /var/log/corvellewebapi"
  ;;

*)
  fail "unknown check $check"
  ;;
esac

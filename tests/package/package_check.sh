#!/usr/bin/env bash
# package_check.sh CHECK BUILD_DIR WORK_DIR [ARCH]
#
#   build     CPack builds the .deb from BUILD_DIR's install into WORK_DIR
#   contents  dpkg-deb: file list, control fields, conffiles
#   scripts   the maintainer scripts, run against a temporary root with the
#             commands that change the system (useradd, systemctl, ...)
#             replaced by stand-ins that record their calls
#   lintian   lintian finds no error or warning (overrides are explained in
#             packaging/deb/lintian-overrides)
#   unit      systemd-analyze verify, with the unpacked package mounted at
#             /opt/corvellewebapi in a private mount namespace
#   start     the unpacked service, started with the unit's command line and
#             working directory as an unprivileged user, reads a card
#             through the simulated reader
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

tmp="$(mktemp -d)"
cleanup() {
  if [ -n "${svc_pid:-}" ]; then kill "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

unpack() {
  mkdir -p "$tmp/root"
  dpkg-deb -x "$(deb)" "$tmp/root"
}

# The value of KEY= in the unit file of the unpacked package.
unit_value() {
  sed -n "s/^$1=//p" "$tmp/root/lib/systemd/system/corvellewebapi.service" | head -n 1
}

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
           /opt/corvellewebapi/reader/readers.list \
           /etc/udev/rules.d/99_corvelleReader.rules \
           /lib/systemd/system/corvellewebapi.service \
           /usr/share/doc/corvellewebapi/copyright /usr/share/doc/corvellewebapi/changelog.gz \
           /usr/share/lintian/overrides/corvellewebapi; do
    grep -qxF "$f" <<<"$files" || fail "$f is not in the package"
  done
  # The operator's configuration is written by the postinst, never shipped.
  if grep -q '^/opt/corvellewebapi/config/config.json$' <<<"$files"; then fail "config.json is shipped"; fi
  # The sample log configuration goes along whenever the install has one.
  stage="$tmp/stage"
  cmake --install "$build" --prefix "$stage" >/dev/null
  if [ -f "$stage/config/logconfig.sample.xml" ]; then
    grep -qxF /opt/corvellewebapi/config/logconfig.sample.xml <<<"$files" ||
      fail "the install has config/logconfig.sample.xml, the package does not"
  fi
  awk '$2 != "root/root" {print; bad=1} END {exit bad}' <<<"$listing" || fail "files not owned by root"
  for exe in ./opt/corvellewebapi/corvellewebapi ./opt/corvellewebapi/reader/a.out; do
    grep -q "^-rwxr-xr-x .* $exe\$" <<<"$listing" || fail "$exe is not an executable 0755 file"
  done

  field() { dpkg-deb -f "$(deb)" "$1"; }
  [ "$(field Package)" = corvellewebapi ] || fail "Package"
  [ "$(field Version)" = 1.0.0 ] || fail "Version"
  [ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), expected $arch"
  depends="$(field Depends)"
  for d in libc6 libstdc++6 passwd init-system-helpers; do
    grep -q "\b$d\b" <<<"$depends" || fail "Depends lacks $d: $depends"
  done
  [ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || fail "Maintainer or Description missing"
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

  ctl="$tmp/control"
  dpkg-deb -e "$(deb)" "$ctl"
  # The files an operator edits (the readers' USB ids, the reader tool's
  # settings) are conffiles: an upgrade keeps the operator's version.
  [ "$(sort "$ctl/conffiles")" = "$(printf '%s\n' /etc/udev/rules.d/99_corvelleReader.rules \
      /opt/corvellewebapi/reader/reader.conf /opt/corvellewebapi/reader/readers.list | sort)" ] || fail "conffiles: $(cat "$ctl/conffiles")"
  for s in postinst prerm postrm; do
    [ -x "$ctl/$s" ] || fail "$s missing or not executable"
    sh -n "$ctl/$s" || fail "$s: syntax"
  done
  pass "file list, control fields, conffiles and scripts"
  ;;

scripts)
  ctl="$tmp/control"
  dpkg-deb -e "$(deb)" "$ctl"
  root="$tmp/sysroot"
  mkdir -p "$root/opt/corvellewebapi/reader" "$tmp/bin"
  log="$tmp/calls.log"
  users="$tmp/users"
  : >"$log"; : >"$users"
  # Stand-ins: they log their words; getent knows the users and groups
  # that the stand-ins of useradd and groupadd created.
  for cmd in groupadd useradd userdel groupdel chown deb-systemd-helper deb-systemd-invoke systemctl udevadm getent; do
    cat >"$tmp/bin/$cmd" <<EOF
#!/bin/sh
echo "$cmd \$*" >>"$log"
case "$cmd" in
  getent) exec grep -qx "\$1 \$2" "$users" ;;
  groupadd) echo "group \$2" >>"$users" ;;
  useradd) for w in "\$@"; do last="\$w"; done; echo "passwd \$last" >>"$users" ;;
  deb-systemd-helper) [ "\$1" != "--quiet" ] || exit 0 ;;
esac
exit 0
EOF
    chmod +x "$tmp/bin/$cmd"
  done
  run() { PATH="$tmp/bin:$PATH" DPKG_ROOT="$root" sh "$ctl/$1" "${@:2}"; }
  cfg="$root/opt/corvellewebapi/config/config.json"

  # First installation: user and group, a configuration with port 8899,
  # config/ and logs/ for the service user, the unit enabled.
  run postinst configure
  grep -q "^groupadd --system corvelle$" "$log" || fail "no system group created: $(cat "$log")"
  grep -q '^useradd --system --gid corvelle --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin .* corvelle$' "$log" ||
    fail "no system user created: $(cat "$log")"
  [ "$(cat "$cfg")" = '{"serverPort":"8899"}' ] || fail "first configuration: $(cat "$cfg")"
  grep -q "^chown corvelle:corvelle $root/opt/corvellewebapi/config " "$log" || fail "config/ not given to the service user"
  [ -d "$root/opt/corvellewebapi/logs" ] || fail "no logs/"
  grep -q '^deb-systemd-helper enable corvellewebapi.service$' "$log" || fail "unit not enabled"

  # Upgrade: the operator's port stays, nobody is created again.
  printf '{"serverPort":"9123"}' >"$cfg"
  : >"$log"
  run postinst configure 1.0.0
  [ "$(cat "$cfg")" = '{"serverPort":"9123"}' ] || fail "upgrade changed the configuration"
  if grep -q -e '^useradd' -e '^groupadd' "$log"; then fail "upgrade created the user again"; fi

  # Remove keeps the configuration; purge deletes what the package created.
  run prerm remove
  run postrm remove
  [ -f "$cfg" ] || fail "remove deleted the configuration"
  grep -q '^deb-systemd-helper mask corvellewebapi.service$' "$log" || fail "remove did not mask the unit"
  : >"$log"
  run postrm purge
  [ ! -e "$cfg" ] && [ ! -e "$root/opt/corvellewebapi/logs" ] || fail "purge left the configuration or the logs"
  [ ! -e "$root/opt/corvellewebapi" ] || fail "purge left $(find "$root/opt/corvellewebapi")"
  grep -q '^userdel corvelle$' "$log" && grep -q '^groupdel corvelle$' "$log" || fail "purge kept the user or group"
  grep -q '^deb-systemd-helper purge corvellewebapi.service$' "$log" || fail "purge did not purge the unit's state"
  pass "postinst, prerm and postrm"
  ;;

lintian)
  # Errors and warnings fail; the information tags are printed for the log.
  lintian --info --display-info --fail-on error,warning "$(deb)" || fail "lintian"
  pass "lintian"
  ;;

unit)
  unpack
  unit="$tmp/root/lib/systemd/system/corvellewebapi.service"
  for kv in "WorkingDirectory=/opt/corvellewebapi" "User=corvelle" "Group=corvelle" "Restart=always" \
            "StandardInput=null" "StandardOutput=journal" "NoNewPrivileges=yes" "ProtectSystem=strict" \
            "RuntimeDirectory=corvellewebapi" \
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
  pass "systemd-analyze verify"
  ;;

start)
  unpack
  workdir="$(unit_value WorkingDirectory)"
  exec_start="$(unit_value ExecStart)"
  [ -n "$workdir" ] && [ -n "$exec_start" ] || fail "unit without WorkingDirectory or ExecStart"
  dir="$tmp/root$workdir"
  # What the postinst does, for an unprivileged user of this machine; port 0
  # lets the system choose a free port, which the start line names.
  mkdir -p "$dir/config"
  printf '{"serverPort":"0"}' >"$dir/config/config.json"
  as_user=()
  if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$tmp" "$tmp/root"
    chown -R nobody "$dir/config"
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  fi
  out="$tmp/service.out"
  (cd "$dir" && exec "${as_user[@]}" env CORVELLE_READER_SIM=1 "$tmp/root$exec_start" </dev/null >"$out" 2>&1) &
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
  grep -q 'corvelle-reader 1.0.0' "$out" || fail "banner without the tool's version: $(cat "$out")"
  pass "the unpacked service read a card on port $port"
  ;;

*)
  fail "unknown check $check"
  ;;
esac

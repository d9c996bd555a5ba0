#!/usr/bin/env bash
# The Debian package as an administrator gets it. Builds it from the tree
# (tools/build-deb.sh; VIREOD_DEB names a .deb built earlier in the same run
# instead), then:
#  - lintian reports no error;
#  - the files, their modes, the conffiles and the control fields are there;
#  - the sysusers entry creates the user vireod (in a scratch root);
#  - the unit passes `systemd-analyze verify` (when the command exists) and
#    the man pages pass `mandoc -T lint` and groff's warnings;
#  - the packaged binary answers a query of whois(1) on loopback and ends
#    with status 0 on SIGTERM.
#
#   package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail

src=$(cd "${1:?usage: package_test.sh SOURCE_DIR WORK_DIR}" && pwd)
work=${2:?usage: package_test.sh SOURCE_DIR WORK_DIR}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

pid=
cleanup() {
  # Only the server this script started, by its PID.
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- the package -------------------------------------------------------------
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
if [[ -n ${VIREOD_DEB:-} ]]; then
  deb=$VIREOD_DEB
else
  "$src/tools/build-deb.sh" "$work/dist" >"$work/build.log" 2>&1 ||
    { tail -n 60 "$work/build.log"; die "the package build failed (log: $work/build.log)"; }
  deb=$work/dist/vireod_${version}_${arch}.deb
fi
[[ -f $deb ]] || die "no package $deb"
[[ ${deb##*/} == "vireod_${version}_${arch}.deb" ]] || fail "package file name ${deb##*/}"
echo "package: $deb"

# --- lintian -----------------------------------------------------------------
lintian_rc=0
lintian_out=$(lintian --fail-on error "$deb" 2>&1) || lintian_rc=$?
[[ -n $lintian_out ]] && echo "$lintian_out"
if ((lintian_rc != 0)) || grep -q '^E:' <<<"$lintian_out"; then
  fail "lintian reports errors (status $lintian_rc)"
fi

# --- contents ----------------------------------------------------------------
root=$work/root ctrl=$work/control
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$ctrl"

for file in usr/sbin/vireod usr/share/man/man8/vireod.8.gz usr/share/man/man5/vireod.conf.5.gz \
  usr/share/vireod/schema.sql usr/share/doc/vireod/examples/vireod.conf \
  usr/share/doc/vireod/copyright lib/systemd/system/vireod.service etc/logrotate.d/vireod \
  usr/lib/sysusers.d/vireod.conf etc/vireod.conf; do
  [[ -f $root/$file ]] || fail "missing /$file"
done
[[ -x $root/usr/sbin/vireod ]] || fail "/usr/sbin/vireod is not executable"
[[ -d $root/var/log/vireod ]] || fail "missing /var/log/vireod"
for entry in "etc/vireod.conf 640" "var/log/vireod 750"; do
  read -r path mode <<<"$entry"
  [[ $(stat -c %a "$root/$path" 2>/dev/null) == "$mode" ]] || fail "/$path is not mode $mode"
done
cmp -s "$root/usr/share/vireod/schema.sql" "$src/db/schema.sql" || fail "schema.sql differs"
cmp -s "$root/etc/vireod.conf" "$src/examples/vireod.conf" || fail "/etc/vireod.conf differs"
cmp -s "$root/usr/share/doc/vireod/examples/vireod.conf" "$src/examples/vireod.conf" ||
  fail "the example configuration differs"

for conffile in /etc/vireod.conf /etc/logrotate.d/vireod; do
  grep -qx "$conffile" "$ctrl/conffiles" 2>/dev/null || fail "$conffile is not a conffile"
done
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == vireod ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Depends) == *libmariadb* ]] || fail "Depends lacks the client library: $(field Depends)"
[[ $(field Depends) == *systemd-sysusers* ]] || fail "Depends lacks systemd-sysusers"
[[ $(field Recommends) == *logrotate* ]] || fail "Recommends: $(field Recommends)"
[[ $(field Suggests) == *mariadb-server* ]] || fail "Suggests: $(field Suggests)"
grep -q "deb-systemd-helper enable 'vireod.service'" "$ctrl/postinst" ||
  fail "postinst does not enable vireod.service"

# The sysusers entry, applied to a scratch root: never the machine's own.
if command -v systemd-sysusers >/dev/null; then
  sysroot=$work/sysroot
  mkdir -p "$sysroot/etc"
  systemd-sysusers --root="$sysroot" "$root/usr/lib/sysusers.d/vireod.conf" >/dev/null 2>&1 ||
    fail "systemd-sysusers rejects the sysusers entry"
  grep -q '^vireod:' "$sysroot/etc/passwd" 2>/dev/null || fail "no user vireod from sysusers"
  grep -q '^vireod:' "$sysroot/etc/group" 2>/dev/null || fail "no group vireod from sysusers"
else
  echo "skipped: the sysusers entry (no systemd-sysusers)"
fi

# --- unit and man pages ------------------------------------------------------
unit=$root/lib/systemd/system/vireod.service
grep -qx 'ExecStart=/usr/sbin/vireod -c /etc/vireod.conf -r' "$unit" || fail "unit ExecStart"
if command -v systemd-analyze >/dev/null; then
  # verify wants ExecStart's binary to exist: a copy that runs the unpacked
  # one. MANPATH lets it find the Documentation= pages in the package.
  mkdir -p "$work/unit"
  sed "s|^ExecStart=/usr/sbin/vireod |ExecStart=$root/usr/sbin/vireod |" "$unit" \
    >"$work/unit/vireod.service"
  verify_rc=0
  verify_out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$work/unit/vireod.service" 2>&1) ||
    verify_rc=$?
  # Unknown keys are only warned about, so any output counts.
  if ((verify_rc != 0)) || [[ -n $verify_out ]]; then
    echo "$verify_out"
    fail "systemd-analyze verify"
  fi
else
  echo "skipped: systemd-analyze verify (no systemd-analyze)"
fi

for page in "$root"/usr/share/man/man8/vireod.8.gz "$root"/usr/share/man/man5/vireod.conf.5.gz; do
  lint=$(mandoc -T lint -W warning "$page" 2>&1) || true
  [[ -z $lint ]] || { echo "$lint"; fail "mandoc -T lint ${page##*/}"; }
  if command -v groff >/dev/null; then
    lint=$(zcat "$page" | groff -ww -z -mdoc 2>&1) || true
    [[ -z $lint ]] || { echo "$lint"; fail "groff warnings in ${page##*/}"; }
  fi
done

# --- the packaged binary -----------------------------------------------------
# shellcheck source=tests/support/ports.sh
source "$src/tests/support/ports.sh"
port=$(free_loopback_port) || die "no free port"
run=$work/run
mkdir -p "$run"
cat >"$run/vireod.conf" <<'EOF'
[Daemon]
Bind = 127.0.0.1

[package.test]
rName = Package Test
rCountry = DE
ns1 = ns1.package.test
EOF
cd "$run"
"$root/usr/sbin/vireod" -c "$run/vireod.conf" -p "$port" -r >"$run/stdout" 2>"$run/stderr" &
pid=$!
for _ in $(seq 100); do
  [[ -n $(ss -Hltn "sport = :$port" 2>/dev/null) ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n $(ss -Hltn "sport = :$port" 2>/dev/null) ]] ||
  { cat "$run/stderr" "$run/vireod.log" 2>/dev/null; die "the server does not listen on $port"; }

reply=$(timeout 10 whois -h 127.0.0.1 -p "$port" package.test) || fail "whois package.test failed"
for line in "Domain Name: package.test" "Registrant Name: Package Test" "Registrant Country: DE" \
  "Name Server: ns1.package.test"; do
  grep -qxF "$line" <<<"$reply" || fail "the reply lacks '$line'"
done
[[ $(grep -c '^Name Server: ' <<<"$reply") == 10 ]] || fail "the reply has not 10 name server lines"
reply=$(timeout 10 whois -h 127.0.0.1 -p "$port" nothing.test) || fail "whois nothing.test failed"
[[ $reply == "NOT FOUND" ]] || fail "unknown domain: '$reply'"

kill -TERM "$pid" 2>/dev/null || true
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  fail "the server did not stop within 10 s of SIGTERM"
else
  status=0
  wait "$pid" || status=$?
  pid=
  ((status == 0)) || fail "exit status $status after SIGTERM"
fi
[[ -s $run/vireod.log ]] || fail "no vireod.log in the working directory"

if ((failures > 0)); then
  echo "$failures check(s) failed; files in $work" >&2
  exit 1
fi
rm -rf "$work"
echo "package: all checks passed"

#!/usr/bin/env bash
# The Debian package as an administrator gets it. Builds it from the tree
# (tools/build-deb.sh; VIREOD_DEB names a .deb built earlier in the same run
# instead), unpacks it into a scratch root (never the machine's own), then:
#  - lintian reports no error;
#  - the files, their modes, the conffiles and the control fields are there;
#  - the sysusers entry creates the user vireod (in a scratch root);
#  - the unit passes `systemd-analyze verify` and `security --offline` (1.5
#    or better; when the command exists) and the man pages pass
#    `mandoc -T lint` and groff's warnings;
#  - `vireod -t` accepts the packaged /etc/vireod.conf without a word, and
#    the packaged binary, run with it, serves no record until one is added;
#  - logrotate's snippet, run against that vireod (with the access log the
#    packaged file suggests turned on), makes it write to the new files
#    through its PID file, and no entry or access-log line is lost or
#    doubled; a stale PID file is not signalled;
#  - the binary ends with status 0 on SIGTERM and removes its PID file.
#
#   package_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail

src=$(cd "${1:?usage: package_test.sh SOURCE_DIR WORK_DIR}" && pwd)
work=${2:?usage: package_test.sh SOURCE_DIR WORK_DIR}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

pid= queries= sleeper=
cleanup() {
  # Only the processes this script started, by their PIDs.
  local child
  for child in "$pid" "$queries" "$sleeper"; do
    if [[ -n $child ]] && kill -0 "$child" 2>/dev/null; then
      kill -KILL "$child" 2>/dev/null || true
      wait "$child" 2>/dev/null || true
    fi
  done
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
# The documentation (dh_compress may have compressed it).
for file in README.md docs/configuration.md docs/operations.md; do
  [[ -f $root/usr/share/doc/vireod/$file || -f $root/usr/share/doc/vireod/$file.gz ]] ||
    fail "missing /usr/share/doc/vireod/$file"
done
[[ -x $root/usr/sbin/vireod ]] || fail "/usr/sbin/vireod is not executable"
[[ -d $root/var/log/vireod ]] || fail "missing /var/log/vireod"
for entry in "etc/vireod.conf 640" "var/log/vireod 750"; do
  read -r path mode <<<"$entry"
  [[ $(stat -c %a "$root/$path" 2>/dev/null) == "$mode" ]] || fail "/$path is not mode $mode"
done
cmp -s "$root/usr/share/vireod/schema.sql" "$src/db/schema.sql" || fail "schema.sql differs"
cmp -s "$root/etc/vireod.conf" "$src/packaging/vireod.conf" || fail "/etc/vireod.conf differs"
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
for line in 'Type=notify' 'ExecStartPre=/usr/sbin/vireod -c /etc/vireod.conf -t' \
  'ExecStart=/usr/sbin/vireod -c /etc/vireod.conf -r' 'RestartSec=2' \
  'Environment=LANG=C.UTF-8' 'RuntimeDirectory=vireod'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
! grep -q '^LoadCredential' "$unit" || fail "the unit needs a credential the administrator may not have"
if command -v systemd-analyze >/dev/null; then
  # verify wants the commands' binary to exist: a copy that runs the
  # unpacked one. MANPATH lets it find the Documentation= pages in the package.
  mkdir -p "$work/unit"
  sed "s|=/usr/sbin/vireod |=$root/usr/sbin/vireod |" "$unit" >"$work/unit/vireod.service"
  verify_rc=0
  verify_out=$(MANPATH=$root/usr/share/man systemd-analyze verify "$work/unit/vireod.service" 2>&1) ||
    verify_rc=$?
  # Unknown keys are only warned about, so any output counts.
  if ((verify_rc != 0)) || [[ -n $verify_out ]]; then
    echo "$verify_out"
    fail "systemd-analyze verify"
  fi
  # 15 stands for an exposure of 1.5, "OK".
  systemd-analyze security --offline=true --threshold=15 "$work/unit/vireod.service" \
    >"$work/security.txt" 2>&1 ||
    { tail -n 3 "$work/security.txt"; fail "systemd-analyze security: exposure above 1.5"; }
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

# --- the packaged configuration ---------------------------------------------
binary=$root/usr/sbin/vireod
[[ $("$binary" --version) == "vireod ${version%-*}" ]] ||
  fail "vireod --version says '$("$binary" --version)', the package ${version%-*}"
check_rc=0
check_out=$("$binary" -t -c "$root/etc/vireod.conf" 2>&1) || check_rc=$?
((check_rc == 0)) || fail "vireod -t rejects the packaged configuration (status $check_rc)"
[[ -z $check_out ]] || { echo "$check_out"; fail "vireod -t has something to say about it"; }

# --- the packaged binary -----------------------------------------------------
# shellcheck source=tests/support/ports.sh
source "$src/tests/support/ports.sh"
port=$(free_loopback_port) || die "no free port"
run=$work/run
mkdir -p "$run"
# The packaged configuration as it is, but for the PID file (there is no
# /run/vireod here) and with the access log it suggests, here.
sed -e "s|^PidFile = /run/vireod/vireod.pid\$|PidFile = $run/vireod.pid|" \
  -e "s|^;AccessLog = /var/log/vireod/access.log\$|AccessLog = $run/access.log|" \
  "$root/etc/vireod.conf" >"$run/vireod.conf"
grep -qx "PidFile = $run/vireod.pid" "$run/vireod.conf" || die "no PidFile in /etc/vireod.conf"
grep -qx "AccessLog = $run/access.log" "$run/vireod.conf" ||
  die "/etc/vireod.conf suggests no AccessLog = /var/log/vireod/access.log"
cd "$run"
"$binary" -c "$run/vireod.conf" -p "$port" -r >"$run/stdout" 2>"$run/stderr" &
pid=$!
for _ in $(seq 100); do
  [[ -n $(ss -Hltn "sport = :$port" 2>/dev/null) && -s $run/vireod.pid ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n $(ss -Hltn "sport = :$port" 2>/dev/null) ]] ||
  { cat "$run/stderr" "$run/vireod.log" 2>/dev/null; die "the server does not listen on $port"; }
[[ $(cat "$run/vireod.pid" 2>/dev/null) == "$pid" ]] || fail "the PID file does not name $pid"

# The example's records are comments in the packaged file: nothing is served.
for domain in example.com example.org test-domain.de; do
  reply=$(timeout 10 whois -h 127.0.0.1 -p "$port" "$domain") || fail "whois $domain failed"
  [[ $reply == "NOT FOUND" ]] || fail "the packaged configuration serves $domain"
done
# A record added to the running service's file is served at once.
printf '\n[package.test]\nrName = Package Test\nrCountry = DE\nns1 = ns1.package.test\n' \
  >>"$run/vireod.conf"
reply=$(timeout 10 whois -h 127.0.0.1 -p "$port" package.test) || fail "whois package.test failed"
for line in "Domain Name: package.test" "Registrant Name: Package Test" "Registrant Country: DE" \
  "Name Server: ns1.package.test"; do
  grep -qxF "$line" <<<"$reply" || fail "the reply lacks '$line'"
done
[[ $(grep -c '^Name Server: ' <<<"$reply") == 10 ]] || fail "the reply has not 10 name server lines"
reply=$(timeout 10 whois -h 127.0.0.1 -p "$port" nothing.test) || fail "whois nothing.test failed"
[[ $reply == "NOT FOUND" ]] || fail "unknown domain: '$reply'"

# --- log rotation --------------------------------------------------------------
# The packaged snippet, pointed at this log and PID file. No systemd runs
# this vireod, so the snippet signals through the PID file.
rotate_conf=$work/logrotate.conf
sed -e "s|/var/log/vireod/vireod.log /var/log/vireod/access.log /vireod.log|$run/vireod.log $run/access.log $work/detached.log|" \
  -e "s|/run/vireod/vireod.pid|$run/vireod.pid|g" \
  -e "s|create 0640 vireod vireod|create 0640|" "$root/etc/logrotate.d/vireod" >"$rotate_conf"
grep -qF "$run/vireod.pid" "$rotate_conf" || die "the logrotate snippet names no PID file"
grep -qF "$work/detached.log" "$rotate_conf" || die "the logrotate snippet names no detached log"
grep -qF "$run/access.log" "$rotate_conf" || die "the logrotate snippet names no access log"
rotate() { logrotate -f -s "$work/logrotate.state" "$rotate_conf" >>"$work/logrotate.out" 2>&1; }
# Entries of a query in the log and the rotated log together; its lines
# in the access log and the rotated one.
count() { cat "$run"/vireod.log "$run"/vireod.log.1 2>/dev/null | grep -c "Requested domain $1\$" || true; }
count_access() { cat "$run"/access.log "$run"/access.log.1 2>/dev/null | grep -c "\"key\":\"$1\"" || true; }

# Queries before, during and after the rotation: each is logged once, in
# the old file or the new one.
(for i in $(seq 200); do
  timeout 10 whois -h 127.0.0.1 -p "$port" "q$i.test" >/dev/null || echo "query q$i.test failed"
done) >"$work/queries.out" 2>&1 &
queries=$!
for _ in $(seq 100); do
  (($(count 'q[0-9]*\.test') >= 50)) && break
  sleep 0.1
done
rotate || { cat "$work/logrotate.out"; fail "logrotate failed"; }
wait "$queries" || true
queries=
[[ ! -s $work/queries.out ]] || { cat "$work/queries.out"; fail "queries failed"; }
[[ -f $run/vireod.log.1 ]] || fail "logrotate did not rename the log"
timeout 10 whois -h 127.0.0.1 -p "$port" after.test >/dev/null || fail "whois after.test failed"
for _ in $(seq 100); do
  grep -q 'Requested domain after\.test$' "$run/vireod.log" 2>/dev/null && break
  sleep 0.1
done
grep -q 'Requested domain after\.test$' "$run/vireod.log" ||
  fail "after the rotation, entries do not go to the new vireod.log"
grep -q 'Requested domain q1\.test$' "$run/vireod.log.1" || fail "the first entries are not in vireod.log.1"
[[ -f $run/access.log.1 ]] || fail "logrotate did not rename the access log"
grep -q '"key":"after\.test"' "$run/access.log" ||
  fail "after the rotation, lines do not go to the new access.log"
lost=0 lost_access=0
for i in $(seq 200); do
  [[ $(count "q$i\\.test") == 1 ]] || lost=$((lost + 1))
  [[ $(count_access "q$i\\.test") == 1 ]] || lost_access=$((lost_access + 1))
done
((lost == 0)) || fail "$lost of 200 queries are not logged exactly once across the rotation"
((lost_access == 0)) ||
  fail "$lost_access of 200 queries have not exactly one access-log line across the rotation"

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
[[ ! -e $run/vireod.pid ]] || fail "the PID file is still there after the stop"

# A stale PID file, as a crash leaves it, naming a process that is no
# vireod: unlocked, so the snippet leaves it alone. That process would end
# by SIGHUP before the SIGTERM below (the lower signal is delivered first).
sleep 60 &
sleeper=$!
echo "$sleeper" >"$run/vireod.pid"
rotate || { cat "$work/logrotate.out"; fail "logrotate failed with a stale PID file"; }
kill -TERM "$sleeper"
status=0
wait "$sleeper" || status=$?
sleeper=
((status == 128 + 15)) || fail "a stale PID file was signalled (the process ended with $status)"

if ((failures > 0)); then
  echo "$failures check(s) failed; files in $work" >&2
  exit 1
fi
rm -rf "$work"
echo "package: all checks passed"

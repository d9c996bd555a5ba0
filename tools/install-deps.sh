#!/usr/bin/env bash
# Installs, from Debian's archive, what this machine lacks of one of two sets:
#   install-deps.sh run    what building and running the server need (make run)
#   install-deps.sh [all]  that and whatever the tests, the package and the
#                          benchmarks need, then the RDAP client libraries the
#                          tests run (tests/clients, from npm, at the versions
#                          its lock file pins) (make test)
# Does nothing when all is present.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
set_name=${1:-all}
if [[ $set_name != run && $set_name != all ]]; then
  echo "usage: install-deps.sh [run|all]" >&2
  exit 2
fi

# package -> a file or command that shows it is installed.
# What the server's build links and runs with, and the two clients the
# README's first steps try it with.
declare -A probe=(
  [g++]=/usr/bin/g++
  [cmake]=/usr/bin/cmake
  [ninja-build]=/usr/bin/ninja
  [make]=/usr/bin/make
  [pkg-config]=/usr/bin/pkg-config
  [default-libmysqlclient-dev]=/usr/include/mariadb/mysql.h
  [libidn2-dev]=/usr/include/idn2.h
  [nlohmann-json3-dev]=/usr/include/nlohmann/json.hpp
  [libmicrohttpd-dev]=/usr/include/microhttpd.h
  [libgnutls28-dev]=/usr/include/gnutls/gnutls.h
  [libsystemd-dev]=/usr/include/systemd/sd-daemon.h
  [whois]=/usr/bin/whois
  [curl]=/usr/bin/curl
)
if [[ $set_name == all ]]; then
  probe+=(
    [clang]=/usr/bin/clang++
    [libclang-rt-14-dev]=/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a
    [clang-format]=/usr/bin/clang-format
    [libgtest-dev]=/usr/include/gtest/gtest.h
    [mariadb-server]=/usr/sbin/mariadbd
    [mariadb-client]=/usr/bin/mariadb
    [procps]=/usr/bin/pgrep
    [iproute2]=/usr/bin/ss
    [python3]=/usr/bin/python3
    [python3-prometheus-client]=/usr/lib/python3/dist-packages/prometheus_client/__init__.py
    # the RDAP conformance test validates responses against its JSON Schemas
    [python3-jsonschema]=/usr/lib/python3/dist-packages/jsonschema/__init__.py
    [wrk]=/usr/bin/wrk
    [openssl]=/usr/bin/openssl
    # real peers the tests run against: a browser and a balancer; nginx is
    # the static-file reference of the benchmarks
    [chromium]=/usr/bin/chromium
    [haproxy]=/usr/sbin/haproxy
    [nginx-light]=/usr/sbin/nginx
    # make deb and the package test
    [build-essential]=/usr/share/build-essential/list
    [dpkg-dev]=/usr/bin/dpkg-buildpackage
    [debhelper]=/usr/bin/dh_installsysusers
    [lintian]=/usr/bin/lintian
    [mandoc]=/usr/bin/mandoc
    [systemd]=/usr/bin/systemd-analyze
    [logrotate]=/usr/sbin/logrotate
  )
fi

missing=()
for package in "${!probe[@]}"; do
  [[ -e ${probe[$package]} ]] || missing+=("$package")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "install-deps: installing ${missing[*]}"
  if [[ $(id -u) -eq 0 ]]; then
    as_root=()
  elif command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    echo "install-deps: missing ${missing[*]} and not root; install them and try again" >&2
    exit 1
  fi
  "${as_root[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

[[ $set_name == run ]] && exit 0

# The RDAP client libraries, into tests/clients/node_modules: again when the
# lock file changed since they were installed (npm keeps its copy there).
# They need Node.js 20.19 or later and npm, which Debian 12's archive does
# not have; without them the build still works and the test that runs the
# libraries fails, saying what is missing.
clients=$source_dir/tests/clients
if [[ ! -e $clients/node_modules/.package-lock.json ||
      $clients/package-lock.json -nt $clients/node_modules/.package-lock.json ]]; then
  if command -v node >/dev/null && command -v npm >/dev/null &&
     node -e 'const [a, b] = process.versions.node.split(".").map(Number);
              process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
    echo "install-deps: installing the RDAP client libraries into $clients/node_modules"
    (cd "$clients" && npm ci --no-audit --no-fund)
  else
    echo "install-deps: the RDAP client tests need Node.js 20.19 or later and npm; not installing $clients/node_modules" >&2
  fi
fi

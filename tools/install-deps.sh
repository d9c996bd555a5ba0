#!/usr/bin/env bash
# Installs, from Debian's archive, whatever the build, the tests and the
# benchmarks need and this machine lacks, then the RDAP client libraries the
# tests run (tests/clients, from npm, at the versions its lock file pins).
# Does nothing when all is present.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

# package -> a file or command that shows it is installed
declare -A probe=(
  [g++]=/usr/bin/g++
  [clang]=/usr/bin/clang++
  [libclang-rt-14-dev]=/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a
  [clang-format]=/usr/bin/clang-format
  [cmake]=/usr/bin/cmake
  [ninja-build]=/usr/bin/ninja
  [make]=/usr/bin/make
  [libgtest-dev]=/usr/include/gtest/gtest.h
  [default-libmysqlclient-dev]=/usr/include/mariadb/mysql.h
  [mariadb-server]=/usr/sbin/mariadbd
  [mariadb-client]=/usr/bin/mariadb
  [whois]=/usr/bin/whois
  [procps]=/usr/bin/pgrep
  [iproute2]=/usr/bin/ss
  [python3]=/usr/bin/python3
  [pkg-config]=/usr/bin/pkg-config
  [curl]=/usr/bin/curl
  [python3-prometheus-client]=/usr/lib/python3/dist-packages/prometheus_client/__init__.py
  # the RDAP conformance test validates responses against its JSON Schemas
  [python3-jsonschema]=/usr/lib/python3/dist-packages/jsonschema/__init__.py
  [wrk]=/usr/bin/wrk
  [libidn2-dev]=/usr/include/idn2.h
  [nlohmann-json3-dev]=/usr/include/nlohmann/json.hpp
  [libmicrohttpd-dev]=/usr/include/microhttpd.h
  [libgnutls28-dev]=/usr/include/gnutls/gnutls.h
  [openssl]=/usr/bin/openssl
  [libsystemd-dev]=/usr/include/systemd/sd-daemon.h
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

# Shared by bench/run.sh and bench/profile.sh (sourced, not run).
#
# The caller sets: here (bench/), root (the repository), prog (for messages),
# keep (1: leave the scratch directory), pin (1: servers on CPU 1, load
# generator on CPU 0), vireod_bin. Every process started here is recorded in
# pids and stopped by PID on exit, Ctrl-C included; a MariaDB started here is
# stopped through tests/support/mariadb.sh.

pids=()
db_dir=""
scratch=""

stop_pid() {
  local pid=$1
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n $db_dir ]]; then "$root/tests/support/mariadb.sh" stop-all "$db_dir" >/dev/null 2>&1 || true; fi
  if [[ -n $scratch && $keep == 0 && $status == 0 ]]; then rm -rf "$scratch"; fi
  [[ -n $scratch && -d $scratch ]] && echo "$prog: raw output kept in $scratch" >&2
  exit "$status"
}

# Traps, tool checks, bench tools, scratch directory and a private copy of
# vireod. Sets bin, scratch, vireod, pin_srv, pin_lg.
bench_setup() {  # SCRATCH_PREFIX NEEDS_DB
  trap cleanup EXIT
  trap 'echo "$prog: interrupted" >&2; exit 130' INT TERM
  [[ -x $vireod_bin ]] || { echo "$prog: $vireod_bin not found; run 'make build' first" >&2; exit 1; }
  local tool
  for tool in g++ gcc python3 ss taskset; do
    command -v "$tool" >/dev/null || { echo "$prog: $tool is missing" >&2; exit 1; }
  done

  bin=$here/bin
  mkdir -p "$bin"
  build_tool loadgen loadgen.cpp g++ -O2 -std=c++20 -Wall -Wextra
  build_tool ref_epoll ref_epoll.cpp g++ -O2 -std=c++20 -Wall -Wextra -pthread
  build_tool ref_threads ref_threads.cpp g++ -O2 -std=c++20 -Wall -Wextra -pthread
  if [[ $2 == 1 ]]; then
    build_tool ref_dbclient ref_dbclient.c gcc -O2 -Wall -Wextra -I/usr/include/mariadb -lmariadb
    build_tool dbwatch dbwatch.c gcc -O2 -Wall -Wextra -I/usr/include/mariadb -lmariadb
  fi

  scratch=$here/.scratch/$1-$(date +%Y%m%d-%H%M%S)-$$
  mkdir -p "$scratch"
  # Others may rebuild build/vireod meanwhile: measure a private copy.
  mkdir -p "$scratch/bin"
  cp "$vireod_bin" "$scratch/bin/vireod"
  vireod=$scratch/bin/vireod
  # 1,000 idle clients need more descriptors than the usual soft limit of
  # 1024; vireod does not raise its own.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 8192 2>/dev/null || true

  pin_srv=()
  pin_lg=()
  if [[ $pin == 1 ]]; then
    pin_srv=(taskset -c 1)
    pin_lg=(taskset -c 0)
  fi
}

build_tool() {  # OUT SOURCE COMPILER ARGS... (libraries may follow; the source goes first)
  local out=$bin/$1 src=$here/$2 cc=$3; shift 3
  if [[ ! -x $out || $src -nt $out || $here/lib.sh -nt $out ]]; then
    echo "building $(basename "$out")"
    "$cc" "$src" "$@" -o "$out.new" && mv "$out.new" "$out"
  fi
}

# shellcheck source=tests/support/ports.sh
source "$root/tests/support/ports.sh"
used_ports=" "
# Never the same port twice in one run: servers started in a row have not
# bound theirs yet when the next one is picked.
free_port() {
  local port
  for _ in $(seq 20); do
    port=$(free_loopback_port) || break
    [[ $used_ports == *" $port "* ]] && continue
    used_ports+="$port "
    echo "$port"
    return
  done
  echo "$prog: no free port" >&2
  return 1
}

wait_listen() {  # PORT PID NAME
  for _ in $(seq 150); do
    [[ -n $(ss -Hltn "sport = :$1" 2>/dev/null) ]] && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "$prog: $3 did not start listening on port $1" >&2
  return 1
}

declare -A PORT PID
# start_vireod NAME CONFIG [ENV=VALUE...]: in its own directory (its log
# goes to the working directory), on a free loopback port, -l 2.
start_vireod() {
  local name=$1 conf=$2; shift 2
  local dir=$scratch/$name port
  mkdir -p "$dir"
  cp "$conf" "$dir/vireod.conf"
  port=$(free_port)
  # exec all the way down, so $! is vireod's own PID; -r must come last.
  (cd "$dir" && exec env "$@" "${pin_srv[@]}" "$vireod" -p "$port" -c "$dir/vireod.conf" -l 2 -r) \
    >"$dir/stdout" 2>&1 </dev/null &
  local pid=$!
  pids+=("$pid")
  PORT[$name]=$port
  PID[$name]=$pid
  wait_listen "$port" "$pid" "vireod ($name)" || { tail -5 "$dir/vireod.log" >&2 2>/dev/null; exit 1; }
}

# start_ref NAME PROGRAM REPLY_FILE [MORE OPTIONS...]
start_ref() {
  local name=$1 program=$2 reply=$3 port extra=()
  # The same thread stack size as vireod's connection threads (256 KiB): with
  # the C library's 8 MiB default, more than ~5 threads overflow glibc's
  # 40 MiB stack cache and every connection pays an mmap and a munmap,
  # which vireod does not.
  [[ $program == ref_threads ]] && extra=(-s 256)
  extra+=("${@:4}")
  port=$(free_port)
  "${pin_srv[@]}" "$bin/$program" -p "$port" -r "$reply" -b 4096 "${extra[@]}" >"$scratch/$name.out" 2>&1 </dev/null &
  local pid=$!
  pids+=("$pid")
  PORT[$name]=$port
  PID[$name]=$pid
  wait_listen "$port" "$pid" "$name"
}

fetch_reply() {  # PORT QUERY > reply bytes
  local fd
  exec {fd}<>"/dev/tcp/127.0.0.1/$1"
  printf '%s\r\n' "$2" >&"$fd"
  cat <&"$fd"
  exec {fd}<&-
}

# Runs a bounded helper in the background, so that the traps can stop it by PID.
run_recorded() {  # OUTPUT_FILE COMMAND...
  local out=$1; shift
  "$@" >"$out" 2>>"$scratch/tools.err" &
  local p=$!
  pids+=("$p")
  wait "$p"
}

daemon_section() {  # USE_MYSQL PASSWORD [MORE_LINES]
  printf '[Daemon]\nBind = 127.0.0.1\nUseMySQL = %s\nMySQLDB = 127.0.0.1\nMySQLScheme = whois\n' "$1"
  # The load comes from one address: no per-address cap.
  printf 'MySQLUser = whois\nMySQLPwd = %s\nListenQueue = 4096\nMaxConnectionsPerIP = 0\n' "$2"
  printf '%s\n' "${3:-}"
}

# Data sets and configuration files in $scratch/data; with NEEDS_DB=1 also a
# private MariaDB loaded with the rows (sets db_dir, db_env).
prepare_data() {  # NEEDS_DB
  echo "generating data"
  data=$scratch/data
  python3 "$here/gen_data.py" "$data"
  { daemon_section 0 ""; cat "$data/small.domains"; } >"$data/small.conf"
  { daemon_section 0 ""; cat "$data/big.domains"; } >"$data/big.conf"
  db_env=()
  if [[ $1 == 1 ]]; then
    echo "starting MariaDB and loading $(grep -c '^(' "$data/db.sql") rows"
    db_dir=$scratch/mariadb
    "$root/tests/support/mariadb.sh" init "$db_dir" >/dev/null
    "$root/tests/support/mariadb.sh" sql "$db_dir" <"$data/db.sql" >/dev/null
    { daemon_section 1 "$(cat "$db_dir/password")"; cat "$data/small.domains"; } >"$data/db.conf"
    { daemon_section 1 "$(cat "$db_dir/password")" "MySQLConnections = 4"
      cat "$data/small.domains"; } >"$data/db4.conf"
    { daemon_section 1 "$(cat "$db_dir/password")" "MySQLConnections = 4
RecordCacheSeconds = 60"
      cat "$data/small.domains"; } >"$data/dbcache.conf"
    # With host 127.0.0.1 the client library connects over TCP to this port.
    db_env=("MYSQL_TCP_PORT=$(cat "$db_dir/port")")
  fi
}

# Busy CPU of the whole machine, in % of one CPU, over 0.5 s.
machine_busy() {
  local a b
  read -r -a a < <(head -1 /proc/stat)
  sleep 0.5
  read -r -a b < <(head -1 /proc/stat)
  local busy=$(( (b[1]+b[2]+b[3]+b[6]+b[7]+b[8]) - (a[1]+a[2]+a[3]+a[6]+a[7]+a[8]) ))
  echo $(( busy * 100 * 2 / $(getconf CLK_TCK) ))
}

wait_quiet() {  # MAX_PCT SECONDS: bounded; afterwards the step runs anyway
  local deadline=$((SECONDS + $2))
  while (( SECONDS < deadline )); do
    if (( $(machine_busy) <= $1 )); then return 0; fi
  done
  return 0
}

# An ECDSA P-256 certificate for 127.0.0.1, for vireod and nginx alike
# (sets tls_dir).
make_certificate() {
  tls_dir=$scratch/tls
  mkdir -p "$tls_dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=127.0.0.1 -keyout "$tls_dir/key.pem" -out "$tls_dir/cert.pem" >/dev/null 2>&1 ||
    { echo "$prog: openssl cannot make a certificate" >&2; exit 1; }
}

# nginx serving ROOT/www over HTTPS with $tls_dir's pair: one process, one
# worker; TLS 1.3 and 1.2 with vireod's suites and groups. On PORT session
# resumption is off (no tickets, no cache), so that a new connection is a
# full handshake; on RESUME_PORT, when given, tickets are on (nginx's
# default).
nginx_tls_conf() {  # ROOT PORT [RESUME_PORT]
  cat <<NGINX
daemon off;
master_process off;
worker_processes 1;
pid $1/nginx.pid;
error_log $1/logs/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  default_type application/rdap+json;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $1/tmp;
  ssl_certificate $tls_dir/cert.pem;
  ssl_certificate_key $tls_dir/key.pem;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384;
  ssl_ecdh_curve X25519:prime256v1:secp384r1;
  ssl_session_tickets off;
  ssl_session_cache off;
  add_header Access-Control-Allow-Origin "*";
  add_header Access-Control-Expose-Headers "Retry-After";
  server {
    listen 127.0.0.1:$2 ssl;
    root $1/www;
  }
NGINX
  [[ -n ${3:-} ]] && cat <<NGINX
  server {
    listen 127.0.0.1:$3 ssl;
    ssl_session_tickets on;
    root $1/www;
  }
NGINX
  echo "}"
}

# The first word of openssl s_client's summary of a second connection that
# offers the first one's session: "New" or "Reused" ("New" also when the
# server gave no session to offer).
resumes() {  # PORT
  local session=$scratch/session-$1.pem request='GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'
  rm -f "$session"
  # The request is answered and the connection closed by the server, so a
  # TLS 1.3 ticket, which follows the handshake, is in before the session
  # is saved.
  printf "$request" | timeout 10 openssl s_client -ign_eof -connect "127.0.0.1:$1" \
    -sess_out "$session" >/dev/null 2>&1 || true
  if [[ ! -s $session ]]; then echo New; return; fi
  printf "$request" | timeout 10 openssl s_client -ign_eof -connect "127.0.0.1:$1" \
    -sess_in "$session" 2>/dev/null | sed -n 's/^\(New\|Reused\),.*/\1/p' | head -1
}

# Stops the run unless the server at PORT resumes sessions (WANT Reused) or
# refuses to (WANT New): wrk resumes whenever the server lets it.
expect_resumption() {  # PORT NAME WANT
  local got
  got=$(resumes "$1")
  [[ $got == "$3" ]] ||
    { echo "$prog: $2 (port $1): a second connection was '$got', not '$3'" >&2; exit 1; }
}

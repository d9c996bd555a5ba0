# Sourced by tests/support/mariadb.sh and bench/lib.sh.
#
# free_loopback_port: prints a TCP port that nothing on this machine uses,
# picked outside the kernel's ephemeral range. A server may be restarted on
# its port, and while it is down any outgoing connection (the tests make
# thousands) could be given a port from that range as its local one.
free_loopback_port() {
  local port low=32768 high=60999 base=20000 span=10000
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  if ((low > 11024)); then
    base=10000 span=$((low - 10000))
  elif ((high < 64511)); then
    base=$((high + 1)) span=$((65535 - high))
  fi
  for _ in $(seq 200); do
    port=$((base + RANDOM % span))
    if [[ -z $(ss -Htan "sport = :$port" 2>/dev/null) ]]; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

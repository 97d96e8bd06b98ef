# shellcheck shell=bash
# A bed of hosts with addresses of their own (sourced, bash): each host is
# a network namespace with one interface, eth0, on a bridge that lives in
# a namespace of the bed's own, so that nothing is added to the machine's
# own network namespace. Addresses are on 10.199.0.0/16 and no route
# leads anywhere else. Every namespace is named sipcall-PID-NAME, after
# the test's PID, so that runs side by side never meet; netns_bed_end
# removes them all, and a bed whose test died unended (its PID gone) is
# removed by the next netns_bed_begin.
#
#   netns_bed_begin            the bridge; exit 77 where this machine cannot
#                              make network namespaces (not root, no ip)
#   netns_host NAME ADDRESS    a host NAME at ADDRESS (10.199.X.Y), its
#                              loopback up
#   netns_run NAME COMMAND...  COMMAND in NAME's namespace (ip netns exec,
#                              which execs: started with &, $! is COMMAND's)
#   netns_wrap NAME            that command line's prefix, for a wrapper
#   netns_address NAME         NAME's address
#   netns_bed_end              every host and the bridge, gone
#   netns_bed_parts            the SIP bed's parts (bed.sh: door, flat,
#                              registrar) each on the host of its name
#
# ip netns exec also puts /etc/netns/sipcall-PID-NAME/* over the files of
# /etc of the same names: netns_etc NAME FILE TEXT writes one (resolv.conf,
# hosts), and netns_bed_end removes the folder.

netns_prefix=sipcall-$$
declare -A netns_addresses=()

netns_bed_begin() {
  local why
  if ((EUID != 0)); then
    why="not root"
  elif ! command -v ip >/dev/null; then
    why="no ip (Debian: iproute2)"
  elif ! why=$(ip netns add "$netns_prefix-bridge" 2>&1); then
    :
  else
    why=
  fi
  if [[ -n $why ]]; then
    echo "skipped: this machine cannot make network namespaces ($why)"
    exit 77
  fi
  netns_bed_sweep
  ip -n "$netns_prefix-bridge" link add bridge type bridge
  ip -n "$netns_prefix-bridge" link set bridge up
}

# The beds of tests that died before their end: namespaces whose PID is gone.
netns_bed_sweep() {
  local ns pid
  for ns in $(ip netns list | awk '$1 ~ /^sipcall-[0-9]+-/ { print $1 }'); do
    pid=${ns#sipcall-}
    pid=${pid%%-*}
    kill -0 "$pid" 2>/dev/null && continue
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
}

netns_host() {
  local host=$1 address=$2 ns=$netns_prefix-$1
  [[ ${#host} -le 15 ]] || { echo "netns_bed: host name $host is longer than an interface's 15 characters" >&2; exit 2; }
  ip netns add "$ns"
  ip -n "$netns_prefix-bridge" link add "$host" type veth peer name eth0 netns "$ns"
  ip -n "$netns_prefix-bridge" link set "$host" master bridge up
  ip -n "$ns" link set lo up
  ip -n "$ns" address add "$address/16" dev eth0
  ip -n "$ns" link set eth0 up
  netns_addresses[$host]=$address
}

netns_wrap() { echo "ip netns exec $netns_prefix-$1"; }
netns_run() {
  local ns=$netns_prefix-$1
  shift
  ip netns exec "$ns" "$@"
}
netns_address() { echo "${netns_addresses[$1]:?no host $1 in the bed}"; }

netns_bed_parts() {
  bed_address() { netns_address "$1"; }
  bed_wrap() { [[ -z ${1:-} ]] || netns_wrap "$1"; }
}

netns_etc() {  # NAME FILE TEXT
  mkdir -p "/etc/netns/$netns_prefix-$1"
  printf '%s\n' "$3" >"/etc/netns/$netns_prefix-$1/$2"
}

netns_bed_end() {
  local host
  for host in "${!netns_addresses[@]}" bridge; do
    ip netns del "$netns_prefix-$host" 2>/dev/null || true
    rm -rf "/etc/netns/$netns_prefix-$host"
  done
  netns_addresses=()
}

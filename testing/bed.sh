# shellcheck shell=bash
# The beds of the shell scripts (sourced, bash): the demos, the end-to-end
# tests of real calls and their helpers. Stopping a process, waiting for
# lines in a log, a private dbus-daemon; and the SIP bed, for which
# sip_bed_begin sets up the rest. `wait_s` bounds every wait. The SIP bed's
# parts run on loopback, or each on a host of its own (netns_bed.sh).

bed_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=registrar_files.sh
source "$bed_root/testing/registrar_files.sh"

# -- processes, logs and the bus --------------------------------------------------

stop_process() {  # pid: SIGTERM, then SIGKILL if it is still there after 3 s
  local pid=$1 tries=60
  kill -TERM "$pid" 2>/dev/null || return 0
  while kill -0 "$pid" 2>/dev/null && ((tries-- > 0)); do sleep 0.05; done
  kill -KILL "$pid" 2>/dev/null || true
}

count() {  # FILE REGEX: matching lines, 0 while FILE does not exist yet
  local n
  n=$(grep -cE -- "$2" "$1" 2>/dev/null) || true
  echo "${n:-0}"
}

# await FILE REGEX N: until FILE holds N lines matching REGEX, at most $wait_s.
await() {
  local deadline=$((SECONDS + wait_s))
  while (($(count "$1" "$2") < $3)); do
    ((SECONDS < deadline)) || return 1
    sleep 0.02
  done
}

# start_bus WORK [SERVICE_DIR]: a dbus-daemon listening in WORK that lets
# anyone own, call and monitor anything, as run_bus runs it. Its socket is
# a file, not an abstract one: those are a network namespace's own.
start_bus() {
  local work=$1 servicedir=
  [[ -z ${2:-} ]] || servicedir="<servicedir>$2</servicedir>"
  cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  $servicedir
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  run_bus "$work" "$work/bus.conf"
}

# run_bus WORK CONFIG: a dbus-daemon with the configuration file CONFIG, its
# output in WORK/bus.log (a service it starts on demand writes there too);
# sets bus_pid and address. False if it does not come up within $wait_s.
run_bus() {
  local work=$1
  dbus-daemon --config-file="$2" --nofork --print-address=5 5>"$work/address" >"$work/bus.log" 2>&1 &
  bus_pid=$!
  local deadline=$((SECONDS + wait_s))
  until [[ -s $work/address ]]; do
    ((SECONDS < deadline)) && kill -0 "$bus_pid" 2>/dev/null || return 1
    sleep 0.02
  done
  address=$(head -n1 "$work/address")
}

# service_owned: the call service's name has an owner on the bus at $address.
# The name comes from the build's contract.sh, which the caller sources.
service_owned() {
  [[ $(gdbus call --address "$address" --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "${SIPCALL_BUS_NAME:?}" 2>/dev/null) == "(true,)" ]]
}

# -- where the parts run ----------------------------------------------------------
# bed_address PART: the address that PART (door, flat, registrar) takes
# SIP on; bed_wrap PART: the command line that PART is started under. On
# loopback: 127.0.0.1 and none; netns_bed_parts (netns_bed.sh) puts each
# part on the bed's host of its name.
bed_address() { echo 127.0.0.1; }
bed_wrap() { :; }

# -- the SIP bed -----------------------------------------------------------------
# A private bus, vevo-sip with a door account, the flat's phone and the host
# runner, each on loopback with free ports, all ended on any exit. Logs go
# to $work: bus.log, vevo.log, phone.log, runner.log.

# sip_bed_begin: finds the parts in $build (the build folder), or where
# SIPCALL_RUNNER, SIPCALL_PLUGIN, VEVO_SIP and SIP_PHONE say; makes $work
# and ends everything the bed starts once the script exits. Exit 2 when a
# part is missing. VEVO_SIP_WRAPPER, when set, is a command line that
# bed_vevo starts vevo-sip under (the sandbox check's `strace -D ...`); it
# must leave vevo-sip the process started, so that the cases that signal
# vevo_pid reach vevo-sip itself.
sip_bed_begin() {
  # shellcheck source=/dev/null
  source "$build/contract.sh"
  runner=${SIPCALL_RUNNER:-$build/bin/sipcall-runner}
  plugin=${SIPCALL_PLUGIN:-$build/lib/libsipcall.so}
  vevo_sip=${VEVO_SIP:-$build/bin/vevo-sip}
  phone=${SIP_PHONE:-$build/bin/sip-phone}
  wait_s=${wait_s:-15}
  local needed
  for needed in "$runner" "$plugin" "$vevo_sip" "$phone"; do
    if [[ ! -x $needed && ! -f $needed ]]; then
      echo "sip_bed: $needed is missing; build the project first" >&2
      exit 2
    fi
  done
  command -v baresip >/dev/null || { echo "sip_bed: baresip is not installed (Debian: baresip-core)" >&2; exit 2; }

  work=$(mktemp -d "${TMPDIR:-/tmp}/sipcall-sip.XXXXXX")
  bed_pids=()
  bed_ends=()
  trap bed_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

bed_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  exec 3>&- 4>&- 2>/dev/null || true
  local i
  for ((i = ${#bed_pids[@]} - 1; i >= 0; i--)); do stop_process "${bed_pids[i]}"; done
  wait 2>/dev/null || true
  # What the parts ran on (netns_bed_end), once nothing runs there.
  for i in "${bed_ends[@]}"; do "$i"; done
  rm -rf "$work"
  exit "$status"
}

bed_fail() {
  echo "FAILED: $*" >&2
  local log
  for log in runner vevo phone linphone watch bus registrar; do
    [[ -f $work/$log.log ]] && { echo "--- $log.log:" >&2; cat "$work/$log.log" >&2; }
  done
  exit 1
}

# -- the parts -----------------------------------------------------------------

bed_bus() {
  start_bus "$work" || bed_fail "the bus did not start"
  bed_pids+=("$bus_pid")
}

bed_free_port() {  # [PART]: a port free where PART runs
  local wrap
  read -ra wrap <<<"$(bed_wrap "${1:-}")"
  "${wrap[@]}" "$phone" --pick-port || bed_fail "no free loopback port"
}

# bed_vevo [EXTRA CONFIG LINES]: vevo-sip with the account door-account,
# the lines of vevo_sip_lines in its [sip] group and the options in the
# array vevo_options; sets door_port and door_uri.
# @PORT@ in the extra lines stands for door_port. Returns once it owns the
# service name. A port picked free may be taken before baresip binds it:
# then again on another.
vevo_options=()
vevo_sip_lines=
bed_vevo() {
  local attempt extra vevo_wrapper=()
  read -ra vevo_wrapper <<<"$(bed_wrap door) ${VEVO_SIP_WRAPPER:-}"
  for attempt in 1 2 3; do
    door_port=$(bed_free_port door)
    door_uri=${door_aor:-sip:door@$(bed_address door):$door_port}
    extra=${1:-}
    # Private to its owner: vevo-sip refuses a file holding a password that others may read.
    (umask 077 && printf '[sip]\nlisten=%s:%s\n%s[account door-account]\naor=%s\n%s' "$(bed_address door)" "$door_port" \
      "$vevo_sip_lines" "$door_uri" "${extra//@PORT@/$door_port}" >"$work/vevo.conf")
    "${vevo_wrapper[@]}" "$vevo_sip" --config "$work/vevo.conf" --address "$address" "${vevo_options[@]}" \
      >"$work/vevo.log" 2>&1 &
    vevo_pid=$!
    bed_pids+=("$vevo_pid")
    local deadline=$((SECONDS + wait_s))
    while kill -0 "$vevo_pid" 2>/dev/null; do
      service_owned && return 0
      ((SECONDS < deadline)) || bed_fail "vevo-sip did not come up"
      sleep 0.05
    done
  done
  bed_fail "vevo-sip exited before it came up, three times"
}

# The pid of vevo-sip's current baresip, from its transcript.
bed_door_baresip() { grep -oE 'baresip started \(pid [0-9]+\)' "$work/vevo.log" | tail -n1 | tr -dc 0-9; }
# The pid of the current TLS relay of vevo-sip's baresip, from its transcript.
bed_door_relay() { grep -oE 'TLS relay to .* started \(pid [0-9]+\)' "$work/vevo.log" | tail -n1 | grep -oE '[0-9]+\)$' | tr -dc 0-9; }
# The private folder of vevo-sip's current baresip, from its command line.
bed_door_folder() { tr '\0' '\n' <"/proc/$(bed_door_baresip)/cmdline" | sed -n '/^-f$/{n;p}'; }

# bed_phone: the flat's phone, steered through fd 4, with the options in
# the array phone_options; sets flat_uri. Tried again on another port if
# its baresip cannot bind the one picked. With registrar_port set
# (bed_registrar), it registers there as flat.
phone_options=()
bed_phone() {
  local port attempt phone_pid wrap
  local registered=()
  read -ra wrap <<<"$(bed_wrap flat)"
  if [[ -n ${registrar_port:-} ]]; then
    registered=(--aor "$(registrar_aor flat)" --registrar "$registrar_uri" --password-file "$work/flat.password")
  fi
  mkfifo "$work/phone.in"
  for attempt in 1 2 3; do
    port=$(bed_free_port flat)
    "${wrap[@]}" "$phone" --listen "$(bed_address flat):$port" "${registered[@]}" "${phone_options[@]}" \
      <"$work/phone.in" >"$work/phone.log" 2>&1 &
    phone_pid=$!
    bed_pids+=("$phone_pid")
    exec 4>"$work/phone.in"
    flat_uri="sip:flat@$(bed_address flat):$port"
    [[ -z ${registrar_port:-} ]] || flat_uri=$(registrar_aor flat)
    local deadline=$((SECONDS + wait_s))
    while kill -0 "$phone_pid" 2>/dev/null; do
      (($(count "$work/phone.log" '^phone: ready') > 0)) && return 0
      ((SECONDS < deadline)) || bed_fail "the phone did not come up"
      sleep 0.02
    done
    exec 4>&-
  done
  bed_fail "the phone exited before it came up, three times"
}

phone_do() { echo "$*" >&4; }

# bed_linphone: Debian's linphonec as the flat, registered with the
# registrar (bed_registrar) as flat, headless (sound from and to files),
# steered through fd 4 like the phone, its lines in linphone.log; sets
# flat_uri. Its contact is a GRUU, which the registrar resolves.
bed_linphone() {
  command -v linphonec >/dev/null || { echo "sip_bed: linphonec is not installed (Debian: linphone-cli)" >&2; exit 2; }
  local port
  port=$(bed_free_port)
  mkdir -p "$work/linphone/.local/share/linphone"
  (umask 077 && cat >"$work/linphone/linphonerc" <<CONF
[sip]
sip_port=$port
sip_tcp_port=-1
sip_tls_port=-1
default_proxy=0
[proxy_0]
reg_proxy=$registrar_uri
reg_identity=$(registrar_aor flat)
reg_expires=60
reg_sendregister=1
[auth_info_0]
username=flat
passwd=$(cat "$work/flat.password")
realm=$(bed_address registrar)
CONF
  )
  mkfifo "$work/linphone.in"
  local wrap
  read -ra wrap <<<"$(bed_wrap flat)"
  HOME=$work/linphone "${wrap[@]}" linphonec -c "$work/linphone/linphonerc" <"$work/linphone.in" >"$work/linphone.log" 2>&1 &
  bed_pids+=($!)
  exec 4>"$work/linphone.in"
  phone_do soundcard use files
  flat_uri=$(registrar_aor flat)
  await "$work/registrar.log" 'registrar: flat registered' 1 || bed_fail "linphonec did not register"
}

# bed_registrar [tls*|forbidden|zero-expires]: Debian's kamailio as the registrar at bed_address registrar (UDP), from a
# config made here: digest authentication for door and flat, whose plain
# passwords are in a db_text table (and in WORK/USER.password, private),
# locations in memory only, record-route, and calls between registered
# users. Sets registrar_port and registrar_uri; each request it takes is a
# line "registrar: METHOD R-URI from FROM at SECONDS" in registrar.log. With tls, it
# takes SIP over TLS too, with a certificate for its address and localhost from a CA made
# here with openssl, on its address too: sets registrar_tls_port, registrar_tls_uri and registrar_ca (the CA's file).
# With tls-self-signed its certificate is its own instead, for the same names;
# with tls-other-name it is from the CA, for elsewhere.example alone.
# With forbidden, it answers a wrong password with 403 instead of a new challenge;
# with zero-expires, a right one with 200 OK that grants expires=0.
# With registrar_fleet=N set, it knows door0..doorN and flat0..flatN too,
# with door's and flat's passwords; registrar_port, when set, is the port
# it takes instead of a free one; the array registrar_options holds more
# of kamailio's options (e.g. -b, its largest receive buffer).
bed_registrar() {
  command -v kamailio >/dev/null || { echo "sip_bed: kamailio is not installed (Debian: kamailio)" >&2; exit 2; }
  registrar_port=${registrar_port:-$(bed_free_port registrar)}
  registrar_uri="sip:$(bed_address registrar):$registrar_port"
  mkdir -m 0700 "$work/registrar" "$work/registrar/db" "$work/registrar/run"
  (umask 077 && printf 'Sesame-4711\n' >"$work/door.password" && printf 'Flat-0815\n' >"$work/flat.password")
  {
    echo 'id(int,auto) username(str) domain(str) password(str)'
    echo "1:door:$(bed_address registrar):$(cat "$work/door.password")"
    echo "2:flat:$(bed_address registrar):$(cat "$work/flat.password")"
    local i
    for ((i = 0; i <= ${registrar_fleet:--1}; i++)); do
      echo "$((2 * i + 3)):door$i:$(bed_address registrar):$(cat "$work/door.password")"
      echo "$((2 * i + 4)):flat$i:$(bed_address registrar):$(cat "$work/flat.password")"
    done
  } >"$work/registrar/db/subscriber"
  printf 'table_name(str) table_version(int)\nsubscriber:7\nlocation:9\n' >"$work/registrar/db/version"
  registrar_defines=()
  if [[ ${1:-} == tls* ]]; then
    local kind=${1#tls}
    registrar_tls "$work/registrar/tls" "$(bed_address registrar)" "${kind#-}" ||
      bed_fail "openssl could not make the registrar's certificate"
    registrar_tls_port=$(bed_free_port registrar)
    registrar_tls_uri="sip:$(bed_address registrar):$registrar_tls_port;transport=tls"
    registrar_ca=$work/registrar/tls/ca.pem
    registrar_defines=(-A WITH_TLS)
  fi
  [[ ${1:-} != forbidden ]] || registrar_defines=(-A WITH_FORBIDDEN)
  [[ ${1:-} != zero-expires ]] || registrar_defines=(-A WITH_ZERO_EXPIRES)
  registrar_config "$(bed_address registrar)" "$registrar_port" "$work/registrar/db" "${registrar_tls_port:-0}" \
    "$work/registrar/tls/tls.cfg" "$(dirname "$(dpkg -L kamailio | grep -m1 '/modules/tm\.so$')")" \
    >"$work/registrar/kamailio.cfg"
  bed_registrar_run
}

# bed_registrar_run: (re)starts the registrar from its config, with no
# locations. kamailio forks its workers: it runs in a process group of its
# own, whose id is registrar_pid, and the bed ends the whole group.
registrar_options=()
bed_registrar_run() {
  local wrap
  read -ra wrap <<<"$(bed_wrap registrar)"
  "${wrap[@]}" setsid kamailio -f "$work/registrar/kamailio.cfg" "${registrar_defines[@]}" "${registrar_options[@]}" -DD -E \
    -Y "$work/registrar/run" -w "$work/registrar" >>"$work/registrar.log" 2>&1 &
  registrar_pid=$!
  bed_pids+=("-$registrar_pid")
  local deadline=$((SECONDS + wait_s))
  # Bound once its namespace's /proc/net/udp lists ADDRESS:PORT (hex, the
  # address's bytes in reverse).
  local bound
  bound=$(IFS=. && printf '%02X' $(bed_address registrar) | sed -E 's/(..)(..)(..)(..)/\4\3\2\1/')
  until "${wrap[@]}" grep -q " $bound:$(printf '%04X' "$registrar_port") " /proc/net/udp; do
    ((SECONDS < deadline)) && kill -0 "$registrar_pid" 2>/dev/null || bed_fail "the registrar did not come up"
    sleep 0.05
  done
}

# bed_registrar_stop: ends the registrar's whole process group, as the
# bed's end does; false if any process of the group is left.
bed_registrar_stop() {
  stop_process "-$registrar_pid"
  ! group_alive "$registrar_pid"
}

# group_alive PGID: a process of the group, not yet a zombie, is left.
group_alive() {
  # A stat line's command name may hold spaces: its fields are read after its ")".
  # cat reads on past a process that ended since the glob was expanded.
  cat /proc/[0-9]*/stat 2>/dev/null |
    awk -v group="$1" '{ sub(/^.*\) /, ""); if ($3 == group && $1 != "Z") found = 1 } END { exit !found }'
}

# registrar_aor USER: the user's address of record at the registrar.
registrar_aor() { echo "sip:$1@$(bed_address registrar):$registrar_port"; }

# bed_runner [RUNNER OPTIONS]: the host with the door-bell action calling
# the flat, pressed through fd 3; the presses begin once the plugin has
# seen the service.
bed_runner() {
  mkfifo "$work/presses"
  "$runner" --no-timestamps --wait-service --bus "$address" --plugin "$plugin" --config "$bed_root/demo/door-bell.xml" \
    --param "sip_uri=$flat_uri" --param sip_account_id=door-account "$@" <"$work/presses" >"$work/runner.log" 2>&1 &
  bed_pids+=($!)
  exec 3>"$work/presses"
  await "$work/runner.log" '^status INITIALIZED$' 1 || bed_fail "the host did not initialize the plugin"
  finals_seen=0
}

# press: one press; returns once the host's final report for it is in.
press() {
  echo >&3
  finals_seen=$((finals_seen + 1))
  await "$work/runner.log" '^status (DONE|ABORTED)' "$finals_seen" || bed_fail "no report for press $finals_seen"
}

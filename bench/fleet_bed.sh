# shellcheck shell=bash
# The parts of the fleet bench (bench/fleet.sh, sourced after
# testing/bed.sh, with sip_bed_begin done and the registrar up):
# - door I: a private bus, vevo-sip on it with one account, doorI at the
#   registrar, and a host runner (the plugin's door-bell action) whose
#   button is pressed through the fd in runner_in[I]; it calls flat I;
# - flat I: a sip-phone registered as flatI, steered through flat_in[I],
#   whose lines go to its log each with the time it was read
#   ($EPOCHREALTIME), and which accepts every call that rings it.
# Door 0 and flat 0 are the pair measured alone; 1 to N are the fleet.
# Ports are fixed, from fleet_base: the registrar on fleet_base, door I on
# fleet_base+1000+2I, flat I on fleet_base+2000+2I (a SIP stack takes its
# port and the next).

fleet_door_port() { echo $((fleet_base + 1000 + 2 * $1)); }
fleet_flat_port() { echo $((fleet_base + 2000 + 2 * $1)); }

# fleet_ports_taken N: the fleet's ports (doors and flats 0 to N) that a
# socket of this network namespace holds, TCP or UDP, one a line.
fleet_ports_taken() {
  local i ports
  ports=" $(printf '%04X' "$fleet_base")"
  for ((i = 0; i <= $1; i++)); do
    ports+=" $(printf '%04X %04X' "$(fleet_door_port "$i")" $(($(fleet_door_port "$i") + 1)))"
    ports+=" $(printf '%04X %04X' "$(fleet_flat_port "$i")" $(($(fleet_flat_port "$i") + 1)))"
  done
  # The local address is the second field, HEXADDRESS:HEXPORT.
  cat /proc/net/tcp /proc/net/udp /proc/net/tcp6 /proc/net/udp6 2>/dev/null |
    awk -v ports="$ports " 'FNR > 1 { n = split($2, a, ":"); if (index(ports, " " a[n] " ")) print a[n] }' |
    sort -u | while read -r hex; do echo $((16#$hex)); done
}

# fleet_drops: datagrams the kernel dropped at the registrar's socket, the
# last column of its line in /proc/net/udp (its own counter, not the
# machine's).
fleet_drops() {
  awk -v local="0100007F:$(printf '%04X' "$registrar_port")" '$2 == local { print $NF; found = 1 }
    END { if (!found) print 0 }' /proc/net/udp
}

# fleet_receive_buffer: the registrar's socket's receive buffer, bytes, as
# ss reads it (skmem rb).
fleet_receive_buffer() {
  ss -uamnH "sport = :$registrar_port" | grep -o 'rb[0-9]*' | head -n1 | tr -dc 0-9
}

# -- the flats -------------------------------------------------------------------

# fleet_stamp FD: each line read, with the time it was read; a call that
# rings is accepted through FD.
fleet_stamp() {
  local line
  while IFS= read -r line; do
    printf '%s %s\n' "$EPOCHREALTIME" "$line"
    [[ $line != 'phone: incoming call from '* ]] || echo accept >&"$1"
  done
}

flat_in=() flat_pid=() flat_args=()
# fleet_flat_ready I: flat I's folder, its input and its command line, made
# before the start, so that starting it forks nothing else.
fleet_flat_ready() {
  local dir=$work/flat$1 fd
  mkdir "$dir"
  mkfifo "$dir/in"
  # Read and write: opening it does not wait for the phone, and the phone's
  # open finds a writer.
  exec {fd}<>"$dir/in"
  flat_in[$1]=$fd
  flat_args[$1]="--listen 127.0.0.1:$(fleet_flat_port "$1") --user flat$1 --aor $(registrar_aor "flat$1")"
}
# fleet_flat I: starts flat I; its lines go to flat_log I.
fleet_flat() {
  local dir=$work/flat$1 args
  read -ra args <<<"${flat_args[$1]}"
  "$phone" "${args[@]}" --registrar "$registrar_uri" --password-file "$work/flat.password" <"$dir/in" \
    > >(fleet_stamp "${flat_in[$1]}" >"$dir/log") 2>&1 &
  flat_pid[$1]=$!
  bed_pids+=("$!")
}
flat_log() { echo "$work/flat$1/log"; }

# fleet_flats_up I...: until each of the flats is ready, at most $wait_s;
# false if one is not. A flat whose phone ended before it was ready is
# started again, as bed_phone does: its baresip's control port, picked
# free, was bound first by another process starting at the same time
# (baresip_process.cpp picks it; the phone then gives up). Adds the
# flats started again to flats_restarted.
flats_restarted=0
fleet_flats_up() {
  local i deadline=$((SECONDS + wait_s)) logs=() pending
  for i in "$@"; do logs+=("$(flat_log "$i")"); done
  while :; do
    pending=$(grep -L ' phone: ready ' "${logs[@]}" 2>/dev/null | sed 's|.*/flat\([0-9]*\)/log$|\1|')
    [[ -n $pending ]] || return 0
    ((SECONDS < deadline)) || return 1
    for i in $pending; do
      kill -0 "${flat_pid[i]}" 2>/dev/null && continue
      fleet_flat "$i"
      flats_restarted=$((flats_restarted + 1))
    done
    sleep 0.2
  done
}
flat_do() { echo "${*:2}" >&"${flat_in[$1]}"; }

# -- the doors -------------------------------------------------------------------

door_address=() door_bus_pid=() door_pid=() runner_in=() runner_pid=()
# fleet_door_bus I: door I's private bus and vevo-sip's configuration,
# made before the door starts.
fleet_door_bus() {
  local dir=$work/door$1
  mkdir "$dir"
  start_bus "$dir" || bed_fail "door $1's bus did not start"
  bed_pids+=("$bus_pid")
  door_bus_pid[$1]=$bus_pid
  door_address[$1]=$address
  (umask 077 && printf '[sip]\nlisten=127.0.0.1:%s\n[account door-account]\naor=%s\nregistrar=%s\nauth_user=%s\npassword_file=%s\nregint=%s\n' \
    "$(fleet_door_port "$1")" "$(registrar_aor "door$1")" "$registrar_uri" "door$1" "$work/door.password" "$regint" \
    >"$dir/vevo.conf")
}

# fleet_door I: starts door I's vevo-sip on its bus.
fleet_door() {
  "$vevo_sip" --config "$work/door$1/vevo.conf" --address "${door_address[$1]}" >"$work/door$1/vevo.log" 2>&1 &
  door_pid[$1]=$!
  bed_pids+=("$!")
}
door_log() { echo "$work/door$1/vevo.log"; }
# door_starts I: the baresips door I's vevo-sip has started.
door_starts() { grep -c ' baresip started (pid ' "$(door_log "$1")"; }
# The pid of door I's baresip, from vevo-sip's transcript.
door_baresip() { grep -oE 'baresip started \(pid [0-9]+\)' "$(door_log "$1")" | tail -n1 | tr -dc 0-9; }

# fleet_runner I: the host of door I, its door-bell action calling flat I.
fleet_runner() {
  local dir=$work/door$1 fd
  mkfifo "$dir/presses"
  exec {fd}<>"$dir/presses"
  runner_in[$1]=$fd
  "$runner" --no-timestamps --wait-service --bus "${door_address[$1]}" --plugin "$plugin" \
    --config "$bed_root/demo/door-bell.xml" --param "sip_uri=$(registrar_aor "flat$1")" \
    --param sip_account_id=door-account <"$dir/presses" >"$dir/runner.log" 2>&1 &
  runner_pid[$1]=$!
  bed_pids+=("$!")
}
runner_log() { echo "$work/door$1/runner.log"; }
press_door() { echo >&"${runner_in[$1]}"; }

# door_properties I: door I's State and the number of its Calls, "STATE CALLS".
door_properties() {
  local all
  all=$(gdbus call --address "${door_address[$1]}" --dest "$SIPCALL_BUS_NAME" --object-path "$SIPCALL_OBJECT_PATH" \
    --method org.freedesktop.DBus.Properties.GetAll "$SIPCALL_BUS_NAME" 2>&1) || { echo "unreachable 0"; return; }
  local state=${all#*\'State\': <\'}
  state=${state%%\'*}
  # Calls is an array of dictionaries: empty, it reads @aa{sv} [].
  local calls=${all#*\'Calls\': <}
  calls=${calls%%>, \'Accounts\'*}
  if [[ $calls == '@aa{sv} []' ]]; then calls=0; else calls=$(grep -o "'peer'" <<<"$calls" | wc -l); fi
  echo "$state $calls"
}

# -- reading the figures -----------------------------------------------------------

# pss PID...: the processes' proportional set size, KiB, summed: each page
# shared among the processes that map it, on the whole machine.
pss() { smaps_sum '^Pss:' "$@"; }
# private PID...: the pages the processes alone map, KiB, summed.
private() { smaps_sum '^Private_(Clean|Dirty):' "$@"; }
smaps_sum() {
  local pattern=$1 pid sum=0 kib
  shift
  for pid in "$@"; do
    kib=$(awk -v pattern="$pattern" '$0 ~ pattern { sum += $2 } END { print sum + 0 }' "/proc/$pid/smaps_rollup" 2>/dev/null)
    sum=$((sum + ${kib:-0}))
  done
  echo "$sum"
}
# cpu_ns PID: the process's time on a CPU, ns, every thread's (schedstat).
cpu_ns() {
  cat "/proc/$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { printf "%d", sum }'
}
# ring_ms PRESSES: for each "DOOR SECONDS" line of the press file, the ms
# from it to the first ring at flat DOOR after it, one a line; or
# "lost DOOR".
ring_ms() {
  local door at stamp
  while read -r door at; do
    stamp=$(awk -v at="$at" '$2 == "phone:" && $3 == "incoming" && $1 >= at { print $1; exit }' "$(flat_log "$door")")
    if [[ -n $stamp ]]; then calc "($stamp - $at) * 1000" 1; echo; else echo "lost $door"; fi
  done <"$1"
}
# quantile Q: of the numbers on stdin.
quantile() { sort -n | awk -v q="$1" '{ v[NR] = $1 } END { i = int(q * (NR - 1) + 0.5) + 1; print v[i] }'; }

# -- counting what was seen --------------------------------------------------------

# seen REGEX FILE...: the lines matching REGEX in all the files.
seen() {
  local regex=$1
  shift
  cat "$@" 2>/dev/null | grep -cE -- "$regex" || true
}

# await_seen WHAT N REGEX FILE...: until the files hold N lines matching
# REGEX in all, at most $wait_s; false (saying how many) if not.
await_seen() {
  local what=$1 n=$2 regex=$3 deadline=$((SECONDS + wait_s)) had
  shift 3
  while (($(seen "$regex" "$@") < n)); do
    if ((SECONDS >= deadline)); then
      had=$(seen "$regex" "$@")
      echo "fleet: $what: $had of $n within $wait_s s" >&2
      return 1
    fi
    sleep 0.05
  done
}

# registers FROM TO WHO: the REGISTERs at the registrar from the users that
# the regular expression WHO matches whole (e.g. 'door[1-9][0-9]*'), whose
# times are in [FROM, TO) (seconds of the wall clock, as the registrar's
# log writes them), through fleet_registers.awk: "users=U full=G two=T
# first=F last=L peak=P", and "odd=USER:COUNT" for each user with other
# than 2.
registers() {
  awk -v from="$1" -v to="$2" -v who="^($3)\$" '/registrar: REGISTER / {
      for (i = 1; i < NF; i++) if ($i == "from") { user = $(i + 1); break }
      sub(/^sip:/, "", user); sub(/@.*/, "", user)
      if (user ~ who && $NF >= from && $NF < to) print $NF, user
    }' "$work/registrar.log" | sort -n | awk -f "$here/fleet_registers.awk"
}
# field KEY LINE: the value of KEY=VALUE in LINE.
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

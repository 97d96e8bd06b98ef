#!/usr/bin/env bash
# make bench-fleet: a site's fleet on one registrar. N doors (vevo-sip,
# each on a private bus of its own with one account, pressed through a host
# runner and the plugin) and N flats (sip-phone), all registered with one
# kamailio (testing/registrar.cfg: digest authentication) on loopback, in
# a network namespace of the bench's own when it can make one. Door I
# calls flat I. The phases, in order:
# - alone: door 0 and flat 0 by themselves, the baselines: the door's
#   cold start, its PSS, and FLEET_ALONE_PRESSES presses one at a time;
# - flats: the fleet's flats started and registered (they stand for
#   devices of their own);
# - cold start: the doors started at once, until every one is registered;
# - memory: the doors' hosts started, then each door's PSS (vevo-sip and
#   its baresip), idle;
# - burst: every door pressed at once, each flat accepting, then every
#   door pressed again to hang up;
# - refresh: the fleet's first registration refresh (baresip's, at 90 % of
#   regint), its REGISTERs per 100 ms at the peak;
# - restart: FLEET_RESTART_AFTER s after the refresh, the registrar stopped
#   (its whole process group) and started anew, forgetting every location,
#   until every door has registered again; then every flat calls its door;
# - end: every door's State and Calls, then the doors ended, then the
#   flats, then the registrar.
# Idle CPU is each door's time on a CPU (schedstat, every thread) from the
# burst's end to the restart, which spans the refresh, per minute.
#
# It prints the table, the rows against the baselines of the same run,
# writes them as CSV (section,figure,measured,baseline,ratio,against, as
# bench/run.sh does) and draws the press-to-ring distribution (gnuplot).
# It judges counts, not times, and exits 1 on any of: a door with other
# than 2 REGISTERs in a registration or a refresh (counted in the
# registrar's log), a flat not registered, a call not set up or not hung
# up, a door not rung after the restart, a datagram dropped at the
# registrar's socket (/proc/net/udp), a door not idle or holding calls at
# the end, a process of the registrar left. Exit 2: something to run is
# missing, or a port the fleet takes is in use. A host, vevo-sip or flat
# that exits with a status other than 0 at the end is a fault too.
#
# Knobs, from the environment:
#   FLEET_N              doors and flats (100; make bench-fleet N=...), at most 499
#   FLEET_REGINT         the doors' registration interval, s (60; the flats keep sip-phone's 60);
#                        the registrar keeps registrations this short
#   FLEET_RESTART_AFTER  s from the refresh's last REGISTER to the restart (10)
#   FLEET_ALONE_PRESSES  presses of the door alone (10)
#   FLEET_MAXBUFFER      the registrar's largest receive buffer, bytes (kamailio -b; 2097152)
#   FLEET_PORT_BASE      the registrar's port; the doors from +1000, the flats from +2000 (20000)
#   FLEET_NETNS          0: on this machine's loopback, even where a namespace could be made
#   FLEET_OUT            where the CSV and the plot go (BUILD_DIR/fleet)
# Usage: bench/fleet.sh [BUILD_DIR]   (default build; builds nothing)
# Errors are handled where they happen, and counted faults at the end: no -e.
set -uo pipefail
export LC_ALL=C

build=${1:-build}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
began=$EPOCHREALTIME

say() { echo "fleet: $*"; }
die() { echo "fleet: $*" >&2; exit 2; }

n=${FLEET_N:-100}
regint=${FLEET_REGINT:-60}
restart_after=${FLEET_RESTART_AFTER:-10}
alone_presses=${FLEET_ALONE_PRESSES:-10}
maxbuffer=${FLEET_MAXBUFFER:-2097152}
fleet_base=${FLEET_PORT_BASE:-20000}
out=${FLEET_OUT:-$build/fleet}
for knob in n regint restart_after alone_presses maxbuffer fleet_base; do
  [[ ${!knob} =~ ^[0-9]+$ ]] || die "$knob must be a whole number, not \"${!knob}\""
done
((n >= 1 && n <= 499)) || die "FLEET_N must be between 1 and 499"
((regint >= 5)) || die "FLEET_REGINT must be at least 5"
# The restart must come before the refresh after it, at 90 % of regint.
((restart_after * 10 < regint * 9 - 20)) || die "FLEET_RESTART_AFTER must be well under 90 % of FLEET_REGINT"
((alone_presses >= 1)) || die "FLEET_ALONE_PRESSES must be at least 1"
((fleet_base >= 1024 && fleet_base + 2001 + 2 * n <= 65535)) || die "FLEET_PORT_BASE leaves no room for the fleet"

# A network namespace of its own: the fixed ports cannot meet another
# run's, and /proc/net/udp holds only the fleet's sockets. Its loopback is
# the machine's loopback code; nothing leaves it.
if [[ ${FLEET_NETNS:-1} == 1 ]]; then
  if unshare --net true 2>/dev/null; then
    FLEET_NETNS=inside exec unshare --net -- "$BASH" "${BASH_SOURCE[0]}" "$@"
  fi
  say "no network namespace of its own (unshare needs root): on this machine's loopback"
elif [[ $FLEET_NETNS == inside ]]; then
  ip link set lo up || die "cannot bring up the namespace's loopback"
fi

# shellcheck source=../testing/bed.sh
source "$here/../testing/bed.sh"
# shellcheck source=fleet_bed.sh
source "$here/fleet_bed.sh"
sip_bed_begin
mkdir -p "$out"

taken=$(fleet_ports_taken "$n" | tr '\n' ' ')
[[ -z $taken ]] || die "ports the fleet takes are in use: ${taken% }. The fleet takes $fleet_base (the registrar), \
$((fleet_base + 1000))-$((fleet_base + 1001 + 2 * n)) (the doors) and $((fleet_base + 2000))-$((fleet_base + 2001 + 2 * n)) \
(the flats), UDP and TCP: free them, or move the fleet with FLEET_PORT_BASE"
# Two descriptors for each door and flat, and the pipes of the children.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
(($(ulimit -n) > 4 * n + 64)) || die "too few file descriptors for $n doors: ulimit -n is $(ulimit -n)"

faults=()
fault() { faults+=("$*"); echo "fleet: FAULT: $*" >&2; }
now() { echo "$EPOCHREALTIME"; }
# Arithmetic on seconds with decimals.
calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
doors='door([1-9][0-9]*)'
fleet_flat_logs() { local i; for ((i = 1; i <= n; i++)); do flat_log "$i"; done; }
fleet_door_logs() { local i; for ((i = 1; i <= n; i++)); do door_log "$i"; done; }
fleet_runner_logs() { local i; for ((i = 1; i <= n; i++)); do runner_log "$i"; done; }
mapfile -t flat_logs < <(fleet_flat_logs)
mapfile -t door_logs < <(fleet_door_logs)
mapfile -t runner_logs < <(fleet_runner_logs)

# await_registered FROM WHO COUNT: until COUNT users that WHO matches have
# sent 2 REGISTERs or more since FROM, at most $wait_s; then a settle of
# 0.5 s for any that would follow; prints the window's registers line.
await_registered() {
  local deadline=$((SECONDS + wait_s)) line
  while :; do
    line=$(registers "$1" 1e12 "$2")
    (($(field full "$line") >= $3)) && break
    ((SECONDS < deadline)) || break
    sleep 0.1
  done
  sleep 0.5
  registers "$1" 1e12 "$2"
}

# -- the table ---------------------------------------------------------------------

csv=$out/fleet.csv
echo "section,figure,measured,baseline,ratio,against" >"$csv"
rows=()
csv_field() { if [[ $1 == *[,\"]* ]]; then printf '"%s"' "${1//\"/\"\"}"; else printf '%s' "$1"; fi; }
# row FIGURE MEASURED [BASELINE RATIO AGAINST]
row() {
  rows+=("$(printf '%-52s %16s %16s %14s  %s' "$1" "$2" "${3:--}" "${4:--}" "${5:-}")")
  local field first=1
  for field in "fleet of $n" "$1" "$2" "${3:-}" "${4:-}" "${5:-}"; do
    ((first)) || printf ',' >>"$csv"
    first=0
    csv_field "$field" >>"$csv"
  done
  echo >>"$csv"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }'; }

# -- the phases --------------------------------------------------------------------

# end_doors I...: the doors' hosts (interrupted, as Ctrl-C does), then
# their vevo-sip (which ends its baresip), then their buses; each kind at
# once, then waited for. A host or a vevo-sip that exits with a status
# other than 0 is a fault.
end_doors() {
  local i pids=()
  for i in "$@"; do kill -INT "${runner_pid[i]}" 2>/dev/null; pids+=("${runner_pid[i]}"); done
  wait_gone "${pids[@]}"
  exited_well "a host" "${pids[@]}"
  pids=()
  for i in "$@"; do kill -TERM "${door_pid[i]}" 2>/dev/null; pids+=("${door_pid[i]}"); done
  wait_gone "${pids[@]}"
  exited_well vevo-sip "${pids[@]}"
  pids=()
  for i in "$@"; do kill -TERM "${door_bus_pid[i]}" 2>/dev/null; pids+=("${door_bus_pid[i]}"); done
  wait_gone "${pids[@]}"
}
# end_flats I...: each flat told to quit, then waited for.
end_flats() {
  local i pids=()
  for i in "$@"; do flat_do "$i" quit; pids+=("${flat_pid[i]}"); done
  wait_gone "${pids[@]}"
  exited_well "a flat" "${pids[@]}"
}
# exited_well WHAT PID...: a fault for each that exited with a status other than 0.
exited_well() {
  local what=$1 pid status
  shift
  for pid in "$@"; do
    status=0
    wait "$pid" || status=$?
    ((status == 0)) || fault "$what (pid $pid) exited with status $status"
  done
}
# wait_gone PID...: until none is left, at most 10 s; then the rest killed.
wait_gone() {
  local pid left tries=200
  while ((tries-- > 0)); do
    left=0
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && left=1 && break; done
    ((left)) || return 0
    sleep 0.05
  done
  for pid in "$@"; do kill -0 "$pid" 2>/dev/null && fault "process $pid did not end within 10 s" && kill -KILL "$pid"; done
}

phase_alone() {
  say "door 0 and flat 0 alone"
  fleet_door_bus 0
  fleet_flat_ready 0
  fleet_flat 0
  fleet_flats_up 0 || bed_fail "flat 0 did not come up"
  await "$(flat_log 0)" ' phone: registered \(200 OK\)' 1 || bed_fail "flat 0 did not register"
  local from line
  from=$(now)
  fleet_door 0
  line=$(await_registered "$from" 'door0' 1)
  alone_cold=$(calc "$(field last "$line") - $from")
  [[ $(field two "$line") == 1 ]] || fault "alone, door 0 did not register with 2 REGISTERs: $line"
  fleet_runner 0
  await "$(runner_log 0)" '^status INITIALIZED$' 1 || bed_fail "door 0's host did not initialize the plugin"
  sleep 1
  alone_pss=$(pss "${door_pid[0]}" "$(door_baresip 0)")
  alone_private=$(private "${door_pid[0]}" "$(door_baresip 0)")

  local k log
  log=$(flat_log 0)
  : >"$work/alone.presses"
  for ((k = 1; k <= alone_presses; k++)); do
    echo "0 $(now)" >>"$work/alone.presses"
    press_door 0
    await "$log" ' phone: established with ' "$k" || { fault "alone, press $k did not set up a call"; break; }
    press_door 0
    await "$log" ' phone: closed with ' "$k" || { fault "alone, press $k did not hang up"; break; }
    await "$(door_log 0)" '^vevo: call with .* closed' "$k" || { fault "alone, the door did not see call $k end"; break; }
  done
  ring_ms "$work/alone.presses" >"$work/alone.ring"
  alone_rung=$(grep -vc lost "$work/alone.ring")
  ((alone_rung == alone_presses)) || fault "alone, $alone_rung of $alone_presses presses rang the flat"
  end_doors 0
  end_flats 0
}

# The flats are up and registered before the doors start: they stand for
# devices of their own, and the cold start is the doors'.
phase_flats() {
  say "$n flats, and $n buses for the doors"
  local i all=()
  for ((i = 1; i <= n; i++)); do fleet_door_bus "$i"; fleet_flat_ready "$i"; all+=("$i"); done
  for ((i = 1; i <= n; i++)); do fleet_flat "$i"; done
  fleet_flats_up "${all[@]}" || fault "not every flat came up"
  await_seen "flats registered" "$n" ' phone: registered \(200 OK\)' "${flat_logs[@]}"
  flats_registered=$(seen ' phone: registered \(200 OK\)' "${flat_logs[@]}")
  ((flats_registered == n)) || fault "$flats_registered of $n flats registered"
  ((flats_restarted == 0)) ||
    say "$flats_restarted flats started again: their baresip's control port, picked free, was taken before it was bound"
}

phase_cold_start() {
  say "the doors start, all at once (load average $(load))"
  local i
  cold_from=$(now)
  for ((i = 1; i <= n; i++)); do fleet_door "$i"; done
  cold_launched=$(calc "$(now) - $cold_from" 2)
  local line
  line=$(await_registered "$cold_from" "$doors" "$n")
  cold_to=$(now)
  cold=$(calc "$(field last "$line") - $cold_from")
  cold_peak=$(field peak "$line")
  cold_spread=$(calc "($(field last "$line") - $(field first "$line")) * 1000" 0)
  # A door whose baresip lost its control port (below) has a second
  # baresip from vevo-sip, which registers anew: two REGISTERs for each.
  cold_two=$(field two "$line") doors_replaced=0
  local odd user count
  for odd in $(grep -o 'odd=[^ ]*' <<<"$line"); do
    IFS=: read -r user count <<<"${odd#odd=}"
    if ((count == 2 * $(door_starts "${user#door}"))); then
      cold_two=$((cold_two + 1)) doors_replaced=$((doors_replaced + 1))
    fi
  done
  ((cold_two == n)) || fault "cold start: $cold_two of $n doors registered with 2 REGISTERs: $line"
  ((doors_replaced == 0)) ||
    say "$doors_replaced doors had their baresip replaced: its control port, picked free, was taken before it was bound"
}

phase_memory() {
  local i
  for ((i = 1; i <= n; i++)); do fleet_runner "$i"; done
  await_seen "hosts initialized" "$n" '^status INITIALIZED$' "${runner_logs[@]}" || fault "not every host initialized"
  sleep 1
  local vevo=0 baresip=0 own=0
  for ((i = 1; i <= n; i++)); do
    vevo=$((vevo + $(pss "${door_pid[i]}")))
    baresip=$((baresip + $(pss "$(door_baresip "$i")")))
    own=$((own + $(private "${door_pid[i]}" "$(door_baresip "$i")")))
  done
  fleet_pss=$(((vevo + baresip) / n))
  fleet_pss_vevo=$((vevo / n))
  fleet_private=$((own / n))
}

phase_burst() {
  say "every door pressed at once (load average $(load))"
  local i stamps=()
  for ((i = 1; i <= n; i++)); do
    stamps[i]=$EPOCHREALTIME
    press_door "$i"
  done
  : >"$work/burst.presses"
  for ((i = 1; i <= n; i++)); do echo "$i ${stamps[i]}" >>"$work/burst.presses"; done
  await_seen "calls set up" "$n" ' phone: established with ' "${flat_logs[@]}"
  set_up=$(seen ' phone: established with ' "${flat_logs[@]}")
  ((set_up == n)) || fault "burst: $set_up of $n calls set up"
  ring_ms "$work/burst.presses" >"$work/burst.ring"
  await_seen "presses DONE" "$n" '^status DONE$' "${runner_logs[@]}" || fault "burst: not every press was DONE"
  say "every door pressed again, to hang up"
  for ((i = 1; i <= n; i++)); do press_door "$i"; done
  await_seen "calls hung up" "$set_up" ' phone: closed with ' "${flat_logs[@]}" || fault "burst: not every call was hung up"
  await_seen "calls ended at the doors" "$set_up" '^vevo: call with .* closed' "${door_logs[@]}" ||
    fault "burst: not every door saw its call end"
  idle_from=$(now)
  idle_samples=()
  for ((i = 1; i <= n; i++)); do
    idle_samples[i]="$(cpu_ns "${door_pid[i]}") $(cpu_ns "$(door_baresip "$i")")"
  done
}

phase_refresh() {
  say "waiting for the fleet's refresh, due $(calc "0.9 * $regint" 0) s after the registration"
  local line
  line=$(wait_s=$((regint + 30)) await_registered "$cold_to" "$doors" "$n")
  refresh_two=$(field two "$line")
  ((refresh_two == n)) || fault "refresh: $refresh_two of $n doors refreshed with 2 REGISTERs: $line"
  refresh_peak=$(field peak "$line")
  refresh_first=$(field first "$line")
  refresh_last=$(field last "$line")
}

# phase_restart TRANSPORT: the registrar restarted, the doors registered on
# TRANSPORT (udp; the bed's registrar takes tls too).
phase_restart() {
  local due
  due=$(calc "$refresh_last + $restart_after" 6)
  local wait
  wait=$(calc "$due - $(now)")
  if awk -v w="$wait" 'BEGIN { exit !(w > 0) }'; then sleep "$wait"; fi
  # The idle window ends here.
  local i idle_to vevo_ns baresip_ns
  idle_to=$(now)
  idle_vevo=0 idle_baresip=0
  for ((i = 1; i <= n; i++)); do
    read -r vevo_ns baresip_ns <<<"${idle_samples[i]}"
    idle_vevo=$((idle_vevo + $(cpu_ns "${door_pid[i]}") - vevo_ns))
    idle_baresip=$((idle_baresip + $(cpu_ns "$(door_baresip "$i")") - baresip_ns))
  done
  idle_seconds=$(calc "$idle_to - $idle_from")
  say "the registrar restarts, $(calc "$idle_to - $refresh_last" 1) s after the refresh (load average $(load))"
  before_restart_drops=$(fleet_drops)
  bed_registrar_stop || fault "a process of the registrar's group outlived it"
  bed_registrar_run
  restarted=$(now)
  restart_offset=$(calc "$restarted - $refresh_last" 1)
  local line
  line=$(wait_s=$((regint + 30)) await_registered "$restarted" "$doors" "$n")
  restart_two=$(field two "$line")
  ((restart_two == n)) || fault "restart: $restart_two of $n doors registered again with 2 REGISTERs: $line"
  callable=$(calc "$(field last "$line") - $restarted" 1)
  callable_due=$(calc "$refresh_last + 0.9 * $regint - $restarted" 1)
  restart_transport=${1^^}

  say "every flat calls its door"
  for ((i = 1; i <= n; i++)); do flat_do "$i" "dial $(registrar_aor "door$i")"; done
  await_seen "doors rung" "$n" '^vevo: incoming call from ' "${door_logs[@]}"
  rung=$(seen '^vevo: incoming call from ' "${door_logs[@]}")
  ((rung == n)) || fault "restart: $rung of $n doors rung by their flat"
  for ((i = 1; i <= n; i++)); do flat_do "$i" hangup; done
  await_seen "calls to the doors ended" "$((set_up + rung))" '^vevo: call with .* closed' "${door_logs[@]}" ||
    fault "restart: not every call to a door ended"
}

phase_end() {
  local i state calls
  idle_doors=0
  for ((i = 1; i <= n; i++)); do
    read -r state calls <<<"$(door_properties "$i")"
    if [[ $state == idle && $calls == 0 ]]; then idle_doors=$((idle_doors + 1)); else fault "door $i: State $state, $calls calls"; fi
  done
  drops=$((before_restart_drops + $(fleet_drops)))
  ((drops == 0)) || fault "$drops datagrams dropped at the registrar's socket"
  receive_buffer=$(fleet_receive_buffer)
  say "the doors end, then the flats, then the registrar"
  local all=()
  for ((i = 1; i <= n; i++)); do all+=("$i"); done
  end_doors "${all[@]}"
  end_flats "${all[@]}"
  bed_registrar_stop || fault "a process of the registrar's group outlived it"
}

# -- the run -----------------------------------------------------------------------

say "$n doors and $n flats on one registrar; regint $regint s (load average $(load))"
registrar_fleet=$n
registrar_port=$fleet_base
registrar_options=(-b "$maxbuffer" -A "MIN_EXPIRES=$regint")
wait_s=$((30 + n / 5))
bed_registrar
phase_alone
phase_flats
phase_cold_start
phase_memory
phase_burst
phase_refresh
phase_restart udp
phase_end

# -- the figures -------------------------------------------------------------------

mib() { calc "$1 / 1024" 1; }
per_minute_ms() { calc "$1 / $n / 1000000 * 60 / $idle_seconds" 1; }
grep -v lost "$work/alone.ring" >"$work/alone.ms"
grep -v lost "$work/burst.ring" >"$work/burst.ms"
lost=$((n - set_up))
if [[ -s $work/burst.ms ]]; then
  p50=$(quantile 0.5 <"$work/burst.ms") pmax=$(quantile 1 <"$work/burst.ms")
else
  p50=0 pmax=0
fi
alone_p50=$(quantile 0.5 <"$work/alone.ms") alone_max=$(quantile 1 <"$work/alone.ms")

row "cold start, all registered, s" "$(calc "$cold" 2)" "$(calc "$alone_cold" 2)" "$(ratio "$cold" "$alone_cold")" \
  "door 0 alone; the fleet's doors all started in $cold_launched s"
row "per door: vevo-sip + baresip PSS, MB" "$(mib "$fleet_pss")" "$(mib "$alone_pss")" \
  "$(ratio "$fleet_pss" "$alone_pss")" "one idle door alone; of the fleet's, vevo-sip $(mib "$fleet_pss_vevo") MB"
row "  of it private to the door, MB" "$(mib "$fleet_private")" "$(mib "$alone_private")" \
  "$(ratio "$fleet_private" "$alone_private")" "one idle door alone"
row "idle CPU per minute, vevo-sip / baresip, ms" "$(per_minute_ms "$idle_vevo") / $(per_minute_ms "$idle_baresip")" \
  "" "" "over $(calc "$idle_seconds" 0) s with one refresh"
row "registrar restart -> every door callable ($restart_transport), s" "$callable" "$callable_due" \
  "$(ratio "$callable" "$callable_due")" "the next refresh due; the restart came $restart_offset s after the refresh"
row "all pressed at once: calls set up, lost" "$set_up, $lost"
row "press -> flat rings, p50 / max, ms" "$p50 / $pmax" "$alone_p50 / $alone_max" \
  "$(ratio "$p50" "$alone_p50") / $(ratio "$pmax" "$alone_max")" "door 0 alone, $alone_presses presses"
row "datagrams dropped at the registrar" "$drops" "" "" \
  "receive buffer $(calc "${receive_buffer:-0} / 1048576" 1) MiB (kamailio -b $maxbuffer)"
row "refresh: the doors' peak REGISTERs per 100 ms" "$refresh_peak" "$cold_peak" "$(ratio "$refresh_peak" "$cold_peak")" \
  "the registration's; of $((2 * n)) REGISTERs each"
row "refresh: first to last REGISTER, ms" "$(calc "($refresh_last - $refresh_first) * 1000" 0)" "$cold_spread" \
  "$(ratio "$(calc "$refresh_last - $refresh_first")" "$(calc "$cold_spread / 1000")")" "the registration's"

# The press-to-ring distribution, for fleet.gp: "set,fraction,ms".
plot_csv=$out/press_ring.csv
{
  echo "set,fraction,ms"
  sort -n "$work/alone.ms" | awk '{ v[NR] = $1 } END { for (i = 1; i <= NR; i++) printf "alone,%.4f,%s\n", i / NR, v[i] }'
  sort -n "$work/burst.ms" | awk '{ v[NR] = $1 } END { for (i = 1; i <= NR; i++) printf "fleet,%.4f,%s\n", i / NR, v[i] }'
} >"$plot_csv"

echo
printf '%-52s %16s %16s %14s  %s\n' "fleet of $n doors and $n flats, one registrar" "fleet" "baseline" "ratio" "baseline is"
printf '%s\n' "${rows[@]}"
echo
say "rows as CSV: $csv"
"$here/plot.sh" fleet.gp "$plot_csv" "$out/fleet.svg" "n=$n" | sed 's/^plot.sh: /fleet: plot: /'
took=$(calc "$(now) - $began" 0)
say "took $((took / 60)) min $((took % 60)) s (load average $(load))"

if ((${#faults[@]} > 0)); then
  # The logs outlive the bed's folder, for the reader of the faults.
  rm -rf "$out/logs"
  (cd "$work" && find . -type f \( -name '*.log' -o -name log \) -exec cp --parents {} "$out/logs" \; 2>/dev/null) ||
    mkdir -p "$out/logs"
  printf 'fleet: FAIL: %s\n' "${faults[@]}"
  say "the logs: $out/logs"
  exit 1
fi
say "PASS: $n doors registered with 2 REGISTERs each time, $set_up calls set up and hung up, $rung doors rung" \
  "after the restart, $drops datagrams dropped, $idle_doors doors idle with no calls at the end"

#!/usr/bin/env bash
# The door-bell action end to end, without a device: a private D-Bus bus
# that starts the call service's stand-in on demand, and sipcall-runner
# playing the host, pressing the button one step at a time.
#
# Usage: run-demo.sh BUILD_DIR
# Exit status 0 when every step showed what it should. SIPCALL_RUNNER,
# SIPCALL_PLUGIN and VEVO_SERVICE_DIR override the paths found in BUILD_DIR.
set -euo pipefail

build=$(cd "${1:?usage: run-demo.sh BUILD_DIR}" && pwd)
demo=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runner=${SIPCALL_RUNNER:-$build/bin/sipcall-runner}
plugin=${SIPCALL_PLUGIN:-$build/lib/libsipcall.so}
services=${VEVO_SERVICE_DIR:-$build/vevo/session-services}
# shellcheck source=/dev/null
source "$build/contract.sh"
for needed in "$runner" "$plugin" "$services/$SIPCALL_BUS_NAME.service"; do
  if [[ ! -e $needed ]]; then
    echo "run-demo: $needed is missing; build the project first" >&2
    exit 2
  fi
done

# shellcheck source=../testing/bed.sh
source "$demo/../testing/bed.sh"
readonly service=$SIPCALL_BUS_NAME
readonly wait_s=10   # bound on every wait for something to show
work=$(mktemp -d "${TMPDIR:-/tmp}/sipcall-demo.XXXXXX")
bus_pid=
runner_pid=
vevo_pids=()

# -- cleanup, whatever happens --------------------------------------------------

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  exec 3>&- || true
  [[ -z $runner_pid ]] || stop_process "$runner_pid"
  # The bus first: a stand-in leaves when its bus goes, so it is usually
  # gone before its turn.
  [[ -z $bus_pid ]] || stop_process "$bus_pid"
  for pid in "${vevo_pids[@]}"; do stop_process "$pid"; done
  wait 2>/dev/null || true
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "run-demo: FAILED: $*" >&2
  echo "--- host transcript:" >&2; cat "$work/runner.log" >&2 || true
  echo "--- bus and service output:" >&2; cat "$work/bus.log" >&2 || true
  exit 1
}

# -- the bus ----------------------------------------------------------------------

start_bus "$work" "$services" || fail "the bus did not start"

# -- waiting ----------------------------------------------------------------------

bus_call() { gdbus call --address "$address" "$@"; }
control() { bus_call --dest "$service" --object-path "$SIPCALL_OBJECT_PATH/Control" --method "$service.Control.$1"; }

# until the service is there (or gone, with "!"), then a moment for the
# host's own connection to hear of it as well
await_service() {
  local deadline=$((SECONDS + wait_s))
  until if [[ $1 == up ]]; then service_owned; else ! service_owned; fi; do
    ((SECONDS < deadline)) || fail "the call service did not come $1"
    sleep 0.05
  done
  if [[ $1 == up ]]; then
    local pid
    pid=$(bus_call --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$service" | tr -dc 0-9)
    vevo_pids+=("$pid")
  fi
  sleep 0.5
}

# -- the host ---------------------------------------------------------------------

mkfifo "$work/presses"
"$runner" --no-timestamps --bus "$address" --plugin "$plugin" --config "$demo/door-bell.xml" \
  --params-file "$demo/door-bell.params" <"$work/presses" >"$work/runner.log" 2>&1 &
runner_pid=$!
exec 3>"$work/presses"   # held open: the runner ends when it closes

echo "Private bus: $address"
echo "Action: $demo/door-bell.xml with $demo/door-bell.params"
await "$work/runner.log" '^status INITIALIZED$' 1 || fail "the host did not initialize the plugin"
sed 's/^/  host: /' "$work/runner.log"
# The plugin's watch asks the bus to start the service.
await_service up

readonly call_line='^vevo: [A-Za-z]+\('   # a method call the service received
readonly final_line='^status (DONE|ABORTED)'
runner_seen=$(wc -l <"$work/runner.log")
vevo_seen=0
calls_seen=0
finals_seen=0

# What happened since the last step: the press, then what the service
# printed, then the host's reports.
show_new() {
  local runner_lines vevo_lines
  runner_lines=$(tail -n +"$((runner_seen + 1))" "$work/runner.log")
  vevo_lines=$(grep '^vevo: ' "$work/bus.log" | tail -n +"$((vevo_seen + 1))" || true)
  runner_seen=$(wc -l <"$work/runner.log")
  vevo_seen=$(count "$work/bus.log" '^vevo: ')
  if [[ -n $runner_lines ]]; then grep '^press ' <<<"$runner_lines" | sed 's/^/  host: /' || true; fi
  if [[ -n $vevo_lines ]]; then sed 's/^/  /' <<<"$vevo_lines"; fi
  if [[ -n $runner_lines ]]; then grep -v '^press ' <<<"$runner_lines" | sed 's/^/  host: /' || true; fi
}

# press REPORT METHOD...: one press of the button. The host's next final
# report must be the line REPORT, and the service must have received
# exactly the METHODs, in order.
press() {
  local report=$1
  shift
  local expected="$*" got last
  echo >&3
  finals_seen=$((finals_seen + 1))
  await "$work/runner.log" "$final_line" "$finals_seen" || fail "no report for the press"
  await "$work/bus.log" "$call_line" "$((calls_seen + $#))" || true
  got=$(grep -oE "$call_line" "$work/bus.log" | tail -n +"$((calls_seen + 1))" | sed -E 's/^vevo: |\($//g' |
    paste -sd' ' || true)
  calls_seen=$((calls_seen + $#))
  last=$(grep -E "$final_line" "$work/runner.log" | tail -n1)
  show_new
  [[ $last == "$report" ]] || fail "the host reported '$last', expected '$report'"
  [[ $got == "$expected" ]] || fail "the service received '$got', expected '$expected'"
}

heading() { printf '\n%s\n' "$1"; }

# -- the scenario -----------------------------------------------------------------

heading "1. The first press places a call."
press "status DONE" Call

heading "2. The second press finds the call active and hangs up."
press "status DONE" Call TerminateActiveCalls

heading "3. A call comes in and rings; the next press answers it."
control Ring >/dev/null
await "$work/bus.log" '^vevo: incoming call' 1 || fail "the service did not ring"
show_new
press "status DONE" Call Answer

heading "4. The next press hangs up."
press "status DONE" Call TerminateActiveCalls

heading "5. The call service stops; a press is refused."
control Quit >/dev/null
await_service down
show_new
press "status ABORTED error korvo-error-quark 4: vevo not started"

heading "6. The call service returns (the bus starts it on demand); a press works again."
control State >/dev/null
await_service up
press "status DONE" Call

heading "End of input: the host destroys and frees the instance."
exec 3>&-
deadline=$((SECONDS + wait_s))
while kill -0 "$runner_pid" 2>/dev/null; do
  ((SECONDS < deadline)) || fail "the host did not finish"
  sleep 0.05
done
runner_status=0
wait "$runner_pid" || runner_status=$?
runner_pid=
show_new
((runner_status == 0)) || fail "the host exited with status $runner_status"
grep -qx 'status DESTROYED' "$work/runner.log" || fail "no DESTROYED report"
control Quit >/dev/null || true

echo
echo "Demo complete: every step showed what it should."

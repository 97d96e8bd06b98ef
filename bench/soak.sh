#!/bin/sh
# make soak: a long run of actions through the host runner, one press after
# the other, against the stand-in on a private dbus-daemon of its own. The
# runner prints its resident size and reports per second every
# SOAK_STATS_EVERY seconds, and a summary of every report at the end.
#   SOAK_ACTIONS      presses (1000000)
#   SOAK_SECONDS      run this long instead, then stop the runner as Ctrl-C does
#   SOAK_STATS_EVERY  seconds between stats lines (5)
# Usage: bench/soak.sh [BUILD_DIR]   (default build; builds nothing)
set -eu

build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
runner=$build/bin/sipcall-runner
vevo=$build/bin/vevo-standin
plugin=$(cd "$build/lib" 2>/dev/null && pwd)/libsipcall.so
for file in "$runner" "$vevo" "$plugin"; do
  if [ ! -e "$file" ]; then
    echo "soak.sh: $file is missing: run make first" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
daemon_pid=
vevo_pid=
runner_pid=
cleanup() {
  for pid in $runner_pid $vevo_pid $daemon_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The daemon writes its address once it listens. Its complaint that it may
# not raise its file limit is harmless and goes to the log.
dbus-daemon --config-file="$here/bus.conf" --nofork --print-address=3 3>"$tmp/address" 2>"$tmp/dbus-daemon.log" &
daemon_pid=$!
tries=0
until [ -s "$tmp/address" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$daemon_pid" 2>/dev/null; then
    echo "soak.sh: dbus-daemon did not start:" >&2
    cat "$tmp/dbus-daemon.log" >&2
    exit 1
  fi
  sleep 0.05
done
address=$(head -n 1 "$tmp/address")

"$vevo" --address "$address" --quiet --accept-all &
vevo_pid=$!
# Until the service owns its name the runner's presses would be refused, one
# ABORTED report after the other.
name_owned() {
  dbus-send --bus="$address" --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:com.velk.SIPCall 2>/dev/null | grep -q true
}
tries=0
until name_owned; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$vevo_pid" 2>/dev/null; then
    echo "soak.sh: vevo-standin did not come to own com.velk.SIPCall" >&2
    exit 1
  fi
  sleep 0.05
done

cat >"$tmp/action.xml" <<XML
<action><plugin>sipcall</plugin><sofile>$plugin</sofile></action>
XML

if [ -n "${SOAK_SECONDS:-}" ]; then
  presses=2147483647
  echo "soak.sh: pressing for $SOAK_SECONDS s through $runner" >&2
else
  presses=${SOAK_ACTIONS:-1000000}
  echo "soak.sh: $presses presses through $runner" >&2
fi
started=$(date +%s)
"$runner" --config "$tmp/action.xml" --bus "$address" \
  --param sip_uri=sip:door@example.org --param sip_account_id=door-account \
  --fire "$presses" --start-after 500 --interval 0 --wait-each --quiet --stats-every "${SOAK_STATS_EVERY:-5}" &
runner_pid=$!
if [ -n "${SOAK_SECONDS:-}" ]; then
  sleep "$SOAK_SECONDS"
  kill -INT "$runner_pid"
fi
status=0
wait "$runner_pid" || status=$?
runner_pid=
echo "soak.sh: runner exited with status $status after $(($(date +%s) - started)) s" >&2
exit "$status"

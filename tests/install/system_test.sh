#!/usr/bin/env bash
# The installed bus policy at work on a bus set up like a distribution's
# system bus (deny by default, the staged system.d and system-services
# folders), with every piece run as a real unprivileged user:
#   - a user other than the service's cannot own the service's name;
#   - vevo-sip, started as the service user, owns it;
#   - a host in the caller group places a call and vevo-sip sees it;
#   - the same host without the group is refused by the bus, and says so;
#   - only a member of the group reads the service's properties and
#     receives its signals; anyone else gets AccessDenied on Get and none
#     of the signals, though anyone may introspect the service;
#   - only the service's user sends the signals of its interfaces and its
#     object: a DtmfReceived or a PropertiesChanged of anyone else's is
#     refused by the bus, and a subscriber that matches it by interface and
#     member, not by sender, never sees it;
#   - another user who finds baresip's control port in /proc/net/tcp and
#     tells it to load a library of its own (insmod ../../../../PATH) runs
#     code as the service's user; once the packet filter is loaded, as
#     vevo-sip-filter.service loads it, the connect is refused and nothing
#     is loaded, while vevo-sip still drives its baresip. The same user's
#     connect to the TLS relay of a second account (whose registrar is
#     reached over TLS) is taken unfiltered and refused filtered.
# The install is staged with users and groups this machine has: the service
# runs as "daemon", callers are the group "users", the host is "nobody".
# vevo-sip and its baresip run in a network namespace of the test's own
# (testing/netns_bed.sh), where the filter is loaded.
# Needs root, to start processes as other users; exit 77 without root or
# where network namespaces cannot be made.
# Usage: system_test.sh BUILD_DIR PREFIX ACTION_XML FOREIGN_MODULE SIGNAL_SUBSCRIBER
set -euo pipefail

if (($(id -u) != 0)); then
  echo "skipped: not root (the test starts processes as other users)"
  exit 77
fi

build=$1
prefix=$2
action=$3
foreign_module=$4
subscriber=$5
control_attack=$(dirname "${BASH_SOURCE[0]}")/control_attack.sh
readonly service_user=daemon caller_group=users host_user=nobody host_group=nogroup
# shellcheck source=/dev/null
source "$build/contract.sh"
readonly name=$SIPCALL_BUS_NAME wait_s=20
# shellcheck source=../../testing/bed.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/bed.sh"
# shellcheck source=../../testing/netns_bed.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/netns_bed.sh"

dir() { sed -n "s/^$1=//p" "$build/install-dirs"; }
# World-readable, so that the unprivileged users can reach what is staged.
work=$(mktemp -d "${TMPDIR:-/tmp}/sipcall-system.XXXXXX")
chmod 0755 "$work"
pids=()

# Every process it started ends with it, whatever happens.
cleanup() {
  local status=$? pid
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  netns_bed_end
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
netns_bed_begin
netns_host door 10.199.0.3

fail() {
  echo "system test: FAILED: $*" >&2
  for log in "$work"/*.log; do
    echo "--- ${log##*/}:" >&2
    cat "$log" >&2
  done
  exit 1
}

# shellcheck source=wait_for.sh
source "$(dirname "${BASH_SOURCE[0]}")/wait_for.sh"

as_host() { setpriv --reuid="$host_user" --regid="$host_group" --clear-groups -- "$@"; }
as_caller() { setpriv --reuid="$host_user" --regid="$host_group" --groups="$caller_group" -- "$@"; }
as_service() { setpriv --reuid="$service_user" --regid="$service_user" --init-groups -- "$@"; }

# A loopback port of the door's namespace with the one above it free too
# (baresip takes it for TLS), as the SIP tests find theirs.
free_port() { netns_run door "$build/bin/sip-phone" --pick-port || fail "no free port"; }

# -- the staged install -----------------------------------------------------------

stage=$work/stage
DESTDIR=$stage cmake -DSIPCALL_SERVICE_USER="$service_user" -DSIPCALL_CALLER_GROUP="$caller_group" \
  -P "$build/cmake_install.cmake" >/dev/null
# The runner needs the host's libraries; on this machine the stand-ins are them.
DESTDIR=$stage cmake -DCMAKE_INSTALL_COMPONENT=standins -P "$build/cmake_install.cmake" >/dev/null
root=$stage$prefix
cp "$action" "$work/action.xml"
runner=$root/bin/sipcall-runner
plugin=$root/$(dir libdir)/sipcall/libsipcall.so
vevo_sip=$root/$(dir libexecdir)/vevo-sip

# -- a system-type bus --------------------------------------------------------------

mkdir -m 0755 "$work/bus"
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=$work/bus/socket</listen>
  <servicedir>$stage$(dir servicesdir)</servicedir>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
  </policy>
  <includedir>$stage$(dir policydir)</includedir>
</busconfig>
CONF
run_bus "$work" "$work/bus.conf" || fail "the bus did not start"
pids+=("$bus_pid")

owner_of_name() {
  dbus-send --bus="$address" --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetNameOwner "string:$name" >/dev/null 2>&1
}

# -- 1. only the service user may own the name ---------------------------------------

if as_host dbus-send --bus="$address" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.RequestName "string:$name" uint32:4 >"$work/rival.log" 2>&1; then
  fail "$host_user could own $name"
fi
grep -q 'AccessDenied' "$work/rival.log" || fail "$host_user's claim of $name was not refused by the policy"
echo "system test: $host_user may not own $name: $(head -n 1 "$work/rival.log")"

# -- 2. the service, as its own user, owns it ----------------------------------------

port=$(free_port)
door_port=$(free_port)   # nothing answers there: the call need not get through
control_port=$(free_port)
# The second account's registrar, over TLS, is never there: its relay
# listens all the same, on the port two accounts above its control port.
tls_port=$(free_port)
relay_port=$((control_port + 3))
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 1 -subj "/CN=system test CA" \
  2>/dev/null || fail "openssl could not make a CA"
chmod 0644 "$work/ca.pem"
cat >"$work/vevo-sip.conf" <<CONF
[sip]
listen=127.0.0.1:$port
control=127.0.0.1:$control_port
ca_file=$work/ca.pem
[account door-account]
aor=sip:door@127.0.0.1:$port
[account relayed]
aor=sip:relayed@127.0.0.1
registrar=sip:127.0.0.1:$tls_port;transport=tls
listen=127.0.0.1:$(free_port)
CONF
mkdir -m 0700 "$work/run"
chown "$service_user:" "$work/run"
RUNTIME_DIRECTORY=$work/run netns_run door setpriv --reuid="$service_user" --regid="$service_user" --init-groups -- \
  "$vevo_sip" --config "$work/vevo-sip.conf" --address "$address" >"$work/vevo-sip.log" 2>&1 &
pids+=($!)
wait_for "owner of $name" owner_of_name
wait_for "the TLS relay on $relay_port" grep -q "TLS relay to .* on 127.0.0.1:$relay_port\$" "$work/vevo-sip.log"
echo "system test: vevo-sip, run as $service_user, owns $name"

# -- the properties and signals: for the caller group only -----------------------------

get_state() { "$1" gdbus call --address "$address" --dest "$name" --object-path "$SIPCALL_OBJECT_PATH" \
  --method org.freedesktop.DBus.Properties.Get "$name" State; }
[[ $(get_state as_caller 2>&1) == "(<'idle'>,)" ]] || fail "a caller cannot read State: $(get_state as_caller 2>&1)"
if get_state as_host >"$work/stranger-get.log" 2>&1; then fail "$host_user read State outside $caller_group"; fi
grep -q 'AccessDenied' "$work/stranger-get.log" || fail "$host_user's Get was not refused by the policy"
echo "system test: a user outside $caller_group may not Get State: $(head -n 1 "$work/stranger-get.log")"
as_host gdbus introspect --address "$address" --dest "$name" --object-path "$SIPCALL_OBJECT_PATH" \
  >"$work/stranger-introspect.log" 2>&1 || fail "$host_user cannot introspect the service"
grep -q 'readonly s State' "$work/stranger-introspect.log" || fail "the introspection lacks State"
# Both watch the service, as a person would by hand, through all that follows.
for who in caller host; do
  "as_$who" gdbus monitor --address "$address" --dest "$name" >"$work/$who-monitor.log" 2>&1 &
  pids+=($!)
  wait_for "$who's monitor" grep -q 'is owned by' "$work/$who-monitor.log"
done

# -- 3 and 4. a host with and without the caller group ----------------------------------

calls_seen() { grep -c 'Call("' "$work/vevo-sip.log" || true; }

# Presses once a second until the host's log shows LINE: the first presses
# may come before the plugin has seen the service.
run_host() {  # log as-user line
  local log=$1 as=$2 line=$3 deadline=$((SECONDS + wait_s))
  mkfifo "$work/presses"
  "$as" "$runner" --bus "$address" --config "$work/action.xml" --plugin "$plugin" \
    --param "sip_uri=sip:door@127.0.0.1:$door_port" --param sip_account_id=door-account \
    <"$work/presses" >"$work/$log" 2>&1 &
  local host=$!
  pids+=("$host")
  exec 3>"$work/presses"
  until grep -q "$line" "$work/$log" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "the host never showed \"$line\""
    echo >&3
    sleep 1
  done
  exec 3>&-
  rm "$work/presses"
  wait "$host" || fail "the host ended with status $?"
}

run_host caller.log as_caller 'status DONE'
wait_for "call from a host in $caller_group in vevo-sip's transcript" grep -q 'Call("' "$work/vevo-sip.log"
echo "system test: a host in $caller_group placed a call: $(grep -m 1 'Call("' "$work/vevo-sip.log")"

before=$(calls_seen)
run_host stranger.log as_host 'AccessDenied'
grep -q 'Failed to finish make call action' "$work/stranger.log" ||
  fail "the refused host did not log the failed call"
(($(calls_seen) == before)) || fail "vevo-sip saw a call from a host outside $caller_group"
echo "system test: a host outside $caller_group was refused: $(grep -m 1 AccessDenied "$work/stranger.log")"

# The caller's call, still dialling where nothing answers, ends.
as_caller gdbus call --address "$address" --dest "$name" --object-path "$SIPCALL_OBJECT_PATH" \
  --method "$name.TerminateActiveCalls" >/dev/null || fail "the caller could not end its call"
wait_for "CallEnded at the caller's monitor" grep -q 'CallEnded' "$work/caller-monitor.log"
grep -q "PropertiesChanged ('$name', {'State': <'calling'>" "$work/caller-monitor.log" ||
  fail "the caller's monitor did not see State calling"
! grep -qE 'PropertiesChanged|CallEnded' "$work/host-monitor.log" ||
  fail "$host_user, outside $caller_group, received the service's signals"
echo "system test: the caller group saw $(grep -c 'PropertiesChanged' "$work/caller-monitor.log") PropertiesChanged" \
  "and $(grep -c 'CallEnded' "$work/caller-monitor.log") CallEnded; $host_user saw none"

# -- 5. only the service's user speaks for the service --------------------------------

# A host's rule that opens the door on "#" may match DtmfReceived by
# interface and member alone, as this subscriber, in the caller group, does.
for watched in "$SIPCALL_BUS_NAME.Events" "org.freedesktop.DBus.Properties PropertiesChanged"; do
  # shellcheck disable=SC2086 # an interface, and a member after it
  as_caller "$subscriber" "$address" $watched >>"$work/subscriber.log" 2>&1 &
  pids+=($!)
done
await "$work/subscriber.log" '^subscribed$' 2 || fail "the subscribers did not subscribe"
emit() {  # AS PATH SIGNAL ARGUMENTS...: a broadcast, as dbus-send sends one
  "$1" dbus-send --bus="$address" --type=signal "$2" "$3" "${@:4}" >>"$work/emit.log" 2>&1 || fail "dbus-send failed"
}
changed=org.freedesktop.DBus.Properties.PropertiesChanged
emit as_host "$SIPCALL_OBJECT_PATH" "$SIPCALL_BUS_NAME.Events.DtmfReceived" string:sip:spoof-host@x 'string:#'
emit as_host /org/example/Door "$SIPCALL_BUS_NAME.Events.DtmfReceived" string:sip:spoof-elsewhere@x 'string:#'
emit as_caller "$SIPCALL_OBJECT_PATH" "$SIPCALL_BUS_NAME.Events.DtmfReceived" string:sip:spoof-caller@x 'string:#'
emit as_host "$SIPCALL_OBJECT_PATH" "$changed" "string:$SIPCALL_BUS_NAME" dict:string:string:State,spoof-state array:string:
# Others' signals stay theirs to send, and the service's own get through.
emit as_host /org/example/Other "$changed" string:org.example.Other dict:string:string:Mood,unspoofed array:string:
emit as_service "$SIPCALL_OBJECT_PATH" "$SIPCALL_BUS_NAME.Events.DtmfReceived" string:sip:the-service@x string:7
# The bus delivers a broadcast in the order sent: once the last is in, the rest would be.
wait_for "another object's PropertiesChanged at the subscriber" grep -q 'unspoofed' "$work/subscriber.log"
wait_for "the service's own DtmfReceived at the subscriber" grep -q 'the-service' "$work/subscriber.log"
! grep -qE 'spoof-(host|elsewhere|caller|state)' "$work/subscriber.log" ||
  fail "the service's signals from another user reached the subscriber: $(grep -E 'spoof' "$work/subscriber.log")"
echo "system test: DtmfReceived and PropertiesChanged of the service's, sent by $host_user and by a caller," \
  "were refused by the bus; a subscriber by interface saw only: $(grep -c '^:' "$work/subscriber.log") signals," \
  "the service user's and another object's"

# -- 6. the control ports are the service's alone ---------------------------------------

# Another user, in a folder of its own, with a library of its own, tries
# the control ports (control_attack.sh).
mkdir -m 0777 "$work/attacker"
cp "$foreign_module" "$work/attacker/x.so"
cp "$control_attack" "$work/attacker/attack.sh"
chmod 0755 "$work/attacker/x.so" "$work/attacker/attack.sh"
attack() {
  rm -f "$work/attacker/x.so.ran"
  netns_run door setpriv --reuid="$host_user" --regid="$host_group" --clear-groups -- \
    "$work/attacker/attack.sh" "$service_user" "$work/attacker/x" >"$work/attack.log" 2>&1 || true
}
# Unfiltered, the control port takes it, and baresip runs the library as the service's user.
attack
grep -q "port $control_port insmod " "$work/attack.log" || fail "the attack found no control port: $(cat "$work/attack.log")"
grep -q "port $relay_port insmod " "$work/attack.log" || fail "the attack found no relay port: $(cat "$work/attack.log")"
wait_for "the library run by baresip" test -s "$work/attacker/x.so.ran"
[[ $(cat "$work/attacker/x.so.ran") == "uid $(id -u "$service_user")" ]] || fail "the library ran as $(cat "$work/attacker/x.so.ran")"
echo "system test: unfiltered, $host_user made baresip run its library as $service_user: $(grep -c '"response":true' "$work/attack.log") port answered"

# The attack took vevo-sip's control links, which it makes anew: every one
# is back before the filter is loaded, so that none comes back after.
links_all_back() {
  (($(grep -c 'the control link to baresip is back' "$work/vevo-sip.log" || true) ==
    $(grep -c 'the control link to baresip ended' "$work/vevo-sip.log" || true)))
}
wait_for "vevo-sip's control links made anew" links_all_back

# The filter, as vevo-sip-filter.service loads it: written as the service's user, loaded by root.
netns_run door setpriv --reuid="$service_user" --regid="$service_user" --init-groups -- \
  "$vevo_sip" --print-filter --config "$work/vevo-sip.conf" >"$work/filter.nft" 2>"$work/filter.log" ||
  fail "--print-filter failed: $(cat "$work/filter.log")"
netns_run door nft -f "$work/filter.nft" || fail "nft refused the ruleset"
links=$(grep -c 'the control link to baresip is back' "$work/vevo-sip.log" || true)
attack
grep -qx "port $control_port refused" "$work/attack.log" || fail "the control port took $host_user's connect: $(cat "$work/attack.log")"
grep -qx "port $relay_port refused" "$work/attack.log" || fail "the relay took $host_user's connect: $(cat "$work/attack.log")"
sleep 1
[[ ! -e $work/attacker/x.so.ran ]] || fail "baresip ran the library once the filter was loaded"
(($(grep -c 'the control link to baresip is back' "$work/vevo-sip.log" || true) == links)) ||
  fail "vevo-sip's control link was taken once the filter was loaded"
# The service's own user still reaches its baresip.
as_caller gdbus call --address "$address" --dest "$name" --object-path "$SIPCALL_OBJECT_PATH" \
  --method "$name.Call" "sip:door@127.0.0.1:$door_port" door-account >/dev/null || fail "a Call failed once the filter was loaded"
await "$work/vevo-sip.log" 'Call\(.*-> calling' 2 || fail "no call dialled through the filtered control port"
echo "system test: filtered, $host_user's connects to the control port and the TLS relay were refused and nothing" \
  "was loaded: $(grep -E "port ($control_port|$relay_port) " "$work/attack.log" | paste -sd' ')"

#!/usr/bin/env bash
# Real calls end to end on loopback: the host runner and the plugin press
# (or, in service-codes, a plain D-Bus client calls),
# vevo-sip places and answers calls on its baresip, and the flat's phone
# is where each case is checked. Every case has one shape: the parts come
# up, the case's steps run, and the flat's, the host's and the service's
# lines must show what the case expects.
#
# Usage: e2e_test.sh CASE BUILD_DIR
set -euo pipefail

case_name=${1:?usage: e2e_test.sh CASE BUILD_DIR}
build=$(cd "${2:?usage: e2e_test.sh CASE BUILD_DIR}" && pwd)
# shellcheck source=../../testing/bed.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/bed.sh"
sip_bed_begin

flat() { await "$work/phone.log" "^phone: $1" "${2:-1}" || bed_fail "the flat never saw: $1 (${2:-1})"; }
door() { await "$work/vevo.log" "^vevo: $1" "${2:-1}" || bed_fail "the door never saw: $1 (${2:-1})"; }
lacks() { ! grep -qE -- "$2" "$work/$1.log" || bed_fail "$1.log should not hold: $2"; }
all_done() {
  [[ $(count "$work/runner.log" '^status DONE$') -eq $1 ]] || bed_fail "expected $1 presses ending DONE"
}
# A press that rings the flat, which answers.
call_answered() {
  local n=${1:-1}
  press
  flat "incoming call from $door_uri" "$n"
  phone_do accept
  flat "established with" "$n"
  door "call established" "$n"
}

runner_options=()
[[ $case_name == alternate-off ]] && runner_options=(--param alternate_call_terminate=0)
[[ $case_name == unknown-account ]] && runner_options=(--param sip_account_id=nobody)

bed_bus
bed_phone
vevo_extra=
[[ $case_name == password-kept-private ]] && vevo_extra=$'auth_user=door\npassword=Sesame-4711\n'
if [[ $case_name == accounts-chosen ]]; then
  # A second account that differs from the first in more than its user,
  # and one that this door's baresip lost from its accounts file.
  vevo_extra=$'[account side]\naor=sip:side@127.0.0.1:@PORT@;transport=udp\n[account lost]\naor=sip:lost@127.0.0.1:@PORT@\n'
  printf '#!/bin/sh\nsed -i "/<sip:lost@/d" "$2/accounts"\nexec baresip "$@"\n' >"$work/baresip-lost"
  chmod +x "$work/baresip-lost"
  vevo_options=(--baresip "$work/baresip-lost")
fi
if [[ $case_name == control-port-fixed ]]; then
  control_port=$(bed_free_port)
  vevo_sip_lines="control=127.0.0.1:$control_port"$'\n'
fi
bed_vevo "$vevo_extra"
[[ $case_name == service-codes || $case_name == accounts-chosen || $case_name == observed-* ]] ||
  bed_runner "${runner_options[@]}"

# service METHOD [URI ACCOUNT]: calls vevo-sip as a plain D-Bus client would;
# prints the vevo-error-quark code of a failure, or "ok".
service() {
  local reply
  if reply=$(gdbus call --address "$address" --dest "$SIPCALL_BUS_NAME" --object-path "$SIPCALL_OBJECT_PATH" --method "$SIPCALL_BUS_NAME.$1" "${@:2}" 2>&1); then
    echo ok
  else
    grep -oE '_vevo_2derror_2dquark\.Code[0-9]+' <<<"$reply" | grep -oE '[0-9]+$' || echo "$reply"
  fi
}
expect_code() {  # WANT METHOD ARGS...
  local got
  got=$(service "${@:2}")
  [[ $got == "$1" ]] || bed_fail "$2 ${*:3}: expected $1, got $got"
}

# The service as a person watching it by hand sees it: gdbus monitor for
# its signals, in watch.log, and its properties read with Get.
watch_service() {
  gdbus monitor --address "$address" --dest "$SIPCALL_BUS_NAME" >"$work/watch.log" 2>&1 &
  bed_pids+=($!)
  # Printed once its match rules are in place.
  await "$work/watch.log" "is owned by" 1 || bed_fail "gdbus monitor did not start"
}
property() {
  gdbus call --address "$address" --dest "$SIPCALL_BUS_NAME" --object-path "$SIPCALL_OBJECT_PATH" \
    --method org.freedesktop.DBus.Properties.Get "$SIPCALL_BUS_NAME" "$1"
}
# expect_states "S1 S2 ...": the values State was announced with, in order, within $wait_s.
expect_states() {
  local deadline=$((SECONDS + wait_s)) seen
  while :; do
    seen=$(grep -oE "'State': <'[a-z]+'>" "$work/watch.log" | cut -d"'" -f4 | paste -sd' ') || true
    [[ $seen == "$1" ]] && break
    ((SECONDS < deadline)) || bed_fail "State went: '$seen', expected '$1'"
    sleep 0.02
  done
  [[ $(property State) == "(<'${1##* }'>,)" ]] || bed_fail "State reads $(property State), expected ${1##* }"
}
# expect_calls DIRECTION PEER ACCOUNT STATE: Calls holds exactly that one call.
expect_calls() {
  local calls
  calls=$(property Calls)
  [[ $(grep -o "'peer'" <<<"$calls" | wc -l) -eq 1 ]] || bed_fail "Calls is not one call: $calls"
  local key value
  for key in direction peer account state; do
    case $key in direction) value=$1 ;; peer) value=$2 ;; account) value=$3 ;; state) value=$4 ;; esac
    grep -qF "'$key': <'$value'>" <<<"$calls" || bed_fail "Calls lacks $key $value: $calls"
  done
}
# ended N PEER REASON-REGEX: the Nth CallEnded names PEER, door-account and a matching reason.
ended() {
  await "$work/watch.log" 'CallEnded' "$1" || bed_fail "no CallEnded number $1"
  grep -E "CallEnded \('$2', 'door-account', '$3'\)$" "$work/watch.log" | sed -n "$1p" | grep -q . ||
    bed_fail "CallEnded $1 is not ($2, door-account, $3)"
}

case $case_name in
  placed-and-answered)
    call_answered
    all_done 1
    ;;
  press-while-established-hangs-up)
    call_answered
    press
    flat "closed with $door_uri"
    door 'TerminateActiveCalls\(\) -> ending 1 call'
    all_done 2
    ;;
  ringing-then-press-answers)
    phone_do dial "$door_uri"
    door "incoming call from $flat_uri"
    press
    door 'Answer\(\) -> answering'
    flat "established with $door_uri"
    all_done 1
    ;;
  alternate-off)
    call_answered
    press
    door 'Call\(.*error 2: A call is already active'
    all_done 2
    # vevo-sip answers requests in order: once it has answered one more, a
    # hang-up of that press would be in its transcript.
    expect_code 1 Answer
    lacks vevo 'TerminateActiveCalls'
    lacks phone '^phone: closed'
    ;;
  unknown-account)
    press
    door 'Call\(.*"nobody"\) -> error 6: Unknown account "nobody"'
    await "$work/runner.log" '^log .*Unknown account' 1 || bed_fail "the plugin did not log the failure"
    all_done 1
    lacks phone '^phone: incoming'
    ;;
  flat-rejects)
    press
    flat "incoming call from $door_uri"
    phone_do hangup
    door "call with $flat_uri closed"
    # The door is free again: the next press rings the flat anew.
    press
    flat "incoming call from $door_uri" 2
    all_done 2
    ;;
  baresip-killed-mid-call)
    call_answered
    old=$(bed_door_baresip)
    kill -KILL "$old"
    door 'baresip killed by signal 9; 1 call ended; restarting'
    door 'SIP stack ready' 2
    [[ $(bed_door_baresip) != "$old" ]] || bed_fail "baresip was not restarted"
    press
    flat "incoming call from $door_uri" 2
    door 'Call\(.*-> calling from door-account' 2
    all_done 2
    ;;
  baresip-stuck)
    # A baresip that answers nothing: the press still ends, within the
    # command's bounded time, and the stuck baresip is replaced.
    old=$(bed_door_baresip)
    kill -STOP "$old"
    press
    door 'Call\(.*-> error 10: The SIP stack did not answer [a-z]+ in time'
    await "$work/runner.log" '^log .*did not answer' 1 || bed_fail "the plugin did not log the failure"
    door 'SIP stack ready' 2
    [[ $(bed_door_baresip) != "$old" ]] || bed_fail "the stuck baresip was not replaced"
    press
    flat "incoming call from $door_uri"
    all_done 2
    ;;
  password-kept-private)
    # baresip's folder is private, its accounts file too, and the password
    # shows nowhere in what vevo-sip prints.
    folder=$(bed_door_folder)
    [[ $(stat -c %a "$folder") == 700 && $(stat -c %a "$folder/accounts") == 600 ]] ||
      bed_fail "modes: $(stat -c '%a %n' "$folder" "$folder"/*)"
    grep -q 'auth_pass=Sesame-4711' "$folder/accounts" || bed_fail "the password did not reach baresip"
    call_answered
    press
    flat "closed with $door_uri"
    lacks vevo 'Sesame'
    ;;
  service-codes)
    # The codes as a plain client sees them, with no plugin in between.
    expect_code ok Call "$flat_uri" ""
    flat "incoming call from $door_uri"
    expect_code 2 Call "$flat_uri" door-account
    expect_code ok TerminateActiveCalls
    flat "closed with $door_uri"
    phone_do dial "$door_uri"
    door "incoming call from $flat_uri"
    expect_code 4 Call "$flat_uri" ""
    expect_code ok Answer
    flat "established with $door_uri"
    expect_code 1 Answer
    expect_code ok TerminateActiveCalls
    flat "closed with $door_uri" 2
    expect_code 6 Call "$flat_uri" nobody
    expect_code 9 Call "door" ""
    [[ $(count "$work/phone.log" '^phone: incoming') -eq 1 ]] || bed_fail "a refused Call reached the flat"
    ;;
  control-port-fixed)
    # baresip's control port is the one configured, on every run.
    grep -qx "ctrl_tcp_listen 127.0.0.1:$control_port" "$(bed_door_folder)/config" || bed_fail "control port not used"
    call_answered
    kill -KILL "$(bed_door_baresip)"
    door 'SIP stack ready' 2
    grep -qx "ctrl_tcp_listen 127.0.0.1:$control_port" "$(bed_door_folder)/config" || bed_fail "control port changed"
    press
    flat "incoming call from $door_uri" 2
    ;;
  stopped-mid-call)
    # An orderly stop ends the call at the flat too, not only at the door.
    call_answered
    kill -TERM "$vevo_pid"
    flat "closed with $door_uri"
    status=0
    wait "$vevo_pid" || status=$?
    [[ $status -eq 0 ]] || bed_fail "vevo-sip exited with status $status when stopped"
    door 'stopping: baresip ends 1 call and quits'
    lacks vevo 'killed by signal'
    ;;
  accounts-chosen)
    # Each Call leaves from the account it names, parameters and all; one
    # that baresip cannot select is refused and dials nothing.
    side_uri="sip:side@127.0.0.1:$door_port"
    expect_code ok Call "$flat_uri" side
    flat "incoming call from $side_uri"
    door 'Call\(.*"side"\) -> calling from side'
    expect_code ok TerminateActiveCalls
    flat "closed with $side_uri"
    expect_code 12 Call "$flat_uri" lost
    door 'Call\(.*"lost"\) -> error 12: The SIP stack did not select account lost'
    expect_code ok Call "$flat_uri" door-account
    flat "incoming call from $door_uri"
    [[ $(count "$work/phone.log" '^phone: incoming') -eq 2 ]] || bed_fail "the refused Call reached the flat"
    ;;
  hostile-caller)
    # A caller whose From header holds ESC sequences, a BEL and a CR, sent
    # raw as no phone would, to the door and to the flat: baresip reports
    # them in the caller's address, and both show them escaped.
    port=$(bed_free_port)
    from=$'"Evil\e[2J" <sip:ev\e]0;owned\a\e[2Jil\r@127.0.0.1:'"$port>;tag=hostile"
    sdp=$'v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio '"$port"$' RTP/AVP 0\r\n'
    for to in "$door_uri" "$flat_uri"; do
      printf -v invite 'INVITE %s SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%s;branch=z9hG4bK-%s;rport\r\nMax-Forwards: 70\r\nFrom: %s\r\nTo: <%s>\r\nCall-ID: hostile-%s@127.0.0.1\r\nCSeq: 1 INVITE\r\nContact: <sip:evil@127.0.0.1:%s>\r\nContent-Type: application/sdp\r\nContent-Length: %s\r\n\r\n%s' \
        "$to" "$port" "${to##*:}" "$from" "$to" "${to##*:}" "$port" "${#sdp}" "$sdp"
      # In one write, so in one datagram.
      printf '%s' "$invite" >"/dev/udp/127.0.0.1/${to##*:}"
    done
    shown='incoming call from sip:ev\\x1B\]0;owned\\x07\\x1B\[2Jil\\r@127\.0\.0\.1:'"$port"
    door "$shown"' \(ringing\)$'
    flat "$shown"'$'
    lacks vevo $'[\e\a\r]'
    lacks phone $'[\e\a\r]'
    ;;
  observed-call-to-flat)
    watch_service
    [[ $(property State) == "(<'idle'>,)" ]] || bed_fail "not idle at first: $(property State)"
    expect_code ok Call "$flat_uri" ""
    flat "incoming call from $door_uri"
    phone_do accept
    expect_states "calling active"
    expect_calls outgoing "$flat_uri" door-account established
    expect_code ok TerminateActiveCalls
    expect_states "calling active idle"
    ended 1 "$flat_uri" '.+'
    [[ $(property Calls) == "(<@aa{sv} []>,)" ]] || bed_fail "Calls not empty: $(property Calls)"
    ;;
  observed-call-from-flat)
    watch_service
    phone_do dial "$door_uri"
    door "incoming call from $flat_uri"
    expect_states "ringing"
    expect_calls incoming "$flat_uri" door-account ringing
    expect_code 4 Call "$flat_uri" ""
    expect_code ok Answer
    expect_states "ringing active"
    expect_calls incoming "$flat_uri" door-account established
    phone_do hangup
    expect_states "ringing active idle"
    ended 1 "$flat_uri" '.+'
    ;;
  observed-flat-rejects)
    watch_service
    expect_code ok Call "$flat_uri" ""
    flat "incoming call from $door_uri"
    phone_do hangup
    expect_states "calling idle"
    ended 1 "$flat_uri" '486 .+'
    ;;
  observed-baresip-killed)
    watch_service
    expect_code ok Call "$flat_uri" ""
    flat "incoming call from $door_uri"
    phone_do accept
    expect_states "calling active"
    # A second call, from the flat, rings on top of the first.
    phone_do dial "$door_uri"
    door "incoming call from $flat_uri"
    expect_states "calling active ringing"
    kill -KILL "$(bed_door_baresip)"
    door 'baresip killed by signal 9; 2 calls ended; restarting'
    expect_states "calling active ringing idle"
    ended 1 "$flat_uri" 'the SIP stack restarted'
    ended 2 "$flat_uri" 'the SIP stack restarted'
    [[ $(count "$work/watch.log" CallEnded) -eq 2 ]] || bed_fail "not one CallEnded for each call"
    ;;
  *)
    echo "e2e_test: unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "e2e $case_name: passed"

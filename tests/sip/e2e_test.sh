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
# door_ctrl COMMAND [PARAMS]: a command to the door's baresip (the one of
# pid $ctrl_pid when set) over its ctrl_tcp port, as any local user can send
# one: ctrl_tcp takes the newest connection and drops vevo-sip's.
door_ctrl() {
  local port json folder
  folder=$(tr '\0' '\n' <"/proc/${ctrl_pid:-$(bed_door_baresip)}/cmdline" | sed -n '/^-f$/{n;p}')
  port=$(sed -n 's/^ctrl_tcp_listen 127.0.0.1://p' "$folder/config")
  json="{\"command\":\"$1\",\"params\":\"${2:-}\",\"token\":\"x\"}"
  exec 5<>"/dev/tcp/127.0.0.1/$port"
  printf '%d:%s,' "${#json}" "$json" >&5
  sleep 0.3
  exec 5>&-
}
# sip_datagram TEXT: one SIP request to the door over UDP, as a peer sends
# it; TEXT is printf's format, with \r\n line ends.
sip_datagram() {
  # bash writes a line at a time, a datagram each; cat writes a file at once.
  # shellcheck disable=SC2059
  printf "$1" >"$work/datagram"
  cat "$work/datagram" >"/dev/udp/127.0.0.1/$door_port"
}
# replaced SIGNAL LINE: sends SIGNAL to the door's baresip, awaits LINE,
# and checks that a new baresip took its place.
replaced() {
  local old
  old=$(bed_door_baresip)
  kill "-$1" "$old"
  door "$2"
  door 'SIP stack ready' 2
  [[ $(bed_door_baresip) != "$old" ]] || bed_fail "baresip (pid $old) was not replaced"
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
if [[ $case_name == registrar-* ]]; then
  # Door and flat register with the registrar; calls go through it. Over
  # TLS, the door's signalling is TLS and the flat's UDP.
  bed_registrar "${case_name#registrar-}"
  door_aor=$(registrar_aor door)
  password_file=$work/door.password
  if [[ $case_name =~ ^registrar-(wrong-password|forbidden)$ ]]; then
    password_file=$work/wrong.password
    (umask 077 && echo 'Sesame-4712' >"$password_file")
  fi
fi
# SIP over TLS carries the keys of mandatory SDES-SRTP, both ways.
[[ $case_name != registrar-tls* ]] || phone_options=(--media-encryption srtp-mand)
if [[ $case_name == registrar-linphone ]]; then
  bed_linphone
elif [[ $case_name == registrar-zero-expires ]]; then
  # The flat's baresip would renew there without end too: it registers nowhere.
  registrar_port='' bed_phone
else
  bed_phone
  [[ $case_name != registrar-* ]] || flat "registered \(200 OK\)"
fi
vevo_extra=
[[ $case_name =~ ^(password-kept-private|vevo-killed)$ ]] && vevo_extra=$'auth_user=door\npassword=Sesame-4711\n'
# Forged callers that write the flat's address pass as the flat: accept_from
# reads a header that any caller writes.
[[ $case_name == forged-callers-* ]] && vevo_extra=$'accept_from=sip:flat@127.0.0.1:*\n'
[[ $case_name == ring-timeout ]] && vevo_extra=$'ring_timeout=2\n'
if [[ $case_name == vevo-killed ]]; then
  export RUNTIME_DIRECTORY=$work/run
  mkdir -m 0755 "$RUNTIME_DIRECTORY"
fi
if [[ $case_name == accounts-chosen ]]; then
  # A second account that differs from the first in more than its user,
  # and one that another local user deletes from its baresip; each account
  # has a baresip of its own.
  side_port=$(bed_free_port)
  lost_port=$(bed_free_port)
  vevo_extra="[account side]"$'\n'"aor=sip:side@127.0.0.1:$side_port;transport=udp"$'\n'"listen=127.0.0.1:$side_port"$'\n'
  vevo_extra+="[account lost]"$'\n'"aor=sip:lost@127.0.0.1:$lost_port"$'\n'"listen=127.0.0.1:$lost_port"$'\n'
fi
# The liveness command comes every 20 s.
[[ $case_name == stopped-while-idle ]] && wait_s=40
if [[ $case_name == control-port-fixed ]]; then
  control_port=$(bed_free_port)
  vevo_sip_lines="control=127.0.0.1:$control_port"$'\n'
fi
if [[ $case_name == control-port-impostor ]]; then
  # A process of the test (a dbus-daemon on TCP) listens on the fixed
  # control port before baresip can: vevo-sip sends it nothing, says so,
  # and gives up after the runs that never came up.
  control_port=$(bed_free_port)
  cat >"$work/impostor.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>tcp:host=127.0.0.1,port=$control_port</listen></busconfig>
CONF
  dbus-daemon --config-file="$work/impostor.conf" --nofork >/dev/null 2>&1 &
  bed_pids+=("$!")
  until (exec 6<>"/dev/tcp/127.0.0.1/$control_port") 2>/dev/null; do sleep 0.05; done
  door_port=$(bed_free_port)
  printf '[sip]\nlisten=127.0.0.1:%s\ncontrol=127.0.0.1:%s\n[account door-account]\naor=sip:door@127.0.0.1:%s\n' \
    "$door_port" "$control_port" "$door_port" >"$work/vevo.conf"
  status=0
  timeout 60 "$vevo_sip" --config "$work/vevo.conf" --address "$address" >"$work/vevo.log" 2>"$work/vevo.err" ||
    status=$?
  [[ $status -eq 1 ]] || bed_fail "vevo-sip exited with status $status, not 1"
  door "the control port 127.0.0.1:$control_port is listened on by another process than baresip \(pid [0-9]+\): nothing is sent to it" 3
  lacks vevo 'SIP stack ready'
  grep -q 'or the control port free' "$work/vevo.err" || bed_fail "vevo-sip said: $(cat "$work/vevo.err")"
  echo "e2e $case_name: passed"
  exit 0
fi
if [[ $case_name == registrar-* ]]; then
  vevo_extra="registrar=$registrar_uri"$'\n'"auth_user=door"$'\n'"password_file=$password_file"$'\n'
fi
if [[ $case_name == registrar-tls* ]]; then
  # The registrar by its address, whose certificate must name it, or by
  # the name localhost, with an AOR that says nothing of TLS.
  tls_host=127.0.0.1
  [[ $case_name != registrar-tls-name ]] || tls_host=localhost
  vevo_sip_lines="ca_file=$registrar_ca"$'\n'
  vevo_extra="registrar=sip:$tls_host:$registrar_tls_port;transport=tls"$'\n'"auth_user=door"$'\n'
  vevo_extra+="password_file=$password_file"$'\n'"media_encryption=srtp-mand"$'\n'
  [[ $tls_host == localhost ]] || door_aor+=";transport=tls"
  if [[ $case_name == registrar-tls-relay-life ]]; then
    # Fixed, so that one firewall rule names both: the relay takes the port above the control port.
    control_port=$(bed_free_port)
    vevo_sip_lines+="control=127.0.0.1:$control_port"$'\n'
  fi
fi
if [[ $case_name =~ ^registrar-(wrong-password|forbidden|zero-expires)$ ]]; then
  # The refusal comes within milliseconds of the start, before a client
  # could name the service: a monitor of the whole bus sees its signals.
  dbus-monitor --address "$address" "type='signal',member='PropertiesChanged'" >"$work/signals.log" 2>&1 &
  bed_pids+=($!)
  await "$work/signals.log" "NameAcquired" 1 || bed_fail "dbus-monitor did not start"
fi
bed_vevo "$vevo_extra"
# The flat sees the door's address without its transport.
[[ $case_name != registrar-tls* ]] || door_uri=$(registrar_aor door)
[[ $case_name =~ ^(service-codes|registrar-wrong-password|registrar-forbidden|registrar-zero-expires|registrar-tls-self-signed|registrar-tls-other-name|accounts-chosen|latin1-caller|vevo-killed|observed-.*|ring-timeout)$ ]] ||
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
  forged-callers-leave-room)
    # Four forged INVITEs that claim to be the flat (baresip's default
    # call_max_calls is 4): each newer one ends the one that rang
    # before it, so they never fill baresip's calls, and the flat's own call
    # after them rings, takes the last one's place, and is answered by the
    # next press.
    for n in 1 2 3 4; do
      sip_datagram "INVITE sip:door@127.0.0.1:$door_port SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKforged$n;rport\r\nFrom: <sip:flat@127.0.0.1:5999>;tag=forged$n\r\nTo: <sip:door@127.0.0.1:$door_port>\r\nCall-ID: forged-$n\r\nCSeq: 1 INVITE\r\nContact: <sip:flat@127.0.0.1:9>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
    done
    door 'incoming call from sip:flat@127.0.0.1:5999' 4
    door 'call with sip:flat@127.0.0.1:5999 closed \(a newer incoming call took its place\)' 3
    phone_do dial "$door_uri"
    door "incoming call from $flat_uri"
    door 'call with sip:flat@127.0.0.1:5999 closed \(a newer incoming call took its place\)' 4
    press
    door 'Answer\(\) -> answering'
    flat "established with $door_uri"
    lacks phone 'Max Calls'
    all_done 1
    ;;
  forged-callers-beside-established)
    # The flat's call is established; forged INVITEs that claim to be the
    # flat ring beside it. State stays active, so the next press meets 2
    # and hangs up, every call, not answering the stranger (which Answer
    # would refuse, 12, leaving the visitor unable to end the call).
    call_answered
    for n in 1 2 3 4; do
      sip_datagram "INVITE sip:door@127.0.0.1:$door_port SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKbeside$n;rport\r\nFrom: <sip:flat@127.0.0.1:5999>;tag=beside$n\r\nTo: <sip:door@127.0.0.1:$door_port>\r\nCall-ID: beside-$n\r\nCSeq: 1 INVITE\r\nContact: <sip:flat@127.0.0.1:9>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
    done
    door 'incoming call from sip:flat@127.0.0.1:5999' 4
    [[ $(property State) == "(<'active'>,)" ]] || bed_fail "State beside an established call: $(property State)"
    press
    door 'Call\(.*-> error 2: A call is already active'
    door 'TerminateActiveCalls\(\) -> ending [0-9]+ calls'
    flat "closed with $door_uri"
    lacks vevo 'Answer\(\)'
    all_done 2
    ;;
  ring-timeout)
    # Nobody presses: the flat's call rings ring_timeout (2 s here) and is
    # ended, CallEnded saying why.
    watch_service
    phone_do dial "$door_uri"
    door "incoming call from $flat_uri"
    rang_at=$SECONDS
    ended 1 "$flat_uri" 'not answered within 2 s'
    door "call with $flat_uri closed \(not answered within 2 s\)"
    flat "closed with $door_uri \(486 Rejected\)"
    ((SECONDS - rang_at <= 4)) || bed_fail "the call rang $((SECONDS - rang_at)) s"
    expect_states "ringing idle"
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
    replaced KILL 'baresip killed by signal 9; 1 call ended; restarting'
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
    # The accounts went over the control link: no file holds the password.
    ! grep -rq 'Sesame' "$folder" || bed_fail "the password is on disk in $folder"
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
    side_uri="sip:side@127.0.0.1:$side_port"
    expect_code ok Call "$flat_uri" side
    flat "incoming call from $side_uri"
    door 'Call\(.*"side"\) -> calling from side'
    expect_code ok TerminateActiveCalls
    flat "closed with $side_uri"
    # Another local user takes the lost account's control link and deletes it.
    ctrl_pid=$(grep -oE 'account lost: baresip started \(pid [0-9]+\)' "$work/vevo.log" | tail -n1 | tr -dc 0-9)
    door_ctrl uadel "sip:lost@127.0.0.1:$lost_port"
    door 'account lost: the control link to baresip is back'
    # Its baresip has no account left to dial from: the dial itself fails.
    expect_code 12 Call "$flat_uri" lost
    door 'Call\(.*"lost"\) -> error 12: The SIP stack refused dial'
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
  control-link-taken)
    # Any local user's connect takes the control link: vevo-sip makes it
    # anew. What the newcomer dialled meanwhile, while the door held no
    # call, is found once the link is back, and ended; and a call lives on
    # until it is ended, with a BYE.
    door_ctrl dial "sip:intruder@127.0.0.1:$(bed_free_port)"
    door 'the control link to baresip is back'
    door 'a call with sip:intruder@.* that the SIP stack has and this service does not hold: ended'
    call_answered
    door_ctrl listcalls
    door 'the control link to baresip is back' 2
    press
    flat "closed with $door_uri"
    door 'TerminateActiveCalls\(\) -> ending 1 call'
    lacks vevo 'killed by signal|baresip is gone'
    ;;
  refer-dials-nothing)
    # The flat transfers the door's call to itself: baresip would dial it
    # anew, unseen by vevo-sip. It refuses the REFER instead.
    call_answered
    phone_do transfer "$flat_uri"
    flat 'transfer failed: 501'
    sleep 1
    [[ $(count "$work/phone.log" '^phone: incoming') -eq 1 ]] || bed_fail "the REFER made the door dial"
    ;;
  latin1-caller)
    # A caller whose URI is Latin-1, not UTF-8: its events must still count.
    invite="INVITE sip:door@127.0.0.1:$door_port SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKl1;rport\r\nFrom: <sip:m\xfcller@127.0.0.1:9>;tag=l1\r\nTo: <sip:door@127.0.0.1:$door_port>\r\nCall-ID: latin1-caller\r\nCSeq: 1 INVITE\r\nContact: <sip:m\xfcller@127.0.0.1:9>\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
    sip_datagram "$invite"
    door 'incoming call from sip:m.*ller@127.0.0.1:9'
    expect_code 4 Call "$flat_uri" ""
    sip_datagram "${invite//INVITE/CANCEL}"
    door 'call with sip:m.*ller@127.0.0.1:9 closed'
    expect_code ok Call "$flat_uri" ""
    flat "incoming call from $door_uri"
    ;;
  stopped-while-idle)
    # A stopped baresip, with nothing asked of it, is found and replaced.
    replaced STOP 'baresip did not answer listcalls within 3000 ms: it is stopped or hung'
    press
    flat "incoming call from $door_uri"
    ;;
  vevo-killed)
    # Killed, vevo-sip leaves its folder behind, but no password in it; the
    # next start removes it.
    folder=$(bed_door_folder)
    baresip_pid=$(bed_door_baresip)
    kill -KILL "$vevo_pid"
    while kill -0 "$baresip_pid" 2>/dev/null; do sleep 0.05; done
    [[ -d $folder ]] || bed_fail "no folder was left to remove"
    ! grep -rq 'Sesame' "$RUNTIME_DIRECTORY" || bed_fail "the password stayed on disk"
    bed_vevo "$vevo_extra"
    [[ ! -e $folder ]] || bed_fail "the dead run's folder $folder stayed"
    [[ $(find "$RUNTIME_DIRECTORY" -mindepth 1 -maxdepth 1 | wc -l) -eq 1 ]] || bed_fail "$(ls "$RUNTIME_DIRECTORY")"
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
    # The established call comes first: State stays active.
    sleep 0.3
    expect_states "calling active"
    kill -KILL "$(bed_door_baresip)"
    door 'baresip killed by signal 9; 2 calls ended; restarting'
    expect_states "calling active idle"
    ended 1 "$flat_uri" 'the SIP stack restarted'
    ended 2 "$flat_uri" 'the SIP stack restarted'
    [[ $(count "$work/watch.log" CallEnded) -eq 2 ]] || bed_fail "not one CallEnded for each call"
    ;;
  registrar-call)
    # Registered with digest authentication; a press rings the flat through
    # the registrar, and the codes, Answer and hang-up work through it.
    watch_service
    door 'account door-account is registered'
    grep -qF "'registration': <'registered'>" <<<"$(property Accounts)" || bed_fail "Accounts: $(property Accounts)"
    call_answered
    expect_code 2 Call "$flat_uri" ""
    press
    flat "closed with $door_uri"
    phone_do dial "$door_uri"
    door "incoming call from $flat_uri"
    expect_code 4 Call "$flat_uri" ""
    expect_code ok Answer
    flat "established with $door_uri" 2
    expect_code ok TerminateActiveCalls
    flat "closed with $door_uri" 2
    [[ $(count "$work/registrar.log" "registrar: INVITE $flat_uri from $door_uri") -ge 1 ]] ||
      bed_fail "the door's INVITE did not go through the registrar"
    all_done 2
    ;;
  registrar-tls | registrar-tls-name)
    # Registering and calling both ways over TLS, through the door's relay,
    # which checks the registrar's certificate against the CA the test made
    # and its address (or its name); with mandatory SRTP, whose keys travel
    # in that TLS. The registrar opens no connection of its own, so the
    # flat's hang-ups reach the door over the door's own, as every request does.
    door 'account door-account is registered'
    relay_config=$(bed_door_folder)/tls-relay-0.conf
    check=checkIP
    [[ $tls_host != localhost ]] || check=checkHost
    for line in "connect = $tls_host:$registrar_tls_port" 'verifyChain = yes' "$check = $tls_host" "CAfile = $registrar_ca"; do
      grep -qxF "$line" "$relay_config" || bed_fail "the relay's configuration lacks $line: $(cat "$relay_config")"
    done
    call_answered
    door "call established with $flat_uri\$"
    phone_do hangup
    door "call with $flat_uri closed"
    phone_do dial "$door_uri"
    door "incoming call from $flat_uri"
    press
    flat "established with" 2
    press
    flat "closed with" 2
    phone_do dial "$door_uri"
    door "incoming call from $flat_uri" 2
    press
    flat "established with" 3
    phone_do hangup
    door "call with $flat_uri closed" 3
    [[ $(count "$work/registrar.log" "registrar: REGISTER .* from sip:door@") -ge 1 ]] || bed_fail "no REGISTER"
    all_done 4
    ;;
  registrar-tls-self-signed | registrar-tls-other-name)
    # The relay refuses a certificate of the registrar's own, and one from
    # the CA for another name: the account fails with why, and no REGISTER
    # of the door's reaches the registrar's SIP logic.
    why='certificate refused: self-signed certificate \(CN=127\.0\.0\.1\)'
    [[ $case_name == registrar-tls-self-signed ]] ||
      why='certificate refused: it is not for 127\.0\.0\.1 \(CN=elsewhere\.example\)'
    why="TLS to 127\.0\.0\.1:$registrar_tls_port: $why"
    door "account door-account failed to register \\($why\\)"
    accounts=$(property Accounts)
    grep -qF "'registration': <'failed'>" <<<"$accounts" && grep -qE "'error': <'$why'>" <<<"$accounts" ||
      bed_fail "Accounts: $accounts"
    expect_code 13 Call "$flat_uri" ""
    lacks registrar "registrar: REGISTER .* from sip:door@"
    lacks registrar "registrar: INVITE"
    ;;
  registrar-tls-relay-life)
    # The relay lives and dies with the account's baresip: a relay that
    # dies ends the run, and the next run has a relay anew, on the same
    # fixed port; a baresip killed takes its relay along; vevo-sip stopped
    # leaves none behind.
    door 'account door-account is registered'
    door "TLS relay to 127.0.0.1:$registrar_tls_port started \(pid [0-9]+\) on 127.0.0.1:$((control_port + 1))\$"
    relay=$(bed_door_relay)
    kill -KILL "$relay"
    door 'the TLS relay killed by signal 9; baresip is killed'
    door 'baresip was killed: its TLS relay killed by signal 9; 0 calls ended; restarting'
    door 'account door-account is registered' 2
    [[ $(bed_door_relay) != "$relay" ]] || bed_fail "no new relay"
    call_answered
    relay=$(bed_door_relay)
    kill -KILL "$(bed_door_baresip)"
    door 'SIP stack ready' 3
    ! kill -0 "$relay" 2>/dev/null || bed_fail "the relay (pid $relay) outlived its baresip"
    door 'account door-account is registered' 3
    press
    flat "incoming call from $door_uri" 2
    door "TLS relay to .* on 127.0.0.1:$((control_port + 1))\$" 3
    relay=$(bed_door_relay)
    kill -TERM "$vevo_pid"
    wait "$vevo_pid" || bed_fail "vevo-sip did not stop cleanly"
    ! kill -0 "$relay" 2>/dev/null || bed_fail "the relay (pid $relay) outlived vevo-sip"
    ;;
  registrar-linphone)
    # An independent client as the flat, through the registrar: rung,
    # answers, hung up by the next press.
    door 'account door-account is registered'
    press
    await "$work/linphone.log" "Receiving new incoming call from $door_uri" 1 || bed_fail "linphonec was not rung"
    phone_do answer
    door "call established with $flat_uri\$"
    press
    await "$work/linphone.log" "Call 1 with $door_uri ended" 1 || bed_fail "linphonec's call did not end"
    all_done 2
    ;;
  registrar-restart)
    # A registrar that restarts forgets every location; with the default
    # regint the door and the flat register again, and the door can call
    # and be called, within about a minute.
    door 'account door-account is registered'
    stop_process "$registrar_pid"
    bed_registrar_run
    restarted_at=$SECONDS
    registers=$(count "$work/registrar.log" "registrar: REGISTER .* from $door_uri")
    wait_s=70 await "$work/registrar.log" "registrar: REGISTER .* from $door_uri" $((registers + 1)) ||
      bed_fail "the door did not register again within 70 s"
    wait_s=70 flat "registered \(200 OK\)" 2
    call_answered
    ((SECONDS - restarted_at <= 65)) || bed_fail "callable only $((SECONDS - restarted_at)) s after the restart"
    echo "e2e $case_name: callable $((SECONDS - restarted_at)) s after the restart"
    ;;
  registrar-wrong-password | registrar-forbidden | registrar-zero-expires)
    # A refused password: failed with the registrar's status line; the
    # account leaves baresip, which would try again every 30 s, and comes
    # back only after 10 minutes; a Call from it is refused with 13 at once.
    # The registrar's own times of the door's REGISTERs show what the try
    # cost and that none followed in the minute after. baresip 1.0 answers
    # every 401 anew, so a registrar that challenges a wrong password again
    # takes 16 REGISTERs a try; one that refuses it with 403 takes two.
    # A registrar that grants the registration no time goes the same way:
    # baresip would renew it at once, thousands of times a second, each
    # REGISTER_OK saying registered; it fails at the fifth, saying what the
    # registrar did, after two REGISTERs a renewal (each challenged).
    status='401 Unauthorized' most=16
    [[ $case_name != registrar-forbidden ]] || status='403 Forbidden' most=2
    [[ $case_name != registrar-zero-expires ]] || status='200 OK, confirmed 5 times within [0-9]+ ms though regint is 60 s'
    door "account door-account failed to register \\($status\\)"
    failed_at=$SECONDS
    door 'registering again in 600000 ms'
    accounts=$(property Accounts)
    grep -qF "'registration': <'failed'>" <<<"$accounts" && grep -qE "'error': <'$status'>" <<<"$accounts" ||
      bed_fail "Accounts: $accounts"
    expect_code 13 Call "$flat_uri" ""
    door "Call\\(.*\\) -> error 13: Account door-account is not registered: the registrar said \"$status\""
    # The failure was announced.
    await "$work/signals.log" 'string "failed"' 1 || bed_fail "failed was not announced"
    # The minute after the failure, past the 30 s at which baresip, or a
    # failure that may mend, would have tried again.
    ((SECONDS - failed_at >= 61)) || sleep $((61 - (SECONDS - failed_at)))
    # One line per try: its first REGISTER's time and how many it took, a
    # try being REGISTERs less than a second apart.
    tries=$(awk -v from=" from $door_uri at " '/registrar: REGISTER / && index($0, from) {
        if (n == 0 || $NF - last > 1) { if (n++) print first, count; first = $NF; count = 0 }
        count++; last = $NF
      } END { if (n) print first, count }' "$work/registrar.log")
    [[ $(wc -l <<<"$tries") -eq 1 ]] || bed_fail "tried again within $((SECONDS - failed_at)) s of the failure: $tries"
    read -r _ first_count <<<"$tries"
    ((first_count <= most)) || bed_fail "the try took more than $most REGISTERs: $tries"
    [[ $(count "$work/vevo.log" 'failed to register') -eq 1 ]] || bed_fail "more than one failure reported"
    echo "e2e $case_name: $first_count REGISTERs, none in the $((SECONDS - failed_at)) s after the failure"
    lacks registrar "registrar: INVITE"
    [[ $(count "$work/phone.log" '^phone: incoming') -eq 0 ]] || bed_fail "a refused Call reached the flat"
    ;;
  *)
    echo "e2e_test: unknown case $case_name" >&2
    exit 2
    ;;
esac
if [[ $case_name == registrar-* ]]; then
  for log in "$work"/*.log; do
    ! grep -qE 'Sesame-471|Flat-0815' "$log" || bed_fail "a password appears in $(basename "$log")"
  done
fi
echo "e2e $case_name: passed"

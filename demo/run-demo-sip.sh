#!/usr/bin/env bash
# The door-bell action with real SIP calls on loopback: a private bus,
# vevo-sip with a door account, and a second SIP phone for the flat, which
# this script steers; sipcall-runner plays the host and presses.
#
# With --pbx, door and flat register with a kamailio registrar on loopback
# (digest authentication), and the calls go through it.
#
# Usage: run-demo-sip.sh BUILD_DIR [--pbx]
# Exit status 0 when every step showed what it should.
set -euo pipefail

build=$(cd "${1:?usage: run-demo-sip.sh BUILD_DIR [--pbx]}" && pwd)
pbx=${2:-}
demo=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../testing/bed.sh
source "$demo/../testing/bed.sh"
sip_bed_begin

declare -A seen=([runner]=0 [vevo]=0 [phone]=0)
# What happened since the last step: the host's press, the call service's
# lines, what the flat's phone saw, then the host's reports.
show_new() {
  local name lines
  for name in runner vevo phone; do
    lines=$(tail -n +"$((seen[$name] + 1))" "$work/$name.log")
    seen[$name]=$(wc -l <"$work/$name.log")
    case $name in
      runner) presses=$(grep '^press ' <<<"$lines" || true); reports=$(grep -v '^press ' <<<"$lines" || true)
              [[ -z $presses ]] || sed 's/^/  host: /' <<<"$presses" ;;
      vevo) [[ -z $lines ]] || sed 's/^/  /' <<<"$lines" ;;
      phone) [[ -z $lines ]] || sed 's/^phone: /  flat: /' <<<"$lines" ;;
    esac
  done
  [[ -z $reports ]] || sed 's/^/  host: /' <<<"$reports"
}
heading() { printf '\n%s\n' "$1"; }
expect() {  # FILE REGEX N WHAT
  await "$1" "$2" "$3" || bed_fail "$4"
}

bed_bus
vevo_extra=
if [[ $pbx == --pbx ]]; then
  bed_registrar
  door_aor=$(registrar_aor door)
  vevo_extra="registrar=$registrar_uri"$'\n'"auth_user=door"$'\n'"password_file=$work/door.password"$'\n'
fi
bed_phone
bed_vevo "$vevo_extra"
if [[ $pbx == --pbx ]]; then
  expect "$work/phone.log" '^phone: registered' 1 "the flat did not register"
  expect "$work/vevo.log" '^vevo: account door-account is registered' 1 "the door did not register"
fi
bed_runner
echo "Private bus: $address"
echo "Door: $door_uri (vevo-sip)   Flat: $flat_uri (sip-phone)"
[[ $pbx != --pbx ]] || echo "Registrar: $registrar_uri (kamailio; calls go through it)"
reports=
show_new

heading "1. The first press rings the flat, and the flat answers."
press
expect "$work/phone.log" '^phone: incoming call from '"$door_uri" 1 "the flat did not ring"
phone_do accept
expect "$work/phone.log" '^phone: established with' 1 "the call was not established at the flat"
expect "$work/vevo.log" '^vevo: call established' 1 "the door did not see the call established"
show_new

heading "2. The second press hangs up."
press
expect "$work/phone.log" '^phone: closed with' 1 "the call did not close at the flat"
show_new

heading "3. The flat calls the door; the next press answers it."
phone_do dial "$door_uri"
expect "$work/vevo.log" '^vevo: incoming call from' 1 "the door did not ring"
show_new
press
expect "$work/phone.log" '^phone: established with' 2 "the flat's call was not answered"
show_new

heading "4. The next press hangs up."
press
expect "$work/phone.log" '^phone: closed with' 2 "the call did not close at the flat"
show_new

[[ $(grep -cE '^status DONE$' "$work/runner.log") -eq 4 ]] || bed_fail "every press should end DONE"
grep -qE '^log ' "$work/runner.log" && bed_fail "the plugin logged a warning"
echo
echo "Demo complete: every step showed what it should."

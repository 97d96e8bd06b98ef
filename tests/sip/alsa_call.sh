#!/usr/bin/env bash
# One call that the door talks and listens through baresip's alsa module,
# as a door station does, on ALSA's null device (this machine may have no
# sound card): the host presses, the flat answers, audio runs both ways
# for two seconds and the flat hangs up. The sandbox check runs it under
# strace for what ALSA's library and baresip's audio threads do.
#
# Usage: alsa_call.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:?usage: alsa_call.sh BUILD_DIR}" && pwd)
# shellcheck source=../../testing/bed.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/bed.sh"
sip_bed_begin

flat() { await "$work/phone.log" "^phone: $1" 1 || bed_fail "the flat never saw: $1"; }
door() { await "$work/vevo.log" "^vevo: $1" 1 || bed_fail "the door never saw: $1"; }

bed_bus
bed_phone
bed_vevo $'[audio]\nsource=alsa,null\nplayer=alsa,null\n'
bed_runner
press
flat "incoming call from $door_uri"
phone_do accept
door "call established"
sleep 2
phone_do hangup
door "call with .* closed"
echo "alsa call: passed"

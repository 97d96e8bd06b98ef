#!/usr/bin/env bash
# What a call costs the door's baresip: its CPU (utime + stime from
# /proc/PID/stat) over 10 s of an established call from vevo-sip to
# sip-phone, with the tone and with a file as the source, at G.711 and at
# G.722. The flat plays a file of the same rate, so that both ways carry audio. A row a
# configuration; not part of `make test`.
#
# Usage: bench/media_cost.sh BUILD_DIR [SECONDS]
set -euo pipefail

build=$(cd "${1:?usage: media_cost.sh BUILD_DIR [SECONDS]}" && pwd)
seconds=${2:-10}
probe=$build/bin/media_probe

# row SOURCE CODEC RATE: one call's figure, in a bed of its own.
row() (
  # shellcheck source=../testing/bed.sh
  source "$(dirname "${BASH_SOURCE[0]}")/../testing/bed.sh"
  sip_bed_begin
  "$probe" tone "$work/door.wav" 1000 $((seconds + 10)) "$3"
  "$probe" tone "$work/flat.wav" 2000 $((seconds + 10)) "$3"
  phone_options=(--play "$work/flat.wav" --srate "$3" --codecs "$2")
  audio="[audio]"$'\n'"codecs=$2"$'\n'
  [[ $1 == file ]] && audio+="source=aufile,$work/door.wav"$'\n'"srate=$3"$'\n'"channels=1"$'\n'
  bed_bus
  bed_phone
  bed_vevo "$audio"
  gdbus call --address "$address" --dest "$SIPCALL_BUS_NAME" --object-path "$SIPCALL_OBJECT_PATH" \
    --method "$SIPCALL_BUS_NAME.Call" "$flat_uri" "" >/dev/null
  await "$work/phone.log" '^phone: incoming call' 1 || bed_fail "the flat was not rung"
  phone_do accept
  await "$work/vevo.log" '^vevo: call established' 1 || bed_fail "the call was not established"
  local pid ticks_before ticks_after
  pid=$(bed_door_baresip)
  ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
  ticks_before=$(ticks)
  sleep "$seconds"
  ticks_after=$(ticks)
  grep -q '^vevo: call .* closed' "$work/vevo.log" && bed_fail "the call ended before its $seconds s"
  local source="the tone, 48000 Hz stereo"
  [[ $1 == file ]] && source="a file, $3 Hz mono"
  awk -v t=$((ticks_after - ticks_before)) -v hz="$(getconf CLK_TCK)" -v s="$seconds" -v what="$2, $source" \
    'BEGIN { printf "%-32s %5.2f %% of a core\n", what, t / hz / s * 100 }'
)

echo "baresip's CPU during a call, door side, ${seconds} s each"
for codec_rate in g711:8000 g722:16000; do
  for source in tone file; do
    row "$source" "${codec_rate%%:*}" "${codec_rate##*:}" || echo "$source ${codec_rate%%:*}: failed"
  done
done

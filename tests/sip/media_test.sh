#!/usr/bin/env bash
# What a real call carries, end to end on loopback: the door (vevo-sip)
# sends a 1 kHz sine from a file and the flat (sip-phone) 2 kHz; each side
# records what it hears, which must be the other's tone and not its own.
# With mandatory SDES-SRTP, and with DTLS-SRTP, the RTP on the wire must
# not hold the sine's G.711 bytes, and a call to a peer without SRTP must end with its reason
# and carry no plain media. Keys pressed at the flat reach a D-Bus client
# as DtmfReceived when the call's media is encrypted, or when the account
# says keys_without_encryption=yes; in plain RTP (srtp's fallback too) they
# are not announced. The wire is watched with a packet socket, which needs
# root: without it the checks of the wire are left out, and said to be.
#
# Usage: media_test.sh CASE BUILD_DIR
set -euo pipefail

case_name=${1:?usage: media_test.sh CASE BUILD_DIR}
build=$(cd "${2:?usage: media_test.sh CASE BUILD_DIR}" && pwd)
# shellcheck source=../../testing/bed.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/bed.sh"
sip_bed_begin
probe=$build/bin/media_probe

flat() { await "$work/phone.log" "^phone: $1" "${2:-1}" || bed_fail "the flat never saw: $1 (${2:-1})"; }
door() { await "$work/vevo.log" "^vevo: $1" "${2:-1}" || bed_fail "the door never saw: $1 (${2:-1})"; }
service() {
  gdbus call --address "$address" --dest "$SIPCALL_BUS_NAME" --object-path "$SIPCALL_OBJECT_PATH" \
    --method "$SIPCALL_BUS_NAME.$1" "${@:2}" >/dev/null || bed_fail "$1 failed"
}
watch_service() {
  gdbus monitor --address "$address" --dest "$SIPCALL_BUS_NAME" >"$work/watch.log" 2>&1 &
  bed_pids+=($!)
  await "$work/watch.log" "is owned by" 1 || bed_fail "gdbus monitor did not start"
}
# sniff SECONDS: watches the loopback's RTP of the door's calls in the
# background, into wire.log.
sniff() {
  "$probe" sniff "$1" "$door_port" >"$work/wire.log" 2>&1 &
  sniff_pid=$!
  await "$work/wire.log" '^sniffing$|packet socket' 1 || bed_fail "media_probe did not start"
  if grep -q 'packet socket' "$work/wire.log"; then
    echo "media $case_name: the wire is not checked: $(cat "$work/wire.log")"
    sniff_pid=
  fi
}
# wire: the sniffer's count of PCMU packets, and the percentage of their
# payload bytes that repeat 8 bytes on, once it is done; false when the
# wire is not watched.
wire() {
  [[ -n $sniff_pid ]] || return 1
  wait "$sniff_pid" || bed_fail "media_probe sniff failed"
  read -r packets _ repeating _ _ _ _ _ ports _ < <(tail -n1 "$work/wire.log")
  ((ports > 0)) || bed_fail "the SDP named no media port"
  echo "media $case_name: the wire: $(tail -n1 "$work/wire.log")"
}
# heard SIDE WANT OWN: SIDE's recording of what it received holds WANT Hz, not OWN.
heard() {
  local files=("$work/$1"/dump-*-dec.wav) file
  file=${files[0]}
  [[ -f $file ]] || bed_fail "$1 recorded nothing"
  "$probe" heard "$file" "$2" "$3" || bed_fail "$1 did not hear $2 Hz, or heard its own $3 Hz"
}

mkdir "$work/door" "$work/flat"
codec=g711 rate=8000
[[ $case_name == voice-g722 ]] && codec=g722 rate=16000
"$probe" tone "$work/door.wav" 1000 20 $rate
"$probe" tone "$work/flat.wav" 2000 20 $rate
encryption=none
[[ $case_name =~ ^(voice-srtp|srtp-to-plain|dtmf-from-flat)$ ]] && encryption=srtp-mand
[[ $case_name == voice-dtls ]] && encryption=dtls_srtp
[[ $case_name == dtmf-srtp-fallback ]] && encryption=srtp
phone_options=(--play "$work/flat.wav" --srate $rate --codecs $codec --record "$work/flat")
[[ $case_name =~ ^(voice-srtp|voice-dtls|dtmf-from-flat)$ ]] && phone_options+=(--media-encryption "$encryption")
keys=
[[ $case_name == dtmf-plain-opted-in ]] && keys=$'keys_without_encryption=yes\n'

if [[ $case_name == bad-config ]]; then
  # What baresip would take and then fail each call with stops vevo-sip at
  # start-up, naming the line; the modules are looked for where baresip's are.
  while IFS='|' read -r lines message; do
    printf '[sip]\nlisten=127.0.0.1:5060\n[account a]\naor=sip:a@127.0.0.1\n%b' "$lines" >"$work/vevo.conf"
    status=0
    "$vevo_sip" --config "$work/vevo.conf" >"$work/vevo.log" 2>&1 || status=$?
    [[ $status -eq 2 ]] || bed_fail "$lines: vevo-sip exited with $status, not 2"
    grep -qF "vevo-sip: $work/vevo.conf:$message" "$work/vevo.log" || bed_fail "$lines: vevo-sip said: $(cat "$work/vevo.log")"
  done <<CASES
media_encryption=zrtp\n|5: media_encryption must be none, srtp, srtp-mand or dtls_srtp
[audio]\nsource=aufile,$work/none.wav\nsrate=8000\nchannels=1\n|6: source: cannot read $work/none.wav
[audio]\nsource=aufile,$work/vevo.log\nsrate=8000\nchannels=1\n|6: source: $work/vevo.log is no WAV file
[audio]\nplayer=pulse,default\n|6: player: baresip has no module pulse in
[audio]\nsrate=8000\n|6: source: ausine is a source only, of 48000 Hz and 2 channels
CASES
  echo "media $case_name: passed"
  exit 0
fi

bed_bus
bed_phone
bed_vevo "media_encryption=$encryption"$'\n'"$keys[audio]"$'\n'"source=aufile,$work/door.wav"$'\n'"record=$work/door"$'\n'"srate=$rate"$'\n'"channels=1"$'\n'"codecs=$codec"$'\n'
watch_service

case $case_name in
  voice-plain | voice-srtp | voice-dtls | voice-g722)
    # The wire is watched for G.711 only.
    [[ $codec == g711 ]] && sniff 5
    service Call "$flat_uri" ""
    flat "incoming call from $door_uri"
    phone_do accept
    flat "established with"
    door "call established"
    sleep 4
    phone_do hangup
    flat "closed with"
    door "call with .* closed"
    [[ $case_name != voice-srtp ]] || flat "media encrypted \(0,audio,AES_CM_128_HMAC_SHA1_80\)"
    [[ $case_name != voice-dtls ]] || flat "media encrypted \(0,audio,RTP\)"
    if [[ $codec == g711 ]] && wire; then
      ((packets > 50)) || bed_fail "the wire held $packets PCMU packets"
      if [[ $case_name != voice-plain ]]; then
        # Ciphertext repeats a byte 8 on about once in 256.
        ((repeating < 5)) || bed_fail "with $encryption, $repeating % of the RTP payload bytes repeat as the plain sine's do"
      else
        ((repeating > 30)) || bed_fail "in plain RTP only $repeating % of the payload bytes repeat: the check sees no sine"
      fi
    fi
    heard door 2000 1000
    heard flat 1000 2000
    ;;
  srtp-to-plain)
    sniff 3
    service Call "$flat_uri" ""
    await "$work/watch.log" 'CallEnded' 1 || bed_fail "no CallEnded"
    grep -qE "CallEnded \('$flat_uri', 'door-account', '488 Not Acceptable Here'\)$" "$work/watch.log" ||
      bed_fail "the call did not end with 488: $(grep CallEnded "$work/watch.log")"
    if wire; then
      ((packets == 0)) || bed_fail "a call refused for want of SRTP carried $packets plain RTP packets"
    fi
    ! grep -q '^phone: established' "$work/phone.log" || bed_fail "the flat took the call in plain RTP"
    ;;
  dtmf-from-flat | dtmf-plain | dtmf-srtp-fallback | dtmf-plain-opted-in)
    # The host presses: a call to the flat, and then, once the keys are in,
    # the press that ends it, under which its trace shows them. Encrypted
    # (mandatory SDES-SRTP), each key is one DtmfReceived; in plain RTP,
    # or srtp's silent fallback to it, none, unless the account opts in.
    bed_runner --trace
    press
    flat "incoming call from $door_uri"
    phone_do accept
    door "call established"
    phone_do dtmf '1#*'
    flat "dtmf ok"
    announced=1
    [[ $case_name =~ ^dtmf-(plain|srtp-fallback)$ ]] && announced=0
    if ((announced)); then
      await "$work/watch.log" 'DtmfReceived' 3 || bed_fail "not three DtmfReceived"
      sleep 0.5
      got=$(grep -oE "DtmfReceived \('[^']*', '.'\)" "$work/watch.log" | paste -sd' ')
      want="DtmfReceived ('$flat_uri', '1') DtmfReceived ('$flat_uri', '#') DtmfReceived ('$flat_uri', '*')"
      [[ $got == "$want" ]] || bed_fail "DtmfReceived: $got"
      door "key \* pressed by $flat_uri"
      press
      got=$(grep -oE '^trace: key . pressed$' "$work/runner.log" | paste -sd' ')
      [[ $got == 'trace: key 1 pressed trace: key # pressed trace: key * pressed' ]] || bed_fail "the host's trace: $got"
    else
      door "key 1 pressed by $flat_uri not announced: the call's media is not encrypted"
      sleep 1
      ! grep -q DtmfReceived "$work/watch.log" || bed_fail "a key of a call in plain RTP was announced"
      [[ $(count "$work/vevo.log" 'not announced') -eq 1 ]] || bed_fail "not one line for the keys not announced"
      press
      ! grep -q '^trace: key' "$work/runner.log" || bed_fail "the host was told of a key"
    fi
    [[ $case_name != dtmf-plain-opted-in ]] ||
      door "account door-account: keys_without_encryption=yes: a key pressed in a call whose media is not encrypted is announced"
    [[ $case_name != dtmf-plain ]] ||
      door "account door-account: its media is not encrypted \(media_encryption=none\), so no key pressed in its calls is announced"
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "media $case_name: passed"

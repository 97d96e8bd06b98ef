#!/usr/bin/env bash
# The packet filter on real packets, in a bed where the door, the
# registrar, the flat and a stranger each have an address of their own
# (testing/netns_bed.sh): the door's SIP comes only from its registrar, or
# from the peers its sip_sources name, once vevo-sip's ruleset is loaded in
# the door's namespace as vevo-sip-filter.service loads it. The stranger
# plays an attacker by hand: raw SIP over UDP, with the flat's own URI in
# its From header, which accept_from takes.
#   registrar    the flat's call through the registrar rings and is
#                answered; the stranger's INVITE straight to the door, and
#                its INFO "Signal=#", get no answer, ring nothing and raise
#                no event; its TCP connects to the SIP ports go nowhere
#   registrar-by-name  the same with the registrar named sip:pbx.bed,
#                which a DNS server on the registrar's host (dnsmasq)
#                resolves with an SRV record, for baresip and the filter
#   registrar-tls  the registrar over TLS, at its own address: the door
#                registers through its TLS relay, which the filter lets
#                through (what comes back on the relay's connection), also
#                on a connection made anew once the filter is loaded; the
#                flat's call rings the door and the door's rings the flat,
#                both over that connection; the door's SIP ports take
#                nothing from anyone, the registrar's own address included
#   sip-sources  no registrar: the peer that sip_sources names rings the
#                door and the door rings it; the stranger does not ring it
# Exit 77 where this machine cannot make network namespaces.
# Usage: netns_test.sh CASE BUILD_DIR
set -euo pipefail

case_name=${1:?usage: netns_test.sh CASE BUILD_DIR}
build=$(cd "${2:?usage: netns_test.sh CASE BUILD_DIR}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../../testing/bed.sh
source "$here/../../testing/bed.sh"
# shellcheck source=../../testing/netns_bed.sh
source "$here/../../testing/netns_bed.sh"
sip_bed_begin
netns_bed_begin
bed_ends+=(netns_bed_end)
command -v nft >/dev/null || { echo "netns_test: nft is not installed (Debian: nftables)" >&2; exit 2; }
netns_host registrar 10.199.0.2
netns_host door 10.199.0.3
netns_host flat 10.199.0.4
netns_host stranger 10.199.0.66
netns_bed_parts

door() { await "$work/vevo.log" "^vevo: $1" "${2:-1}" || bed_fail "the door never saw: $1 (${2:-1})"; }
flat() { await "$work/phone.log" "^phone: $1" "${2:-1}" || bed_fail "the flat never saw: $1 (${2:-1})"; }

# vevo-sip's ruleset for the door's configuration, loaded in the door's
# namespace: what the unit does with --print-filter and nft -f.
load_filter() {
  netns_run door "$vevo_sip" --print-filter --config "$work/vevo.conf" >"$work/filter.nft" 2>"$work/filter.log" ||
    bed_fail "--print-filter failed: $(cat "$work/filter.log")"
  netns_run door nft -f "$work/filter.nft" || bed_fail "nft refused the ruleset: $(cat "$work/filter.nft")"
}
# The packets the filter dropped for the door's account.
dropped() { netns_run door nft list chain inet vevo-sip account_1 | sed -nE 's/.*counter packets ([0-9]+).*/\1/p'; }

# stranger_calls HOST FROM: from HOST's address, an INVITE straight to
# the door with FROM as its From header, then an INFO "Signal=#" in the
# dialog its answers open (a made-up tag when none came), each followed by
# 2 s of listening; every datagram that comes back goes to stranger.log.
stranger_calls() {
  local host=$1 to="sip:door@$(netns_address door):$door_port" me
  shift
  me="$(netns_address "$host"):5999"
  printf 'INVITE %s SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bK-stranger-1;rport\r\nMax-Forwards: 70\r\nFrom: <%s>;tag=stranger\r\nTo: <%s>\r\nCall-ID: stranger-call\r\nCSeq: 1 INVITE\r\nContact: <sip:stranger@%s>\r\nContent-Length: 0\r\n\r\n' \
    "$to" "$me" "$1" "$to" "$me" >"$work/invite.sip"
  printf 'INFO %s SIP/2.0\r\nVia: SIP/2.0/UDP %s;branch=z9hG4bK-stranger-2;rport\r\nMax-Forwards: 70\r\nFrom: <%s>;tag=stranger\r\nTo: <%s>;tag=@TAG@\r\nCall-ID: stranger-call\r\nCSeq: 2 INFO\r\nContact: <sip:stranger@%s>\r\nContent-Type: application/dtmf-relay\r\nContent-Length: 26\r\n\r\nSignal=#\r\nDuration=160\r\n' \
    "$to" "$me" "$1" "$to" "$me" >"$work/info.sip"
  # One write each (cat writes the whole file at once): one datagram each.
  netns_run "$host" bash -c '
    exec 5<>"/dev/udp/$1/$2"
    cat "$3/invite.sip" >&5
    timeout 2 cat <&5 >>"$3/stranger.log" || true
    tag=$(grep -aoE "^To: .*;tag=[^;[:space:]]+" "$3/stranger.log" | head -n1 | sed "s/.*;tag=//")
    sed "s/@TAG@/${tag:-none}/" "$3/info.sip" >&5
    timeout 2 cat <&5 >>"$3/stranger.log" || true
  ' _ "$(netns_address door)" "$door_port" "$work"
}
# stranger_reaches_nothing [HOST]: the stranger (or HOST), with the flat's
# own URI, gets no answer and reaches nothing: no SIP over UDP, and no TCP
# connection to the SIP ports, which would hold a descriptor there.
stranger_reaches_nothing() {
  local host=${1:-stranger} rung signals before port
  rung=$(count "$work/vevo.log" '^vevo: incoming call')
  signals=$(count "$work/watch.log" 'DtmfReceived|CallEnded')
  before=$(dropped)
  : >"$work/stranger.log"
  stranger_calls "$host" "$flat_uri"
  [[ ! -s $work/stranger.log ]] || bed_fail "the $host got answers: $(tr -d '\r' <"$work/stranger.log" | grep -a '^SIP/')"
  (($(count "$work/vevo.log" '^vevo: incoming call') == rung)) || bed_fail "the $host's INVITE rang the door"
  (($(count "$work/watch.log" 'DtmfReceived|CallEnded') == signals)) || bed_fail "the $host raised an event"
  (($(dropped) >= before + 2)) || bed_fail "the filter dropped $(($(dropped) - before)) packets, not the INVITE and the INFO"
  for port in "$door_port" $((door_port + 1)); do
    ! netns_run "$host" timeout 2 bash -c "exec 5<>/dev/tcp/$(netns_address door)/$port" 2>/dev/null ||
      bed_fail "the $host connected to the door's TCP port $port"
  done
  echo "netns $case_name: the $host's INVITE, INFO and TCP connects were dropped, nothing rang ($(dropped) packets dropped)"
}

bed_bus
vevo_sip_lines="control=127.0.0.1:$(bed_free_port door)"$'\n'
case $case_name in
  registrar | registrar-by-name)
    bed_registrar
    bed_phone
    flat "registered \(200 OK\)"
    door_aor=$(registrar_aor door)
    door_registrar=$registrar_uri
    if [[ $case_name == registrar-by-name ]]; then
      command -v dnsmasq >/dev/null || { echo "netns_test: dnsmasq is not installed (Debian: dnsmasq-base)" >&2; exit 2; }
      netns_run registrar dnsmasq --keep-in-foreground --conf-file=/dev/null --pid-file --log-facility=- --no-resolv \
        --no-hosts --local=/bed/ --bind-interfaces --listen-address="$(netns_address registrar)" \
        --srv-host="_sip._udp.pbx.bed,registrar.bed,$registrar_port" \
        --host-record="registrar.bed,$(netns_address registrar)" >"$work/dns.log" 2>&1 &
      bed_pids+=($!)
      netns_etc door resolv.conf "nameserver $(netns_address registrar)"
      deadline=$((SECONDS + wait_s))
      until netns_run door getent hosts registrar.bed >/dev/null; do
        ((SECONDS < deadline)) || bed_fail "the DNS server did not come up: $(cat "$work/dns.log")"
        sleep 0.1
      done
      door_registrar=sip:pbx.bed
    fi
    bed_vevo "registrar=$door_registrar"$'\n'"auth_user=door"$'\n'"password_file=$work/door.password"$'\n'"accept_from=$flat_uri"$'\n'
    load_filter
    grep -qF "ip saddr { $(netns_address registrar) } accept" "$work/filter.nft" ||
      bed_fail "the filter does not take SIP from the registrar's address: $(cat "$work/filter.nft")"
    door 'account door-account is registered'
    ;;
  registrar-tls)
    # With mandatory SRTP, whose keys travel in that TLS, as a door that
    # opens on # has it.
    bed_registrar tls
    phone_options=(--media-encryption srtp-mand)
    bed_phone
    flat "registered \(200 OK\)"
    door_aor=$(registrar_aor door)
    vevo_sip_lines+="ca_file=$registrar_ca"$'\n'
    bed_vevo "registrar=$registrar_tls_uri"$'\n'"auth_user=door"$'\n'"password_file=$work/door.password"$'\n'"media_encryption=srtp-mand"$'\n'"accept_from=$flat_uri"$'\n'
    door 'account door-account is registered'
    load_filter
    control_port=${vevo_sip_lines#control=127.0.0.1:}
    control_port=${control_port%%$'\n'*}
    ! grep -qF "saddr { $(netns_address registrar) }" "$work/filter.nft" ||
      bed_fail "the filter takes SIP to the door's ports from the registrar: $(cat "$work/filter.nft")"
    grep -qF "tcp dport $control_port-$((control_port + 1)) meta skuid" "$work/filter.nft" ||
      bed_fail "the filter leaves the relay's port open to other users: $(cat "$work/filter.nft")"
    grep -qF "is reached through its TLS relay on 127.0.0.1:$((control_port + 1))" "$work/filter.log" ||
      bed_fail "--print-filter does not name the relay: $(cat "$work/filter.log")"
    # The relay made anew behind the filter: its connection, and the door's
    # registration over it, come through what the filter lets back in.
    kill -KILL "$(bed_door_relay)"
    door 'account door-account is registered' 2
    ;;
  sip-sources)
    bed_phone
    bed_vevo "sip_sources=$(netns_address flat)"$'\n'"accept_from=$flat_uri"$'\n'
    load_filter
    ;;
  *)
    echo "netns_test: unknown case $case_name" >&2
    exit 2
    ;;
esac
gdbus monitor --address "$address" --dest "$SIPCALL_BUS_NAME" >"$work/watch.log" 2>&1 &
bed_pids+=($!)
await "$work/watch.log" "is owned by" 1 || bed_fail "gdbus monitor did not start"
bed_runner

# The flat calls; its call rings, is answered and is hung up by presses.
phone_do dial "$door_uri"
door "incoming call from $flat_uri"
press
flat "established with $door_uri"
press
flat "closed with $door_uri"
# door_calls_flat: the door rings the flat, which answers: the answers come back.
door_calls_flat() {
  press
  flat "incoming call from $door_uri"
  phone_do accept
  door "call established with $flat_uri"
  press
  flat "closed with $door_uri" 2
}
case $case_name in
  registrar | registrar-by-name)
    # It came from the registrar's address.
    [[ $(count "$work/registrar.log" "registrar: INVITE $door_uri from $flat_uri") -ge 1 ]] ||
      bed_fail "the flat's INVITE did not go through the registrar"
    stranger_reaches_nothing
    ;;
  registrar-tls)
    door_calls_flat
    [[ $(count "$work/registrar.log" "registrar: INVITE $flat_uri from $door_uri") -ge 1 ]] ||
      bed_fail "the door's INVITE did not go through the registrar"
    stranger_reaches_nothing
    stranger_reaches_nothing registrar
    ;;
  sip-sources)
    door_calls_flat
    stranger_reaches_nothing
    ;;
esac
echo "netns $case_name: passed"

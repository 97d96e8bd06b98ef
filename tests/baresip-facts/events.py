#!/usr/bin/env python3
"""The events of a call on the control link, their fields and their
order (docs/baresip-1.0.md, section 7)."""

from harness import Baresip, SipPeer, call_between, check, fact, main, ring, short

DOOR = "<sip:door@127.0.0.1>;regint=0"
CALL_FIELDS = {"event", "type", "class", "accountaor", "direction", "peeruri", "id", "param"}


def fields_of(event, expected, **values):
    check(set(event) == expected, f"{event['type']} has the fields {sorted(event)}")
    for key, value in values.items():
        check(event.get(key) == value, f"{event['type']} has {key}={short(event.get(key), 60)}, not {value!r}")


@fact("a dial's events: CALL_LOCAL_SDP (class other, \"offer\", no id), CALL_RINGING on a 180, CALL_PROGRESS on a "
      "183 with SDP, CALL_ESTABLISHED on the 200 (class call, the Call-ID as id, param the peer), and our hang-up's "
      "CALL_CLOSED \"Connection reset by user\"")
def outgoing_call():
    with Baresip([DOOR]) as stack, SipPeer("flat") as peer:
        stack.command("dial", peer.uri)
        sdp = stack.ctrl.event("CALL_LOCAL_SDP")
        fields_of(sdp, CALL_FIELDS - {"id"}, **{"class": "other", "param": "offer", "direction": "outgoing",
                                                "peeruri": peer.uri, "accountaor": "sip:door@127.0.0.1"})
        invite = peer.next("INVITE")
        common = {"class": "call", "direction": "outgoing", "peeruri": peer.uri, "id": invite.call_id,
                  "param": peer.uri, "accountaor": "sip:door@127.0.0.1"}
        peer.respond(invite, 180, "Ringing")
        fields_of(stack.ctrl.event("CALL_RINGING"), CALL_FIELDS, **common)
        peer.respond(invite, 183, "Session Progress", ["Content-Type: application/sdp"], peer.sdp())
        fields_of(stack.ctrl.event("CALL_PROGRESS"), CALL_FIELDS, **common)
        stack.ctrl.event("CALL_REMOTE_SDP", id=invite.call_id, param="answer")
        peer.answer(invite)
        fields_of(stack.ctrl.event("CALL_ESTABLISHED"), CALL_FIELDS, **common)
        stack.command("hangup")
        peer.respond(peer.next("BYE"), 200, "OK")
        fields_of(stack.ctrl.event("CALL_CLOSED"), CALL_FIELDS, **dict(common, param="Connection reset by user"))


@fact("an incoming call's events: CALL_INCOMING (param the peer; peerdisplayname only when the caller sent a "
      "name), and while it rings no ringing event and no SDP event; the caller's CANCEL or BYE closes it "
      "\"Connection reset by peer\"")
def incoming_call():
    with Baresip([DOOR]) as stack, SipPeer("flat") as peer:
        for display in ("Flat 2", None):
            call = ring(peer, stack, display=display)
            incoming = stack.ctrl.event("CALL_INCOMING", id=call.call_id)
            expected = CALL_FIELDS | ({"peerdisplayname"} if display else set())
            fields_of(incoming, expected, **{"class": "call", "direction": "incoming", "peeruri": peer.uri,
                                             "param": peer.uri})
            check(incoming.get("peerdisplayname") == display, f"peerdisplayname {incoming.get('peerdisplayname')}")
            stack.ctrl.settle(0.1)
            check(stack.ctrl.events[-1] is incoming, f"{stack.ctrl.events[-1]['type']} came while it rang")
            if display:
                peer.request("CANCEL", call.target, call.destination, dialog=call, cseq=1, branch=call.invite_branch)
                peer.final(call)
            else:
                stack.command("accept")
                peer.final(call)
                stack.ctrl.event("CALL_ESTABLISHED", id=call.call_id)
                peer.in_dialog(call, "BYE")
            closed = stack.ctrl.event("CALL_CLOSED", id=call.call_id)
            check(closed.get("param") == "Connection reset by peer", f"CALL_CLOSED said {short(closed.get('param'))}")


@fact("a dial refused by a final response closes with that response's code and reason: \"486 Busy Here\"")
def closed_by_the_peer():
    with Baresip([DOOR]) as stack, SipPeer("flat") as peer:
        stack.command("dial", peer.uri)
        peer.respond(peer.next("INVITE"), 486, "Busy Here")
        closed = stack.ctrl.event("CALL_CLOSED")
        check(closed.get("param") == "486 Busy Here", f"CALL_CLOSED said {short(closed.get('param'))}")


@fact("between two baresips the call's media starts: CALL_RTPESTAB \"audio\" on both sides, and CALL_RTCP "
      "\"audio\" with rtcp_stats (tx and rx: sent, lost, jit; rtt)")
def media_between_two():
    with Baresip([DOOR]) as door, Baresip(["<sip:flat@127.0.0.1>;regint=0"]) as flat:
        call_id = call_between(door, flat, "flat")
        for side in (door, flat):
            side.ctrl.event("CALL_RTPESTAB", id=call_id, param="audio")
        stats = door.ctrl.event("CALL_RTCP", id=call_id, param="audio").get("rtcp_stats", {})
        check(set(stats) == {"tx", "rx", "rtt"} and set(stats["tx"]) == set(stats["rx"]) == {"sent", "lost", "jit"},
              f"rtcp_stats: {stats}")


if __name__ == "__main__":
    raise SystemExit(main())

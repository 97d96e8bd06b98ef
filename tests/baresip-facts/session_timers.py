#!/usr/bin/env python3
"""Session timers (RFC 4028), which baresip 1.0 does not have
(docs/baresip-1.0.md, section 16)."""

from harness import Baresip, SipPeer, check, fact, main, ring, short

DOOR = "<sip:door@127.0.0.1>;regint=0"
TIMER = ["Supported: timer", "Session-Expires: 90;refresher=uac", "Min-SE: 90"]


@fact("a dial's INVITE has an empty Supported header, no Session-Expires, no Min-SE, and no UPDATE in Allow")
def not_offered():
    with Baresip([DOOR]) as door, SipPeer("flat") as flat:
        door.command("dial", flat.uri)
        invite = flat.next("INVITE")
        flat.respond(invite, 486, "Busy Here")
        check(invite.all("supported") == [""], f"Supported: {invite.all('supported')}")
        check(invite.header("session-expires") is None and invite.header("min-se") is None,
              f"the INVITE has {short(invite.raw)}")
        check("UPDATE" not in invite.header("allow").split(","), f"Allow: {invite.header('allow')}")


@fact("a 200 that makes the door the refresher (Require: timer, Session-Expires: 2;refresher=uac) is taken, and "
      "the door never refreshes: no re-INVITE or UPDATE within 3.5 s")
def never_refreshes():
    with Baresip([DOOR]) as door, SipPeer("flat") as flat:
        door.command("dial", flat.uri)
        invite = flat.next("INVITE")
        flat.respond(invite, 200, "OK", ["Content-Type: application/sdp", "Require: timer",
                                          "Session-Expires: 2;refresher=uac"], flat.sdp())
        door.ctrl.event("CALL_ESTABLISHED", id=invite.call_id)
        flat.next("ACK", call_id=invite.call_id)
        flat.nothing("INVITE", 3.5, call_id=invite.call_id)
        flat.nothing("UPDATE", 0.1, call_id=invite.call_id)
        check(door.calls()[0]["state"] == "ESTABLISHED", "the call did not stay up")


@fact("a caller's Session-Expires (Supported: timer) is ignored: the 200 has no Session-Expires and no "
      "Require; the caller's refreshing re-INVITE gets 200 OK (and CALL_REMOTE_SDP), an UPDATE 501")
def caller_timer_ignored():
    with Baresip([DOOR]) as door, SipPeer("flat") as peer:
        call = ring(peer, door, headers=TIMER)
        door.command("accept")
        ok = peer.final(call)
        check(ok.status == 200 and ok.header("session-expires") is None and ok.header("require") is None,
              f"the answer: {short(ok.raw, 300)}")
        door.ctrl.event("CALL_ESTABLISHED", id=call.call_id)
        mark = door.ctrl.mark()
        peer.in_dialog(call, "INVITE", ["Content-Type: application/sdp"] + TIMER[:2], peer.sdp())
        refreshed = peer.next("INVITE", range(200, 700), call_id=call.call_id)
        check(refreshed.status == 200 and refreshed.header("session-expires") is None,
              f"the refresh got {short(refreshed.raw, 200)}")
        peer.ack(call)
        door.ctrl.event("CALL_REMOTE_SDP", since=mark, id=call.call_id)
        peer.in_dialog(call, "UPDATE", TIMER[:2])
        update = peer.next("UPDATE", range(200, 700), call_id=call.call_id)
        check(update.start == "SIP/2.0 501 Not Implemented", f"the UPDATE got {update.start}")
        check(door.calls()[0]["state"] == "ESTABLISHED", "the call did not stay up")


@fact("an INVITE with Require: timer gets 420 Bad Extension with Unsupported: timer, and no event")
def required_refused():
    with Baresip([DOOR]) as door, SipPeer("flat") as peer:
        call = peer.invite(door.uri("door"), door.address, headers=["Require: timer", "Session-Expires: 90"])
        refused = peer.final(call)
        check(refused.start == "SIP/2.0 420 Bad Extension" and refused.header("unsupported") == "timer",
              f"the INVITE got {short(refused.raw, 300)}")
        door.ctrl.no_event("CALL_INCOMING", 0.3)
        check(not door.ctrl.events, f"events came: {[e['type'] for e in door.ctrl.events]}")


if __name__ == "__main__":
    raise SystemExit(main())

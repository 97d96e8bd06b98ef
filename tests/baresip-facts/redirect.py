#!/usr/bin/env python3
"""What baresip does with a callee's redirect: the flat, a raw peer,
answers the door's INVITE 302 with a target, a second raw peer, as its
Contact (docs/baresip-1.0.md, section 26)."""

from harness import Baresip, SipPeer, check, fact, main, short

DOOR = "<sip:door@127.0.0.1>;regint=0"


def redirected(door, flat, target):
    """The door dials the flat, which answers 100, 180, then 302 to the
    target; the target answers the INVITE that comes to it 180 and 200.
    Returns the flat's INVITE, the target's, and the target's dialog once
    the door says CALL_ESTABLISHED and the target has its ACK."""
    door.command("dial", flat.uri)
    invite = flat.next("INVITE")
    flat.respond(invite, 100, "Trying")
    flat.respond(invite, 180, "Ringing")
    door.ctrl.event("CALL_RINGING")
    flat.respond(invite, 302, "Moved Temporarily", contact=target.uri)
    moved = target.next("INVITE")
    target.respond(moved, 180, "Ringing")
    door.ctrl.several("CALL_RINGING", 2)
    dialog = target.answer(moved)
    door.ctrl.event("CALL_ESTABLISHED", id=invite.call_id)
    target.next("ACK", call_id=moved.call_id)
    return invite, moved, dialog


@fact("a callee's 302 is ACKed and followed: the INVITE goes anew to its Contact, with the Call-ID and To of the "
      "call to the flat and the CSeq one up; the target's 200 is ACKed and the call established")
def followed():
    with Baresip([DOOR]) as door, SipPeer("flat") as flat, SipPeer("target") as target:
        invite, moved, _ = redirected(door, flat, target)
        flat.next("ACK", call_id=invite.call_id)
        check(moved.uri == target.uri, f"the new INVITE went to {moved.uri}")
        check(moved.call_id == invite.call_id and moved.header("to") == invite.header("to"),
              f"Call-ID {moved.call_id}, To {moved.header('to')} after {invite.call_id}, {invite.header('to')}")
        first, again = (int(m.header("cseq").split()[0]) for m in (invite, moved))
        check(again == first + 1, f"CSeq {again} after {first}")


@fact("nothing says the call was redirected: the door's events are those of a call the flat answered, each with "
      "the flat's peeruri, the target's INFO key its CALL_DTMF_START #; listcalls and callstat name the flat alone")
def unseen():
    with Baresip([DOOR]) as door, SipPeer("flat") as flat, SipPeer("target") as target:
        invite, _, dialog = redirected(door, flat, target)
        target.in_dialog(dialog, "INFO", ["Content-Type: application/dtmf-relay"], b"Signal=#\r\nDuration=160\r\n")
        answer = target.next("INFO", range(200, 700))
        check(answer.status == 200, f"the target's INFO got {answer.start}")
        door.ctrl.event("CALL_DTMF_END", id=invite.call_id)
        door.ctrl.settle(0.2)
        said = [(e["type"], e.get("param")) for e in door.ctrl.events]
        check(said == [("CALL_LOCAL_SDP", "offer"), ("CALL_RINGING", flat.uri), ("CALL_RINGING", flat.uri),
                       ("CALL_REMOTE_SDP", "answer"), ("CALL_ESTABLISHED", flat.uri), ("CALL_DTMF_START", "#"),
                       ("CALL_DTMF_END", None)], f"the door's events: {said}")
        other = [e for e in door.ctrl.events if e.get("peeruri") != flat.uri]
        check(not other, f"an event named another peer: {short(other[0].raw) if other else ''}")
        listed = [(c["state"], c["peer"]) for c in door.calls()]
        check(listed == [("ESTABLISHED", flat.uri)], f"listcalls showed {listed}")
        status = door.command("callstat")["data"]
        check(f"peer_uri:   <{flat.uri}>" in status and target.uri not in status, f"callstat said {short(status)}")


if __name__ == "__main__":
    raise SystemExit(main())

#!/usr/bin/env python3
"""Several calls of one account at once: dialling a group, ending the legs
one by one, and the limit on calls (docs/baresip-1.0.md, section 17)."""

from contextlib import ExitStack

from harness import Baresip, SipPeer, answered, check, fact, main, ring, short

DOOR = "<sip:door@127.0.0.1>;regint=0"


def dial_all(door, peers, ringing=True):
    """The door dials every peer; each answers 180 if `ringing`. Returns
    their INVITEs, in the order dialled."""
    invites = []
    for peer in peers:
        dialled = door.command("dial", peer.uri)
        check(dialled["ok"] and dialled["data"] == "", f"dial said {short(dialled.raw)}")
        invites.append(peer.next("INVITE"))
    if ringing:
        for peer, invite in zip(peers, invites):
            peer.respond(invite, 180, "Ringing")
            door.ctrl.event("CALL_RINGING", id=invite.call_id, peeruri=peer.uri)
    return invites


def cancelled(peer, invite):
    """`peer` takes the CANCEL of `invite` as a phone does: 200, then 487."""
    cancel = peer.next("CANCEL", call_id=invite.call_id)
    peer.respond(cancel, 200, "OK")
    peer.respond(invite, 487, "Request Terminated")
    peer.next("ACK", call_id=invite.call_id)


@fact("one account dials four URIs at once, past call_max_calls 2: four INVITEs with Call-IDs of their own, "
      "each leg's CALL_RINGING with its id, lines 1 to 4 in the order dialled, the last one current")
def legs_of_their_own():
    with ExitStack() as stack:
        door = stack.enter_context(Baresip([DOOR], settings={"call_max_calls": 2}))
        peers = [stack.enter_context(SipPeer(name)) for name in "abcd"]
        invites = dial_all(door, peers)
        check(len({invite.call_id for invite in invites}) == 4, "the legs share a Call-ID")
        listed = [(call["line"], call["peer"], call["current"]) for call in door.calls()]
        check(listed == [(n + 1, peer.uri, n == 3) for n, peer in enumerate(peers)], f"listcalls: {listed}")


@fact("when one leg answers, the others ring on: no CANCEL, no hold (no re-INVITE to the one that answered); "
      "`line N` + `hangup` and `callfind CALL-ID` + `hangup` each CANCEL one leg, \"Connection reset by user\", "
      "and the answered call is left, current")
def answer_then_cancel_the_rest():
    with ExitStack() as stack:
        door = stack.enter_context(Baresip([DOOR]))
        a, b, c = peers = [stack.enter_context(SipPeer(name)) for name in "abc"]
        first, second, third = dial_all(door, peers)
        b.answer(second)
        door.ctrl.event("CALL_ESTABLISHED", id=second.call_id)
        b.next("ACK", call_id=second.call_id)
        a.nothing("CANCEL", 0.5)
        c.nothing("CANCEL", 0.1)
        b.nothing("INVITE", 0.1, call_id=second.call_id)
        check([call["state"] for call in door.calls()] == ["RINGING", "ESTABLISHED", "RINGING"],
              f"listcalls: {door.calls()}")
        check(door.command("line", "1")["data"] == "setting current call: line 1\n", "line 1 failed")
        door.command("hangup")
        cancelled(a, first)
        found = door.command("callfind", third.call_id)
        check(found["data"] == f"setting current call: {third.call_id}\n", f"callfind said {short(found.raw)}")
        door.command("hangup")
        cancelled(c, third)
        for invite in (first, third):
            closed = door.ctrl.event("CALL_CLOSED", id=invite.call_id)
            check(closed.get("param") == "Connection reset by user", f"a cancelled leg: {short(closed.raw)}")
        listed = [(call["peer"], call["state"], call["current"]) for call in door.calls()]
        check(listed == [(b.uri, "ESTABLISHED", True)], f"listcalls: {listed}")


@fact("a leg hung up before any provisional answer closes at once with no CANCEL; when its 180 comes later "
      "it gets a CANCEL, a 200 later an ACK and a BYE, and no further event")
def unrung_leg():
    for late in (180, 200):
        with Baresip([DOOR]) as door, SipPeer("member") as member:
            invite, = dial_all(door, [member], ringing=False)
            door.command("hangup")
            door.ctrl.event("CALL_CLOSED", id=invite.call_id)
            member.nothing("CANCEL", 0.5)
            mark = door.ctrl.mark()
            if late == 180:
                member.respond(invite, 180, "Ringing")
                cancelled(member, invite)
            else:
                member.answer(invite)
                member.next("ACK", call_id=invite.call_id)
                member.next("BYE", call_id=invite.call_id)
            door.ctrl.settle(0.2)
            check(door.ctrl.mark() == mark, f"after the late {late}: {[e['type'] for e in door.ctrl.events[mark:]]}")


@fact("hangup of the current call, with another held by an accept, resumes the held one (a re-INVITE "
      "sendrecv to it)")
def hangup_resumes_held():
    with Baresip([DOOR]) as door, SipPeer("flat") as flat, SipPeer("porch") as porch:
        first, _ = answered(flat, door)
        second = ring(porch, door)
        door.command("accept")
        hold = flat.next("INVITE", call_id=first.call_id)
        check(b"a=sendonly" in hold.body, "the accept did not hold the first call")
        flat.respond(hold, 200, "OK", ["Content-Type: application/sdp"], flat.sdp("recvonly"))
        porch.final(second)
        door.ctrl.event("CALL_ESTABLISHED", id=second.call_id)
        door.command("hangup")
        porch.next("BYE", call_id=second.call_id)
        resume = flat.next("INVITE", call_id=first.call_id)
        check(b"a=sendrecv" in resume.body, f"after the hangup the first call got {short(resume.body)}")


@fact("call_max_calls N counts the calls of each account: with 3, a fourth INVITE to one account gets "
      "486 Max Calls (no event) while another account of the same baresip still takes one")
def max_calls_per_account():
    with ExitStack() as stack:
        door = stack.enter_context(Baresip([DOOR, "<sip:porch@127.0.0.1>;regint=0"], settings={"call_max_calls": 3}))
        callers = [stack.enter_context(SipPeer(f"caller{n}")) for n in range(5)]
        for caller in callers[:3]:
            ring(caller, door)
        mark = door.ctrl.mark()
        refused = callers[3].final(callers[3].invite(door.uri("door"), door.address))
        check(refused.start == "SIP/2.0 486 Max Calls", f"the fourth call got {refused.start}")
        door.ctrl.no_event("CALL_INCOMING", 0.3, since=mark)
        ring(callers[4], door, user="porch")


if __name__ == "__main__":
    raise SystemExit(main())

#!/usr/bin/env python3
"""accept answers the current call of the current account, and first puts
every other call of it on hold (docs/baresip-1.0.md, section 4)."""

from harness import Baresip, SipPeer, answered, check, fact, main, ring, short

DOOR = "<sip:door@127.0.0.1>;regint=0"
ANSWERING = "sip:door@127.0.0.1: Answering incoming call\n"


def accept(stack):
    response = stack.command("accept")
    check(response["ok"] and response["data"] == ANSWERING, f"accept said {short(response.raw)}")
    return response


def sdp_direction(message):
    for line in message.body.decode(errors="replace").split("\r\n"):
        if line in ("a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"):
            return line[2:]
    return "sendrecv"


@fact("with nothing ringing, accept answers ok \"AOR: Answering incoming call\\n\" and does nothing")
def nothing_ringing():
    with Baresip([DOOR]) as stack:
        mark = stack.ctrl.mark()
        accept(stack)
        stack.ctrl.settle(0.2)
        check(stack.ctrl.events[mark:] == [], f"events came: {[e['type'] for e in stack.ctrl.events[mark:]]}")


@fact("a ringing call has no local SDP (its 180 has none); accept sends its CALL_REMOTE_SDP and CALL_LOCAL_SDP "
      "(answer, with its id) before its response, the 200 with SDP, and CALL_ESTABLISHED only with the ACK")
def answers_the_one_call():
    with Baresip([DOOR]) as stack, SipPeer("stranger") as caller:
        call = ring(caller, stack)
        check(call.ringing.body == b"", "the 180 carried SDP")
        stack.ctrl.settle(0.1)
        check(not any(e["type"] == "CALL_LOCAL_SDP" for e in stack.ctrl.events), "a ringing call had a local SDP")
        mark = stack.ctrl.mark()
        response = accept(stack)
        remote = stack.ctrl.event("CALL_REMOTE_SDP", since=mark, id=call.call_id, param="offer")
        local = stack.ctrl.event("CALL_LOCAL_SDP", since=mark, id=call.call_id, param="answer")
        check(remote.seq < local.seq < response.seq, "the SDP events did not come before the accept's response")
        ok = caller.final(call, ack=False)
        check(ok.status == 200 and b"m=audio" in ok.body, f"the caller got {ok.start} with {len(ok.body)} bytes")
        stack.ctrl.no_event("CALL_ESTABLISHED", 0.3)
        caller.ack(call)
        stack.ctrl.event("CALL_ESTABLISHED", id=call.call_id)


@fact("an INVITE without SDP is answered with an offer: CALL_LOCAL_SDP \"offer\" before the response, SDP in the 200")
def answers_an_offerless_invite():
    with Baresip([DOOR]) as stack, SipPeer("stranger") as caller:
        call = ring(caller, stack, sdp=False)
        mark = stack.ctrl.mark()
        response = accept(stack)
        local = stack.ctrl.event("CALL_LOCAL_SDP", since=mark, id=call.call_id, param="offer")
        check(local.seq < response.seq, "CALL_LOCAL_SDP came after the accept's response")
        ok = caller.final(call, ack_sdp=True)
        check(ok.status == 200 and b"m=audio" in ok.body, f"the caller got {ok.start} without an offer")
        stack.ctrl.event("CALL_ESTABLISHED", id=call.call_id)


@fact("with two calls ringing, accept answers neither and sends no event: it marks the other (line 1) on hold; "
      "a second accept answers the current one (line 2)")
def two_ringing_answers_nothing():
    with Baresip([DOOR]) as stack, SipPeer("flat") as first, SipPeer("stranger") as second:
        one = ring(first, stack)
        two = ring(second, stack)
        mark = stack.ctrl.mark()
        accept(stack)
        stack.ctrl.settle(0.3)
        check(stack.ctrl.events[mark:] == [], f"events came: {[e['type'] for e in stack.ctrl.events[mark:]]}")
        for peer, dialog in ((first, one), (second, two)):
            peer.nothing("INVITE", 0.1, status=range(200, 700), call_id=dialog.call_id)
        listed = [(c["line"], c["state"], c["hold"], c["current"]) for c in stack.calls()]
        check(listed == [(1, "INCOMING", True, False), (2, "INCOMING", False, True)], f"listcalls showed {listed}")
        accept(stack)
        check(second.final(two).status == 200, "the second accept did not answer line 2")
        first.nothing("INVITE", 0.2, status=range(200, 700), call_id=one.call_id)


@fact("with a call ringing here and a dial of ours going out, the dial is current: accept marks the ringing "
      "call on hold and answers nothing")
def dial_in_progress_is_current():
    with Baresip([DOOR]) as stack, SipPeer("stranger") as caller, SipPeer("flat") as flat:
        call = ring(caller, stack)
        stack.command("dial", flat.uri)
        flat.next("INVITE")
        accept(stack)
        caller.nothing("INVITE", 0.3, status=range(200, 700), call_id=call.call_id)
        listed = [(c["state"], c["hold"], c["current"]) for c in stack.calls()]
        check(listed == [("INCOMING", True, False), ("OUTGOING", False, True)], f"listcalls showed {listed}")


@fact("with the one call established, accept does nothing: no event, nothing to the peer")
def established_only():
    with Baresip([DOOR]) as stack, SipPeer("flat") as peer:
        answered(peer, stack)
        mark = stack.ctrl.mark()
        accept(stack)
        peer.nothing("INVITE", 0.3)
        check(stack.ctrl.events[mark:] == [], f"events came: {[e['type'] for e in stack.ctrl.events[mark:]]}")


@fact("with one call established and one ringing, accept puts the established one on hold (a re-INVITE, "
      "sendonly, and no CALL_LOCAL_SDP for it) and answers the ringing one (its CALL_LOCAL_SDP before the response)")
def established_goes_on_hold():
    with Baresip([DOOR]) as stack, SipPeer("flat") as first, SipPeer("stranger") as second:
        one, _ = answered(first, stack)
        two = ring(second, stack)
        mark = stack.ctrl.mark()
        response = accept(stack)
        local = stack.ctrl.event("CALL_LOCAL_SDP", since=mark, id=two.call_id, param="answer")
        check(local.seq < response.seq, "the ringing call's CALL_LOCAL_SDP came after the response")
        check(not any(e["type"] == "CALL_LOCAL_SDP" and e.get("id") == one.call_id
                      for e in stack.ctrl.events[mark:] if e.seq < response.seq), "the held call got a local SDP")
        hold = first.next("INVITE", call_id=one.call_id)
        check(sdp_direction(hold) == "sendonly", f"the re-INVITE was {sdp_direction(hold)}")
        first.respond(hold, 200, "OK", ["Content-Type: application/sdp"], first.sdp("recvonly"))
        check(second.final(two).status == 200, "the ringing call was not answered")
        stack.ctrl.event("CALL_ESTABLISHED", id=two.call_id)
        listed = [(c["line"], c["state"], c["hold"]) for c in stack.calls()]
        check(listed == [(1, "ESTABLISHED", True), (2, "ESTABLISHED", False)], f"listcalls showed {listed}")


@fact("a call once marked on hold by an accept that answered nothing keeps the mark: answered later, "
      "its 200 is sendonly, and the other call is put on hold")
def hold_mark_sticks():
    with Baresip([DOOR]) as stack, SipPeer("flat") as first, SipPeer("stranger") as second:
        one = ring(first, stack)
        two = ring(second, stack)
        stack.command("callfind", one.call_id)
        accept(stack)  # marks line 2 on hold, answers nothing
        accept(stack)
        check(first.final(one).status == 200, "the second accept did not answer line 1")
        stack.ctrl.event("CALL_ESTABLISHED", id=one.call_id)
        stack.command("callfind", two.call_id)
        accept(stack)
        ok = second.final(two)
        check(ok.status == 200 and sdp_direction(ok) == "sendonly", f"line 2 got {ok.start}, {sdp_direction(ok)}")
        hold = first.next("INVITE", call_id=one.call_id)
        check(sdp_direction(hold) == "sendonly", f"line 1's re-INVITE was {sdp_direction(hold)}")
        first.respond(hold, 200, "OK", ["Content-Type: application/sdp"], first.sdp("recvonly"))
        stack.ctrl.event("CALL_ESTABLISHED", id=two.call_id)
        listed = [(c["state"], c["hold"]) for c in stack.calls()]
        check(listed == [("ESTABLISHED", True)] * 2, f"listcalls showed {listed}")


if __name__ == "__main__":
    raise SystemExit(main())

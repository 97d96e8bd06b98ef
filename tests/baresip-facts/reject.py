#!/usr/bin/env python3
"""How a call is refused: hangup takes no status, and call_max_calls
refuses on its own, unseen on the control link (docs/baresip-1.0.md, section 4)."""

from harness import Baresip, SipPeer, answered, check, fact, main, ring, short

DOOR = "<sip:door@127.0.0.1>;regint=0"


@fact("hangup of a ringing call sends 486 Rejected whatever its params (\"403 Forbidden\" too); "
      "of an established one, a BYE; it answers ok with empty data")
def hangup_takes_no_status():
    with Baresip([DOOR]) as stack, SipPeer("stranger") as caller:
        for params in (None, "403 Forbidden"):
            call = ring(caller, stack)
            response = stack.command("hangup", params)
            check(response["ok"] and response["data"] == "", f"hangup said {short(response.raw)}")
            final = caller.final(call)
            check(final.start == "SIP/2.0 486 Rejected", f"hangup {params or ''} sent {final.start}")
            stack.ctrl.event("CALL_CLOSED", id=call.call_id)
        call, _ = answered(caller, stack)
        stack.command("hangup", "403 Forbidden")
        bye = caller.next("BYE", call_id=call.call_id)
        caller.respond(bye, 200, "OK")
        closed = stack.ctrl.event("CALL_CLOSED", id=call.call_id)
        check(closed.get("param") == "Connection reset by user", f"CALL_CLOSED said {short(closed.get('param'))}")


@fact("call_max_calls (vevo-sip's 4) refuses a call beyond it with 486 Max Calls and no event; "
      "a dial beyond it still goes out")
def max_calls_refuses_unseen():
    with Baresip([DOOR]) as stack, SipPeer("stranger") as caller, SipPeer("flat") as flat:
        for _ in range(4):
            ring(caller, stack)
        mark = stack.ctrl.mark()
        fifth = caller.invite(stack.uri("door"), stack.address)
        refused = caller.final(fifth)
        check(refused.start == "SIP/2.0 486 Max Calls", f"the fifth call got {refused.start}")
        stack.ctrl.settle(0.2)
        check(stack.ctrl.events[mark:] == [], f"events came: {[e['type'] for e in stack.ctrl.events[mark:]]}")
        stack.command("dial", flat.uri)
        flat.next("INVITE")


if __name__ == "__main__":
    raise SystemExit(main())

#!/usr/bin/env python3
"""call_max_calls against callers that only ring, and ending one call of
several by its Call-ID (docs/baresip-1.0.md, section 27; that a call
beyond the limit is refused unseen is reject.max_calls_refuses_unseen)."""

from contextlib import ExitStack, contextmanager

from harness import Baresip, SipPeer, check, fact, main, ring, short

DOOR = "<sip:door@127.0.0.1>;regint=0"


@contextmanager
def door_and_callers(limit, count):
    """A door with `call_max_calls limit`, and `count` raw peers to call it."""
    with ExitStack() as stack:
        door = stack.enter_context(Baresip([DOOR], settings={"call_max_calls": limit}))
        yield door, [stack.enter_context(SipPeer(f"caller{n}")) for n in range(count)]


@fact("with call_max_calls 4 and four calls ringing, callfind ID + hangup ends the call of that Call-ID, not the "
      "current one (486 to its caller, the other three ring on), and frees its place: the fifth caller, refused "
      "486 Max Calls while four rang, rings when it calls again")
def hangup_frees_a_place():
    with door_and_callers(4, 5) as (door, callers):
        calls = [ring(caller, door) for caller in callers[:4]]
        refused = callers[4].final(callers[4].invite(door.uri("door"), door.address))
        check(refused.start == "SIP/2.0 486 Max Calls", f"the fifth call got {refused.start}")
        found = door.command("callfind", calls[0].call_id)
        check(found["data"] == f"setting current call: {calls[0].call_id}\n", f"callfind said {short(found.raw)}")
        door.command("hangup")
        ended = callers[0].final(calls[0])
        check(ended.status == 486, f"the first caller got {ended.start}")
        door.ctrl.event("CALL_CLOSED", id=calls[0].call_id)
        for caller, call in zip(callers[1:4], calls[1:]):
            caller.nothing("INVITE", 0.1, status=range(200, 700), call_id=call.call_id)
        states = [c["state"] for c in door.calls()]
        check(states == ["INCOMING"] * 3, f"listcalls showed {states}")
        ring(callers[4], door)


@fact("with call_max_calls 32 the same five ring")
def raised_limit():
    with door_and_callers(32, 5) as (door, callers):
        for caller in callers:
            ring(caller, door)


if __name__ == "__main__":
    raise SystemExit(main())

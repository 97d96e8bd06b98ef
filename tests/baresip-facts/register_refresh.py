#!/usr/bin/env python3
"""A registrar that breaks its own refresh: a raw UDP registrar answers
every REGISTER 200 OK granting its contact expires=0, or expires=1
(docs/baresip-1.0.md, section 28)."""

import time

from harness import Baresip, Failed, SipPeer, check, fact, grant, main

DOOR = "sip:door@127.0.0.1"


def serve(registrar, door, expires, seconds):
    """Grants every REGISTER that comes within `seconds` `expires`, taking the
    control link's events as they come (thousands a second would fill its
    socket); returns when each came."""
    came = []
    deadline = time.monotonic() + seconds
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return came
        try:
            register = registrar.next("REGISTER", timeout=min(remaining, 0.05))
        except Failed:
            register = None
        if register:
            came.append(time.monotonic())
            grant(registrar, register, expires)
        door.ctrl.settle(0)


def refreshed(expires, seconds):
    """The door's account registers at a registrar that grants `expires`,
    served for `seconds`, then is removed with uadel, and served a second
    more. Returns the times of the REGISTERs before the uadel, how many came
    after it, and the events before it, by type."""
    with SipPeer("registrar") as registrar, Baresip() as door:
        door.add_account(f"<{DOOR}>;regint=60;outbound=\"sip:127.0.0.1:{registrar.port}\"")
        before = serve(registrar, door, expires, seconds)
        door.ctrl.settle(0.1)
        events = {}
        for event in door.ctrl.events:
            events[event["type"]] = events.get(event["type"], 0) + 1
        door.command("uadel", DOOR)
        return before, len(serve(registrar, door, expires, 1.0)), events


def one_ok_each(registers, events):
    """A REGISTER_OK for each REGISTER answered (but the last, whose 200 may be
    in flight), REGISTERING once, at uanew, and no REGISTER_FAIL."""
    check(events.get("REGISTER_OK", 0) in (registers - 1, registers) and events.get("REGISTERING") == 1
          and "REGISTER_FAIL" not in events, f"{registers} REGISTERs answered, events {events}")


@fact("a 200 to REGISTER granting expires=0 is renewed at once, without end: thousands of REGISTERs a second, "
      "a REGISTER_OK for each and REGISTERING once; uadel ends it (at most one REGISTER after it)")
def zero_expires():
    before, after, events = refreshed(0, 1.0)
    check(len(before) > 1000, f"{len(before)} REGISTERs in 1 s")
    one_ok_each(len(before), events)
    check(after <= 1, f"{after} REGISTERs in the second after uadel")
    return f"{len(before)} REGISTERs in 1 s; {after} after uadel"


@fact("a 200 granting expires=1 is renewed every 0.9 s (rwait 90 %), a REGISTER_OK each and REGISTERING once; "
      "uadel ends it")
def one_second_expires():
    before, after, events = refreshed(1, 3.5)
    gaps = [round(b - a, 2) for a, b in zip(before, before[1:])]
    check(len(gaps) >= 3 and all(0.8 <= gap <= 1.0 for gap in gaps), f"REGISTERs apart by {gaps} s")
    one_ok_each(len(before), events)
    check(after <= 1, f"{after} REGISTERs in the second after uadel")
    return f"REGISTERs apart by {gaps} s"


if __name__ == "__main__":
    raise SystemExit(main())

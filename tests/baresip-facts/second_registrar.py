#!/usr/bin/env python3
"""A second registrar: outbound2, and moving an account to another
registrar (docs/baresip-1.0.md, section 19)."""

import time

from harness import Baresip, SipPeer, check, fact, grant, main, short

UUID = "module uuid.so\n"


def both(first, second, sipnat=True):
    return (f"<sip:door@127.0.0.1>;regint=60{';sipnat=outbound' if sipnat else ''};"
            f"outbound1=\"sip:127.0.0.1:{first.port}\";outbound2=\"sip:127.0.0.1:{second.port}\"")


@fact("without ;sipnat=outbound, outbound2 is not used: one REGISTER, to outbound1")
def second_needs_sipnat():
    with Baresip(extra=UUID) as door, SipPeer("first") as first, SipPeer("second") as second:
        door.add_account(both(first, second, sipnat=False))
        grant(first, first.next("REGISTER"))
        door.ctrl.event("REGISTER_OK")
        second.nothing("REGISTER", 0.5)


@fact("with ;sipnat=outbound the account registers at outbound1 and outbound2 at once (;reg-id=1, 2), each answer "
      "an event of its own with nothing to tell which; reginfo shows each registration's state, in that order")
def both_registered():
    with Baresip(extra=UUID) as door, SipPeer("first") as first, SipPeer("second") as second:
        door.add_account(both(first, second))
        one, two = first.next("REGISTER"), second.next("REGISTER")
        check(one.header("contact").endswith(";reg-id=1") and two.header("contact").endswith(";reg-id=2"),
              f"Contacts: {one.header('contact')} / {two.header('contact')}")
        check(one.header("route") == f"<sip:127.0.0.1:{first.port};lr>", f"Route: {one.header('route')}")
        first.respond(one, 403, "Forbidden")
        failed = door.ctrl.event("REGISTER_FAIL")
        grant(second, two)
        ok = door.ctrl.event("REGISTER_OK")
        check(set(failed) == set(ok) == {"event", "type", "class", "accountaor", "param"},
              f"{short(failed.raw)} / {short(ok.raw)}")
        listing = door.command("reginfo")["data"]
        states = listing[listing.find("sip:door@127.0.0.1"):]
        check(states.index("ERR") < states.index("OK "), f"reginfo: {short(listing)}")


@fact("calls go by outbound1 alone: with outbound1's registration failed and outbound2's good, a dial's INVITE "
      "goes to outbound1 (Route to it), none to outbound2")
def calls_by_first_only():
    with Baresip(extra=UUID) as door, SipPeer("first") as first, SipPeer("second") as second:
        door.add_account(both(first, second))
        first.respond(first.next("REGISTER"), 403, "Forbidden")
        grant(second, second.next("REGISTER"))
        door.ctrl.event("REGISTER_OK")
        door.command("dial", "sip:flat@127.0.0.1")
        invite = first.next("INVITE")
        check(invite.header("route") == f"<sip:127.0.0.1:{first.port};lr>", f"Route: {invite.header('route')}")
        second.nothing("INVITE", 1)


@fact("moving an account: uadel answers though the first registrar is silent (its un-REGISTER, "
      "expires=0, goes on alone), and uanew with the second's outbound registers there at once")
def move_account():
    with Baresip() as door, SipPeer("first") as first, SipPeer("second") as second:
        line = "<sip:door@127.0.0.1>;regint=60;outbound=\"sip:127.0.0.1:{}\""
        door.add_account(line.format(first.port))
        grant(first, first.next("REGISTER"))
        door.ctrl.event("REGISTER_OK")
        deleted = door.command("uadel", "sip:door@127.0.0.1")
        check(deleted["ok"], f"uadel said {short(deleted.raw)}")
        unregister = first.next("REGISTER")
        check(";expires=0" in unregister.header("contact"), f"uadel sent {short(unregister.header('contact'))}")
        mark = door.ctrl.mark()
        started = time.monotonic()
        token = door.ctrl.send("uanew", line.format(second.port))
        register = second.next("REGISTER", timeout=1)
        took = time.monotonic() - started
        grant(second, register)
        door.ctrl.event("REGISTER_OK", since=mark)
        check(door.ctrl.response(token)["ok"], "uanew failed")
        return f"uanew sent to its REGISTER at the second: {took * 1000:.1f} ms"


if __name__ == "__main__":
    raise SystemExit(main())

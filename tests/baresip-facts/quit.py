#!/usr/bin/env python3
"""How baresip ends: quit and SIGTERM end its calls and registrations
(docs/baresip-1.0.md, section 4 and the events of section 7)."""

import signal

from harness import Baresip, SipPeer, answered, check, fact, main, registered_line, ring, serve_one_registration, short

PORCH = "<sip:porch@127.0.0.1>;regint=0"


def two_calls(stack, ringing, established):
    """A call from `established`, answered, and one from `ringing`, left
    ringing; returns the ringing one's dialog."""
    answered(established, stack, "porch")
    return ring(ringing, stack, "porch")


def ends_both(ringing, waiting, established):
    refused = ringing.final(waiting)
    check(refused.start == "SIP/2.0 486 Busy Here", f"the ringing call got {refused.start}")
    bye = established.next("BYE")
    established.respond(bye, 200, "OK")


@fact("quit: a ringing call gets 486 Busy Here, an established one a BYE, a registered account an un-REGISTER "
      "(expires=0); the link gets the response, SHUTDOWN for each account, UNREGISTERING, EXIT, no CALL_CLOSED; "
      "exit status 0")
def quit_ends_everything():
    with SipPeer("registrar") as registrar, Baresip([PORCH]) as stack, SipPeer("ringing") as ringing, \
            SipPeer("established") as established:
        stack.add_account(registered_line(registrar))
        serve_one_registration(registrar, "s3cr3t")
        stack.ctrl.event("REGISTER_OK")
        waiting = two_calls(stack, ringing, established)
        mark = stack.ctrl.mark()
        token = stack.ctrl.send("quit")
        ends_both(ringing, waiting, established)
        unregister = registrar.next("REGISTER")
        check(unregister.header("contact").endswith(";expires=0"), f"the last REGISTER: {unregister.header('contact')}")
        registrar.respond(unregister, 200, "OK")
        status = stack.exit_status()
        check(status == 0, f"baresip {'runs on' if status is None else f'exited with {status}'}")
        stack.ctrl.settle(0.1)
        check(stack.ctrl.response(token)["ok"], "quit was not answered ok")
        events = [(e["type"], e.get("accountaor")) for e in stack.ctrl.events[mark:]]
        expected = [("SHUTDOWN", "sip:porch@127.0.0.1"), ("SHUTDOWN", "sip:door@127.0.0.1"),
                    ("UNREGISTERING", "sip:door@127.0.0.1"), ("EXIT", None)]
        check(sorted(events, key=str) == sorted(expected, key=str) and events[-1] == ("EXIT", None),
              f"the events were {short(events)}")


@fact("SIGTERM ends the calls as quit does (486 Busy Here, BYE) and exits with status 0")
def sigterm_as_quit():
    with Baresip([PORCH]) as stack, SipPeer("ringing") as ringing, SipPeer("established") as established:
        waiting = two_calls(stack, ringing, established)
        stack.process.send_signal(signal.SIGTERM)
        ends_both(ringing, waiting, established)
        status = stack.exit_status()
        check(status == 0, f"baresip {'runs on' if status is None else f'exited with {status}'}")


if __name__ == "__main__":
    raise SystemExit(main())

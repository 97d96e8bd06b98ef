#!/usr/bin/env python3
"""baresip's RTP timeout: a call whose far end sends no media
(docs/baresip-1.0.md, section 15)."""

import os
import signal
import time

from harness import Baresip, SipPeer, answered, call_between, check, fact, main, short

DOOR, FLAT = "<sip:door@127.0.0.1>;regint=0", "<sip:flat@127.0.0.1>;regint=0"
TIMEOUT = "rtp_timeout 2\n"  # seconds


def closed_within(stack, call_id, since, low, high):
    """The call's CALL_CLOSED, which must come `low` to `high` s after `since`."""
    closed = stack.ctrl.event("CALL_CLOSED", timeout=high + 1, id=call_id)
    after = time.monotonic() - since
    check(closed.get("param") == "rtp stream error" and low <= after <= high,
          f"after {after:.2f} s: {short(closed.raw)}")
    return after


@fact("config rtp_timeout 2: a call with media both ways stays up past it; the far end SIGSTOPped (no BYE, no RTP), "
      "the call ends 2 to 3 s later, CALL_CLOSED \"rtp stream error\", and the far end gets a BYE")
def stopped_far_end():
    with Baresip([DOOR], extra=TIMEOUT) as door, Baresip([FLAT]) as flat:
        call_id = call_between(door, flat, "flat")
        door.ctrl.no_event("CALL_CLOSED", 3)
        os.kill(flat.process.pid, signal.SIGSTOP)
        try:
            after = closed_within(door, call_id, time.monotonic(), 2, 3.2)
        finally:
            os.kill(flat.process.pid, signal.SIGCONT)
        ended = flat.ctrl.event("CALL_CLOSED", id=call_id)
        check(ended.get("param") == "Connection reset by peer", f"the flat's call: {short(ended.raw)}")
        return f"ended {after:.2f} s after the SIGSTOP"


@fact("a caller that never sends RTP: the answered call ends rtp_timeout to rtp_timeout + 1 s after "
      "CALL_ESTABLISHED (\"rtp stream error\"), with a BYE to it")
def silent_caller():
    with Baresip([DOOR], extra=TIMEOUT) as door, SipPeer("flat") as peer:
        call, _ = answered(peer, door)
        closed_within(door, call.call_id, time.monotonic(), 1.9, 3.2)
        bye = peer.next("BYE", call_id=call.call_id)
        peer.respond(bye, 200, "OK")


@fact("no timeout for a call that is not sendrecv (the far end answered sendonly), nor from an account "
      "parameter ;rtp_timeout=2: only the config key counts")
def only_sendrecv_and_config():
    for line, extra, answer in ((DOOR, TIMEOUT, "sendonly"), (DOOR + ";rtp_timeout=2", "", "sendrecv")):
        with Baresip([line], extra=extra) as door, SipPeer("flat") as peer:
            door.command("dial", peer.uri)
            invite = peer.next("INVITE")
            peer.answer(invite, direction=answer)
            door.ctrl.event("CALL_ESTABLISHED", id=invite.call_id)
            door.ctrl.no_event("CALL_CLOSED", 3.5)
            peer.nothing("BYE", 0.1)


if __name__ == "__main__":
    raise SystemExit(main())

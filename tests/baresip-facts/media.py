#!/usr/bin/env python3
"""Keys pressed in a call, and an audio file that is not there
(docs/baresip-1.0.md, section 12)."""

import os

from harness import Baresip, SipPeer, answered, call_between, check, fact, main, short

DOOR, FLAT = "<sip:door@127.0.0.1>;regint=0", "<sip:flat@127.0.0.1>;regint=0"


@fact("sndcode DIGITS sends the keys of the current call (RFC 4733); the far side has CALL_DTMF_START with the "
      "digit in param, then CALL_DTMF_END without param, digit by digit")
def keys_over_rtp():
    with Baresip([DOOR]) as door, Baresip([FLAT]) as flat:
        call_id = call_between(door, flat, "flat")
        sent = flat.command("sndcode", "1#*")
        check(sent["ok"] and sent["data"] == "", f"sndcode said {short(sent.raw)}")
        door.ctrl.several("CALL_DTMF_END", 3, id=call_id)
        keys = [(e["type"], e.get("param")) for e in door.ctrl.events if e["type"].startswith("CALL_DTMF")]
        check(keys == [("CALL_DTMF_START", "1"), ("CALL_DTMF_END", None), ("CALL_DTMF_START", "#"),
                       ("CALL_DTMF_END", None), ("CALL_DTMF_START", "*"), ("CALL_DTMF_END", None)],
              f"the key events were {keys}")


@fact("SIP INFO application/dtmf-relay (Signal=5) gets 200 OK and the same START (param 5) and END; "
      "application/dtmf gets 488 and no event")
def keys_by_info():
    with Baresip([DOOR]) as stack, SipPeer("flat") as peer:
        call, _ = answered(peer, stack)
        peer.in_dialog(call, "INFO", ["Content-Type: application/dtmf-relay"], b"Signal=5\r\nDuration=160\r\n")
        check(peer.next("INFO", range(200, 700)).status == 200, "the dtmf-relay INFO was refused")
        start = stack.ctrl.event("CALL_DTMF_START", id=call.call_id)
        end = stack.ctrl.event("CALL_DTMF_END", id=call.call_id)
        check(start.get("param") == "5" and "param" not in end, f"{short(start.raw)} / {short(end.raw)}")
        mark = stack.ctrl.mark()
        peer.in_dialog(call, "INFO", ["Content-Type: application/dtmf"], b"7")
        refused = peer.next("INFO", range(200, 700))
        check(refused.start == "SIP/2.0 488 Not Acceptable Here", f"application/dtmf got {refused.start}")
        stack.ctrl.no_event("CALL_DTMF_START", 0.2, since=mark)


@fact("audio_source aufile with a file that is not there: baresip starts; its call rings and is answered, "
      "then closes \"No such file or directory\" with a BYE, and no AUDIO_ERROR")
def missing_audio_file():
    with Baresip([DOOR], source="aufile,/nonexistent/door.wav", extra="module aufile.so\n") as stack, \
            SipPeer("flat") as peer:
        check(not os.path.exists("/nonexistent/door.wav"), "the missing file exists")
        stack.command("dial", peer.uri)
        invite = peer.next("INVITE")
        peer.respond(invite, 180, "Ringing")
        stack.ctrl.event("CALL_RINGING")
        peer.answer(invite)
        closed = stack.ctrl.event("CALL_CLOSED")
        check(closed.get("param") == "No such file or directory", f"CALL_CLOSED said {short(closed.raw)}")
        peer.next("BYE", call_id=invite.call_id)
        check(not any(e["type"] == "AUDIO_ERROR" for e in stack.ctrl.events), "an AUDIO_ERROR came")


if __name__ == "__main__":
    raise SystemExit(main())

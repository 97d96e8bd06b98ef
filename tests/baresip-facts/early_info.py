#!/usr/bin/env python3
"""Keys of a call that only rings: SIP INFO in the early dialog of an
INVITE that baresip has answered 180 and nobody accepted
(docs/baresip-1.0.md, section 24)."""

from harness import Baresip, SipPeer, check, fact, main, ring, short

DOOR = "<sip:door@127.0.0.1>;regint=0"
KEY = (["Content-Type: application/dtmf-relay"], b"Signal=#\r\nDuration=160\r\n")


@fact("an INFO Signal=# in the early dialog (with the 180's To tag) gets 200 OK and CALL_DTMF_START # then "
      "CALL_DTMF_END for the ringing call; no CALL_ESTABLISHED, and listcalls still shows it INCOMING")
def key_of_a_ringing_call():
    with Baresip([DOOR]) as door, SipPeer("flat") as flat:
        call = ring(flat, door)
        call.take(call.ringing)
        flat.in_dialog(call, "INFO", *KEY)
        answer = flat.next("INFO", range(200, 700), call_id=call.call_id)
        check(answer.status == 200, f"the INFO got {answer.start}")
        start = door.ctrl.event("CALL_DTMF_START", id=call.call_id)
        end = door.ctrl.event("CALL_DTMF_END", id=call.call_id)
        check(start.get("param") == "#" and start.seq < end.seq, f"{short(start.raw)} / {short(end.raw)}")
        door.ctrl.no_event("CALL_ESTABLISHED", 0.3)
        states = [c["state"] for c in door.calls()]
        check(states == ["INCOMING"], f"listcalls showed {states}")


@fact("without the 180's To tag the same INFO gets 481 Call Does Not Exist, and no event")
def info_without_to_tag():
    with Baresip([DOOR]) as door, SipPeer("flat") as flat:
        call = ring(flat, door)
        mark = door.ctrl.mark()
        flat.in_dialog(call, "INFO", *KEY)
        answer = flat.next("INFO", range(200, 700), call_id=call.call_id)
        check(answer.start == "SIP/2.0 481 Call Does Not Exist", f"the INFO got {answer.start}")
        door.ctrl.no_event("CALL_DTMF_START", 0.3, since=mark)


if __name__ == "__main__":
    raise SystemExit(main())

#!/usr/bin/env python3
"""listcalls and callstat, the listings by which vevo-sip checks what
baresip holds (docs/baresip-1.0.md, section 8)."""

import json

from harness import Baresip, SipPeer, check, fact, main, ring, short

DOOR = "<sip:door@127.0.0.1>;regint=0"


@fact("listcalls: \"\\n--- Active calls (N) ---\\n\", a line a call \"> [line N]  H:MM:SS  STATE  (on hold)  PEER\" "
      "with no Call-ID, and a blank line; the states INCOMING (ringing here), OUTGOING, RINGING (180), "
      "EARLY (183), ESTABLISHED")
def grammar_and_states():
    with Baresip([DOOR]) as stack, SipPeer("caller") as caller, SipPeer("silent") as silent, \
            SipPeer("ringing") as ringing, SipPeer("early") as early, SipPeer("answering") as answering:
        check(stack.command("listcalls")["data"] == "\n--- Active calls (0) ---\n\n", "no calls: not the empty list")
        call = ring(caller, stack, display="Caller")
        ids = [call.call_id]
        for peer, status in ((silent, None), (ringing, 180), (early, 183), (answering, 200)):
            stack.command("dial", peer.uri)
            invite = peer.next("INVITE")
            ids.append(invite.call_id)
            if status == 200:
                peer.answer(invite)
                stack.ctrl.event("CALL_ESTABLISHED", id=invite.call_id)
            elif status:
                body = peer.sdp() if status == 183 else b""
                peer.respond(invite, status, "Progress", ["Content-Type: application/sdp"] if body else [], body)
                stack.ctrl.event("CALL_RINGING" if status == 180 else "CALL_PROGRESS", id=invite.call_id)
        text = stack.command("listcalls")["data"]
        listed = [(c["line"], c["state"], c["peer"], c["current"]) for c in stack.calls()]
        check(listed == [(1, "INCOMING", caller.uri, False), (2, "OUTGOING", silent.uri, False),
                         (3, "RINGING", ringing.uri, False), (4, "EARLY", early.uri, False),
                         (5, "ESTABLISHED", answering.uri, True)], f"listcalls showed {listed}")
        check(not any(call_id.split("@")[0] in text for call_id in ids), "a Call-ID is in the listing")
        stack.command("hold")
        check(stack.calls()[-1]["hold"], "hold did not show (on hold)")


@fact("callstat shows the current call with its state, Call-ID and direction: \"===== Call debug (STATE) =====\", "
      "\"id=CALLID\", \"direction: Incoming\"")
def callstat():
    with Baresip([DOOR]) as stack, SipPeer("caller") as caller:
        call = ring(caller, stack)
        text = stack.command("callstat")["data"]
        check(text.startswith("\n===== Call debug (INCOMING) =====\n") and f" id={call.call_id}\n" in text
              and "direction: Incoming" in text, f"callstat said {short(text)}")


@fact("debug_cmd loads at run time (insmod) and its apistate names the current account (selected_ua), no calls")
def apistate():
    with Baresip([DOOR, "<sip:porch@127.0.0.1>;regint=0"]) as stack:
        loaded = stack.command("insmod", "debug_cmd")
        check(loaded["ok"] and loaded["data"] == "loaded module debug_cmd\n", f"insmod said {short(loaded.raw)}")
        state = json.loads(stack.command("apistate")["data"])
        check(state["sip:door@127.0.0.1"]["selected_ua"] and not state["sip:porch@127.0.0.1"]["selected_ua"],
              f"apistate said {short(json.dumps(state))}")
        check("calls" not in json.dumps(state), "apistate lists calls")


if __name__ == "__main__":
    raise SystemExit(main())

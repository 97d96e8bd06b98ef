#!/usr/bin/env python3
"""What a caller's odd bytes become on the control link: text that is not
UTF-8, an empty or a huge Call-ID, an offer without a codec in common
(docs/baresip-1.0.md, section 7)."""

from harness import Baresip, SipPeer, check, fact, main, ring, short

DOOR = "<sip:door@127.0.0.1>;regint=0"


@fact("bytes that are not UTF-8 go into the JSON raw; control characters come as JSON escapes "
      "(a display name in CALL_INCOMING, a reason phrase in CALL_CLOSED)")
def raw_bytes():
    with Baresip([DOOR]) as stack, SipPeer("joerg") as peer:
        call = ring(peer, stack, display="J\udcf6rg \x1b[31mRed\r")  # 0xF6: Latin-1's ö
        incoming = stack.ctrl.event("CALL_INCOMING", id=call.call_id)
        check(b'"peerdisplayname":"J\xf6rg \\u001B[31mRed\\r"' in incoming.raw, f"CALL_INCOMING was {short(incoming.raw)}")
        stack.command("dial", peer.uri)
        invite = peer.next("INVITE")
        peer.respond(invite, 486, "Bes\udce4tzt \x1b[1m")
        closed = stack.ctrl.event("CALL_CLOSED", id=invite.call_id)
        check(b'"param":"486 Bes\xe4tzt \\u001B[1m"' in closed.raw, f"CALL_CLOSED was {short(closed.raw)}")


@fact("an empty Call-ID and one of 1,100 bytes are taken (180, CALL_INCOMING with that id); both calls "
      "end by line N and hangup (486 to the caller, CALL_CLOSED with that id); line numbers stay put")
def odd_call_ids():
    with Baresip([DOOR]) as stack, SipPeer("raw") as peer:
        for call_id in ("", "c" * 1100):
            ring(peer, stack, call_id=call_id)
        for line, call_id in ((1, ""), (2, "c" * 1100)):
            chosen = stack.command("line", str(line))
            check(chosen["data"] == f"setting current call: line {line}\n", f"line {line} said {short(chosen.raw)}")
            stack.command("hangup")
            stack.ctrl.event("CALL_CLOSED", id=call_id)
            refused = peer.next("INVITE", 486, call_id=call_id)
            check(refused.start == "SIP/2.0 486 Rejected", f"the caller got {refused.start}")
            if line == 1:
                check([c["line"] for c in stack.calls()] == [2], "the second call's line number changed")


@fact("callfind takes a 1,000-byte Call-ID; with 1,100 bytes the command is cut and a bare callfind "
      "answers ok \"call not found (id=)\\n\"")
def callfind_and_long_ids():
    with Baresip([DOOR]) as stack, SipPeer("raw") as peer:
        for call_id in ("d" * 1000, "c" * 1100):
            ring(peer, stack, call_id=call_id)
        found = stack.command("callfind", "d" * 1000)
        check(found["data"] == f"setting current call: {'d' * 1000}\n", f"callfind said {short(found.raw)}")
        cut = stack.command("callfind", "c" * 1100)
        check(cut["ok"] and cut["data"] == "call not found (id=)\n", f"callfind said {short(cut.raw)}")


@fact("an offer without a codec in common gets 488 Not Acceptable Here and one event: CALL_CLOSED \"No audio "
      "codecs\", without id and without a CALL_INCOMING before it")
def no_codec_in_common():
    with Baresip([DOOR]) as stack, SipPeer("raw") as peer:
        g729 = peer.sdp().replace(b"RTP/AVP 0 101", b"RTP/AVP 18").replace(b"0 PCMU/8000", b"18 G729/8000")
        call = peer.invite(stack.uri("door"), stack.address, sdp=g729)
        refused = peer.final(call)
        check(refused.start == "SIP/2.0 488 Not Acceptable Here", f"the caller got {refused.start}")
        closed = stack.ctrl.event("CALL_CLOSED")
        check("id" not in closed and closed.get("param") == "No audio codecs", f"CALL_CLOSED was {short(closed.raw)}")
        stack.ctrl.settle(0.1)
        check([e["type"] for e in stack.ctrl.events] == ["CALL_CLOSED"],
              f"the events were {[e['type'] for e in stack.ctrl.events]}")


if __name__ == "__main__":
    raise SystemExit(main())

#!/usr/bin/env python3
"""ctrl_tcp joins "COMMAND PARAMS" in a buffer of 1,024 bytes, NUL
included; a longer one runs as the bare command (docs/baresip-1.0.md, section 2)."""

from harness import Baresip, SipPeer, check, fact, main, short

DOOR = "<sip:door@127.0.0.1>;regint=0"


def uri_of_length(peer, length):
    """A URI of `length` bytes that reaches `peer`."""
    tail = f"@127.0.0.1:{peer.port}"
    return "sip:" + "x" * (length - len("sip:") - len(tail)) + tail


def refused_invite(peer):
    """The INVITE that reached `peer`, refused so that the call ends."""
    invite = peer.next("INVITE")
    peer.respond(invite, 486, "Busy Here")
    return invite


@fact("a dial of 1,023 bytes (a URI of 1,018) goes out as given, answered ok with empty data")
def longest_dial():
    with Baresip([DOOR]) as door, SipPeer("x") as peer:
        uri = uri_of_length(peer, 1023 - len("dial "))
        response = door.command("dial", uri)
        check(response["ok"] and response["data"] == "", f"the response was {short(response.raw)}")
        invite = refused_invite(peer)
        check(invite.uri == uri, f"the INVITE went to {short(invite.uri, 60)}")


@fact("a dial of 1,024 bytes or more runs as a bare dial, which redials the previous URI, answered ok")
def cut_dial_redials():
    with Baresip([DOOR]) as door, SipPeer("first") as first, SipPeer("x") as second:
        door.command("dial", first.uri)
        earlier = refused_invite(first)
        for length in (1024, 1025, 2025):
            response = door.command("dial", uri_of_length(second, length - len("dial ")))
            check(response["ok"] and response["data"] == "", f"at {length} bytes the response was {short(response.raw)}")
            again = refused_invite(first)
            check(again.uri == first.uri and again.call_id != earlier.call_id,
                  f"at {length} bytes the redial went to {again.uri} with Call-ID {again.call_id}")
        second.nothing("INVITE", 0.3)


@fact("the limit counts UTF-8 bytes after JSON unescaping, not the JSON's characters")
def limit_in_utf8_bytes():
    with Baresip([DOOR]) as door, SipPeer("first") as first, SipPeer("x") as second:
        tail = f"@127.0.0.1:{second.port}"
        # "dial " + "sip:" + n two-byte characters + tail: 1,023 bytes at most.
        fits = (1023 - len("dial sip:") - len(tail)) // 2
        door.command("dial", first.uri)
        refused_invite(first)
        uri = "sip:" + "ä" * fits + tail
        check(len(f"dial {uri}".encode()) <= 1023 < len(f"dial {uri}ä".encode()), "the URI's arithmetic is off")
        door.command("dial", uri)
        invite = refused_invite(second)
        check(invite.uri == uri, f"the INVITE went to {short(invite.uri, 60)}")
        door.command("dial", "sip:" + "ä" * (fits + 1) + tail)
        again = refused_invite(second)
        check(again.uri == uri and again.call_id != invite.call_id, "the bare dial did not redial the previous URI")


@fact("with no dial before it, a cut dial (as a bare one) answers ok and dials nothing")
def cut_first_dial_dials_nothing():
    with Baresip([DOOR]) as door, SipPeer("x") as peer:
        for params in ("sip:" + "x" * 1100 + "@127.0.0.1", None, ""):
            response = door.command("dial", params)
            check(response["ok"] and response["data"] == "", f"dial {short(params, 20)}: {short(response.raw)}")
        door.ctrl.no_event("CALL_LOCAL_SDP", 0.3)
        listed = door.command("listcalls")["data"]
        check("Active calls (0)" in listed, f"listcalls said {short(listed)}")


@fact("other commands run bare too: a cut uanew lists the accounts (ok) and makes none, a cut uafind fails")
def other_commands_cut():
    with Baresip([DOOR]) as door:
        line = "<sip:long@127.0.0.1>;regint=0;auth_user=" + "u" * 1100
        response = door.command("uanew", line)
        check(response["ok"] and "--- User Agents (1) ---" in response["data"],
              f"the cut uanew answered {short(response.raw)}")
        found = door.command("uafind", "sip:long@127.0.0.1")
        check(not found["ok"], f"an account was made: {short(found.raw)}")
        cut = door.command("uafind", "sip:door@127.0.0.1;x=" + "y" * 1100)
        bare = door.command("uafind")
        check(not cut["ok"] and (cut["ok"], cut["data"]) == (bare["ok"], bare["data"]),
              f"the cut uafind answered {short(cut.raw)}, a bare one {short(bare.raw)}")


if __name__ == "__main__":
    raise SystemExit(main())

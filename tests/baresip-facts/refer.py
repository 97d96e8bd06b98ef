#!/usr/bin/env python3
"""baresip follows a peer's REFER on its own unless the account says
;call_transfer=no (docs/baresip-1.0.md, section 5)."""

from harness import Baresip, SipPeer, answered, call_between, check, fact, main, short

DOOR = "<sip:door@127.0.0.1>;regint=0"


def refer(peer, dialog, target):
    peer.in_dialog(dialog, "REFER", [f"Refer-To: <{target}>", f"Referred-By: <{peer.uri}>"])
    return peer.next("REFER", range(200, 700), call_id=dialog.call_id)


@fact("by default a REFER in a call is taken (202 Accepted, REFER in Allow) and followed: an INVITE to its "
      "target, a TRANSFER event (the call's id, param the Refer-To as sent), the new call current")
def followed_by_default():
    with Baresip([DOOR]) as stack, SipPeer("flat") as peer, SipPeer("target") as target:
        call, ok = answered(peer, stack)
        check("REFER" in ok.header("allow").split(","), f"Allow: {ok.header('allow')}")
        answer = refer(peer, call, target.uri)
        check(answer.start == "SIP/2.0 202 Accepted", f"the REFER got {answer.start}")
        invite = target.next("INVITE")
        check(invite.uri == target.uri, f"the target got {invite.start}")
        event = stack.ctrl.event("TRANSFER", id=call.call_id)
        check(event.get("param") == f"<{target.uri}>" and event.get("direction") == "incoming",
              f"TRANSFER said {short(event.raw)}")
        listed = [(c["line"], c["state"], c["current"], c["peer"]) for c in stack.calls()]
        check(listed[-1] == (2, "OUTGOING", True, target.uri), f"listcalls showed {listed}")


@fact("with ;call_transfer=no a REFER in a call gets 501 Not Implemented, REFER leaves Allow, nothing is dialled "
      "and no event says so")
def refused_with_call_transfer_no():
    with Baresip([DOOR + ";call_transfer=no"]) as stack, SipPeer("flat") as peer, SipPeer("target") as target:
        call, ok = answered(peer, stack)
        check("REFER" not in ok.header("allow").split(","), f"Allow: {ok.header('allow')}")
        mark = stack.ctrl.mark()
        answer = refer(peer, call, target.uri)
        check(answer.start == "SIP/2.0 501 Not Implemented", f"the REFER got {answer.start}")
        target.nothing("INVITE", 0.3)
        check(stack.ctrl.events[mark:] == [], f"events came: {[e['type'] for e in stack.ctrl.events[mark:]]}")
        check(len(stack.calls()) == 1, "a second call was made")


@fact("a REFER outside any call gets 501 Not Implemented and dials nothing, even by default")
def out_of_dialog():
    with Baresip([DOOR]) as stack, SipPeer("stranger") as peer, SipPeer("target") as target:
        peer.request("REFER", stack.uri("door"), stack.address, [f"Refer-To: <{target.uri}>"])
        answer = peer.next("REFER", range(200, 700))
        check(answer.start == "SIP/2.0 501 Not Implemented", f"the REFER got {answer.start}")
        target.nothing("INVITE", 0.3)


@fact("a baresip whose transfer is refused so gets TRANSFER_FAILED, param \"501 Not Implemented\"")
def transferor_told():
    with Baresip([DOOR + ";call_transfer=no"]) as door, Baresip(["<sip:flat@127.0.0.1>;regint=0"]) as flat, \
            SipPeer("target") as target:
        call_id = call_between(flat, door, "door")
        flat.command("transfer", target.uri)
        failed = flat.ctrl.event("TRANSFER_FAILED", id=call_id)
        check(failed.get("param") == "501 Not Implemented", f"TRANSFER_FAILED said {short(failed.raw)}")
        target.nothing("INVITE", 0.2)


if __name__ == "__main__":
    raise SystemExit(main())

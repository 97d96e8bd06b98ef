#!/usr/bin/env python3
"""The current account and the current call, which most commands act on,
and the texts that say which is selected (docs/baresip-1.0.md, section 3)."""

from harness import Baresip, SipPeer, answered, check, fact, main, ring, short

DOOR, PORCH = "<sip:door@127.0.0.1>;regint=0", "<sip:porch@127.0.0.1>;regint=0"


@fact("uafind AOR answers ok \"ua: AOR\\n\" and makes it current; an unknown AOR, or one in <>, fails "
      "(ok false, \"No such file or directory\")")
def uafind_texts():
    with Baresip([DOOR, PORCH]) as stack:
        check(stack.current_account() == "sip:door@127.0.0.1", "the first account is not current")
        found = stack.command("uafind", "sip:porch@127.0.0.1")
        check(found["ok"] and found["data"] == "ua: sip:porch@127.0.0.1\n", f"uafind said {short(found.raw)}")
        check(stack.current_account() == "sip:porch@127.0.0.1", "uafind did not make porch current")
        for aor in ("sip:nobody@127.0.0.1", "<sip:door@127.0.0.1>"):
            missed = stack.command("uafind", aor)
            check(not missed["ok"] and missed["data"] == "No such file or directory",
                  f"uafind {aor} said {short(missed.raw)}")
        check(stack.current_account() == "sip:porch@127.0.0.1", "a failed uafind changed the current account")


@fact("an incoming call makes its account current, and it stays current after the call; dial then "
      "goes out from it")
def incoming_call_switches_account():
    with Baresip([DOOR, PORCH]) as stack, SipPeer("stranger") as caller, SipPeer("second") as second, \
            SipPeer("flat") as flat:
        call = ring(caller, stack, "porch")
        check(stack.current_account() == "sip:porch@127.0.0.1", "the call to porch did not make it current")
        caller.request("CANCEL", call.target, call.destination, dialog=call, cseq=1, branch=call.invite_branch)
        caller.final(call)
        stack.ctrl.event("CALL_CLOSED", id=call.call_id)
        check(stack.current_account() == "sip:porch@127.0.0.1", "porch did not stay current after its call")
        stack.command("dial", flat.uri)
        invite = flat.next("INVITE")
        check("sip:porch@" in invite.header("from"), f"the dial went out from {short(invite.header('from'))}")
        ring(second, stack, "door")
        check(stack.current_account() == "sip:door@127.0.0.1", "the call to door did not make it current")


@fact("callfind, listcalls and hangup see only the current account's calls; callfind answers ok either way: "
      "\"call not found (id=ID)\\n\" or \"setting current call: ID\\n\"")
def current_account_only():
    with Baresip([DOOR, PORCH]) as stack, SipPeer("stranger") as caller:
        call = ring(caller, stack, "porch")
        stack.command("uafind", "sip:door@127.0.0.1")
        missed = stack.command("callfind", call.call_id)
        check(missed["ok"] and missed["data"] == f"call not found (id={call.call_id})\n",
              f"callfind from door said {short(missed.raw)}")
        listed = stack.calls()
        check(listed == [], f"door's listcalls showed {listed}")
        stack.command("hangup")
        caller.nothing("INVITE", 0.3, status=range(300, 700))
        stack.command("uafind", "sip:porch@127.0.0.1")
        found = stack.command("callfind", call.call_id)
        check(found["ok"] and found["data"] == f"setting current call: {call.call_id}\n",
              f"callfind from porch said {short(found.raw)}")
        check(len(stack.calls()) == 1, "porch's listcalls did not show its call")


@fact("line N answers ok \"setting current call: line N\\n\" and a missing line ok \"call not found\\n\"; "
      "a dial does not hold the established call, and the current call is the last made, then the one left")
def current_call():
    with Baresip([DOOR]) as stack, SipPeer("stranger") as caller, SipPeer("flat") as flat:
        answered(caller, stack)
        stack.command("dial", flat.uri)
        flat.next("INVITE")
        caller.nothing("INVITE", 0.3)  # a re-INVITE would be the hold
        listed = stack.calls()
        check([(c["line"], c["state"], c["current"], c["hold"]) for c in listed] ==
              [(1, "ESTABLISHED", False, False), (2, "OUTGOING", True, False)], f"listcalls showed {listed}")
        chosen = stack.command("line", "1")
        check(chosen["ok"] and chosen["data"] == "setting current call: line 1\n", f"line 1 said {short(chosen.raw)}")
        check(stack.calls()[0]["current"], "line 1 did not make the first call current")
        missing = stack.command("line", "9")
        check(missing["ok"] and missing["data"] == "call not found\n", f"line 9 said {short(missing.raw)}")
        stack.command("line", "2")
        stack.command("hangup")
        listed = stack.calls()
        check([(c["line"], c["current"]) for c in listed] == [(1, True)], f"after the hang-up: {listed}")


if __name__ == "__main__":
    raise SystemExit(main())

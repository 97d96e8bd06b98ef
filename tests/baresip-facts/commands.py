#!/usr/bin/env python3
"""The commands ctrl_tcp runs: menu.so's table, and a second one only
while a call exists (docs/baresip-1.0.md, section 1)."""

import re

from harness import Baresip, SipPeer, check, fact, main, ring, short

DOOR = "<sip:door@127.0.0.1>;regint=0"
ALWAYS = {"about", "accept", "answermode", "auplay", "ausrc", "callstat", "dial", "hangup", "help", "insmod",
          "listcalls", "options", "quit", "reginfo", "rmmod", "uadel", "uafind", "uanew", "uanext", "vidsrc"}
IN_CALL = {"aubitrate", "audio_debug", "callfind", "hold", "line", "mute", "prevhold", "prevresume", "reinvite",
           "resume", "sndcode", "statmode", "transfer", "video_debug", "video_dir"}


def commands(stack):
    """The long commands help lists ("  /dial ..   d ..   Dial")."""
    return set(re.findall(r"^\s+/(\w+)", stack.command("help")["data"], re.M))


@fact("idle, help lists menu.so's commands and no other; an in-call command is then unknown: "
      "ok false, \"command not found (callfind)\\n\"")
def idle_table():
    with Baresip([DOOR]) as stack:
        check(commands(stack) == ALWAYS, f"help differs by {sorted(commands(stack) ^ ALWAYS)}")
        unknown = stack.command("callfind", "x")
        check(not unknown["ok"] and unknown["data"] == "command not found (callfind)\n", f"said {short(unknown.raw)}")
        unknown = stack.command("nosuchcmd")
        check(not unknown["ok"] and unknown["data"] == "command not found (nosuchcmd)\n", f"said {short(unknown.raw)}")


@fact("while a call exists, help lists the in-call commands too (more than 1,024 bytes, not cut); "
      "once it ends, they are gone")
def in_call_table():
    with Baresip([DOOR]) as stack, SipPeer("caller") as caller:
        call = ring(caller, stack)
        listed = commands(stack)
        check(listed == ALWAYS | IN_CALL, f"help differs by {sorted(listed ^ (ALWAYS | IN_CALL))}")
        check(len(stack.command("help")["data"].encode()) > 1024, "help is no longer than 1,024 bytes")
        stack.command("hangup")
        caller.final(call)
        check(commands(stack) == ALWAYS, "the in-call commands stayed after the call")


@fact("answermode knows manual, early and auto (\"Answer mode changed to: auto\\n\"), and refuses the rest "
      "(ok false, \"Invalid answer mode: bogus\\n\")")
def answer_modes():
    with Baresip([DOOR]) as stack:
        for mode in ("early", "auto", "manual"):
            changed = stack.command("answermode", mode)
            check(changed["ok"] and changed["data"] == f"Answer mode changed to: {mode}\n", f"said {short(changed.raw)}")
        refused = stack.command("answermode", "bogus")
        check(not refused["ok"] and refused["data"] == "Invalid answer mode: bogus\n", f"said {short(refused.raw)}")


if __name__ == "__main__":
    raise SystemExit(main())

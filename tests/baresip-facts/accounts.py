#!/usr/bin/env python3
"""Accounts given and taken at run time with uanew and uadel, from an
empty accounts file (docs/baresip-1.0.md, section 6)."""

import os
import signal

from harness import (Baresip, Failed, SipPeer, check, fact, main, registered_line, serve_one_registration, short,
                     short_call)

GATE = "<sip:gate@127.0.0.1>;regint=0"
DOOR, FLAT = "<sip:door@127.0.0.1>;regint=0", "<sip:flat@127.0.0.1>;regint=0"


@fact("baresip starts with an empty accounts file and lists no account: \"\\n--- User Agents (0) ---\\n\\n\"")
def starts_without_accounts():
    with Baresip() as stack:
        listed = stack.command("uanew")
        check(listed["ok"] and listed["data"] == "\n--- User Agents (0) ---\n\n", f"uanew said {short(listed.raw)}")


@fact("uanew with credentials registers at once (REGISTERING, then REGISTER_OK \"200 OK\"), with the password "
      "given; its response echoes the whole line, password and all, and lists it as zzz (reginfo: OK once "
      "registered); nothing is written to the folder")
def uanew_registers():
    with Baresip() as stack, SipPeer("registrar") as registrar:
        line = registered_line(registrar)
        mark = stack.ctrl.mark()
        response = stack.add_account(line)
        check(response["data"].startswith(f"Creating UA for {line} ...\n") and "\x1b[33mzzz\x1b[;m" in response["data"],
              f"uanew said {short(response.raw)}")
        event = stack.ctrl.event("REGISTERING", since=mark)
        check(event.get("class") == "register" and event.get("accountaor") == "sip:door@127.0.0.1",
              f"REGISTERING said {short(event.raw)}")
        check(serve_one_registration(registrar, "s3cr3t"), "the digest was not the password's")
        ok = stack.ctrl.event("REGISTER_OK", since=mark)
        check(ok.get("param") == "200 OK", f"REGISTER_OK said {short(ok.raw)}")
        check("\x1b[32mOK \x1b[;m" in stack.command("reginfo")["data"], "reginfo does not show OK")
        check(sorted(os.listdir(stack.folder)) == ["accounts", "config", "log"] and
              os.path.getsize(os.path.join(stack.folder, "accounts")) == 0,
              f"the folder holds {sorted(os.listdir(stack.folder))}")


@fact("a refused password (403 to the answered challenge) ends in REGISTER_FAIL \"403 Forbidden\"; reginfo shows ERR")
def refused_password():
    with Baresip() as stack, SipPeer("registrar") as registrar:
        stack.add_account(registered_line(registrar, "wrong"))
        check(not serve_one_registration(registrar, "s3cr3t"), "a wrong password passed")
        failed = stack.ctrl.event("REGISTER_FAIL")
        check(failed.get("param") == "403 Forbidden", f"REGISTER_FAIL said {short(failed.raw)}")
        check("\x1b[31mERR\x1b[;m" in stack.command("reginfo")["data"], "reginfo does not show ERR")


@fact("uanew with regint=0 registers nothing and says nothing; the new account is not made current; "
      "the same AOR given twice is two accounts")
def unregistered_and_duplicate():
    with Baresip(["<sip:door@127.0.0.1>;regint=0"]) as stack:
        mark = stack.ctrl.mark()
        stack.add_account(GATE)
        found = stack.command("uafind", "sip:gate@127.0.0.1")
        check(found["data"] == "ua: sip:gate@127.0.0.1\n", f"uafind said {short(found.raw)}")
        stack.command("uafind", "sip:door@127.0.0.1")
        twice = stack.add_account(GATE)
        check("--- User Agents (3) ---" in twice["data"] and twice["data"].count("sip:gate@127.0.0.1 ") == 2,
              f"the second uanew said {short(twice.raw)}")
        check(stack.current_account() == "sip:door@127.0.0.1", "a new account became current")
        stack.ctrl.settle(0.2)
        check(stack.ctrl.events[mark:] == [], f"events came: {[e['type'] for e in stack.ctrl.events[mark:]]}")


@fact("uadel deletes the first account of that AOR (\"deleting ua: AOR\\n\" and the list) and, if it was current, "
      "makes another current (\"ua: OTHER\\n\" first); an unknown AOR fails")
def uadel():
    with Baresip(["<sip:door@127.0.0.1>;regint=0", "<sip:porch@127.0.0.1>;regint=0", GATE]) as stack:
        deleted = stack.command("uadel", "sip:gate@127.0.0.1")
        check(deleted["ok"] and deleted["data"].startswith("deleting ua: sip:gate@127.0.0.1\n\n--- User Agents (2) ---"),
              f"uadel of gate said {short(deleted.raw)}")
        check(stack.current_account() == "sip:door@127.0.0.1", "deleting another account changed the current one")
        deleted = stack.command("uadel", "sip:door@127.0.0.1")
        check(deleted["ok"] and deleted["data"].startswith("ua: sip:porch@127.0.0.1\ndeleting ua: sip:door@127.0.0.1\n"),
              f"uadel of the current account said {short(deleted.raw)}")
        check(stack.current_account() == "sip:porch@127.0.0.1", "porch did not become current")
        missing = stack.command("uadel", "sip:door@127.0.0.1")
        check(not missing["ok"] and missing["data"] == "No such file or directory", f"uadel again said {short(missing.raw)}")


def reused(tries, then):
    """`tries` times: a baresip, 50 short calls to a flat, uadel of its only
    account, uanew of it, `then` (commands), then listcalls five times.
    Returns how many of the baresips died, and in how many reginfo marked
    no account current after the uanew."""
    died = unmarked = 0
    for _ in range(tries):
        with Baresip([DOOR]) as door, Baresip([FLAT]) as flat:
            for _ in range(50):
                short_call(door, flat, "flat")
            door.command("uadel", "sip:door@127.0.0.1")
            door.add_account(DOOR)
            unmarked += door.current_account() is None
            try:
                for command in then + ["listcalls"] * 5:
                    door.command(*command.split(" ", 1))
            except Failed:
                died += 1
                check(door.exit_status() == -signal.SIGSEGV, f"the door exited with {door.exit_status()}")
    return died, unmarked


@fact("uadel of the only account leaves baresip's current account the deleted one: a uanew that takes other "
      "memory is not made current (reginfo marks none), and the next listcalls reads freed memory: after 50 "
      "calls, baresip died of SIGSEGV in some of 10 tries")
def last_deleted_stays_current():
    died, unmarked = reused(10, [])
    check(died > 0 and unmarked >= died, f"{died} of 10 died, {unmarked} marked no account current")
    return f"{died} of 10 died; in {unmarked} reginfo marked none current"


@fact("after that uanew, a uafind of the account makes it current again: no baresip died in 10 tries")
def uafind_makes_current():
    died, unmarked = reused(10, ["uafind sip:door@127.0.0.1"])
    check(died == 0, f"{died} of 10 died")
    return f"in {unmarked} of 10 reginfo had marked none current before the uafind"


@fact("uanew takes unknown account parameters (;mediaenc=bogus, ;call_transfer=maybe) with ok; only an address "
      "it cannot parse fails (\"menu: create_ua failed\")")
def lax_parameters():
    with Baresip() as stack:
        for line in ("<sip:one@127.0.0.1>;regint=0;mediaenc=bogus", "<sip:two@127.0.0.1>;regint=0;call_transfer=maybe"):
            response = stack.command("uanew", line)
            check(response["ok"], f"uanew {line} said {short(response.raw)}")
        check("--- User Agents (2) ---" in stack.command("reginfo")["data"], "not both accounts were made")
        refused = stack.command("uanew", "not a uri")
        check(not refused["ok"] and "menu: create_ua failed" in refused["data"], f"uanew not a uri: {short(refused.raw)}")


if __name__ == "__main__":
    raise SystemExit(main())

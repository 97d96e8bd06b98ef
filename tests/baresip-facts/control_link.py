#!/usr/bin/env python3
"""The control link itself: one client at a time, what a stopped baresip
answers, probes without side effects (docs/baresip-1.0.md, section 11)."""

import os
import signal
import socket
import time

from harness import Baresip, Ctrl, SipPeer, check, fact, main, ring, short, sockets_of

DOOR, PORCH = "<sip:door@127.0.0.1>;regint=0", "<sip:porch@127.0.0.1>;regint=0"


def switches(pid):
    with open(f"/proc/{pid}/status") as status:
        return sum(int(line.split()[1]) for line in status if "ctxt_switches" in line)


@fact("an idle baresip (an account with regint=0, no call, the link open) is not woken once in 5 s")
def idle_is_quiet():
    with Baresip([DOOR]) as stack:
        stack.ctrl.settle(0.3)
        before = switches(stack.process.pid)
        time.sleep(5)
        after = switches(stack.process.pid)
        check(after == before, f"{after - before} context switches in 5 s")


@fact("reginfo and listcalls change neither the current account nor the current call; reginfo lists the "
      "accounts, \">\" the current one")
def probes_change_nothing():
    with Baresip([DOOR, PORCH]) as stack, SipPeer("one") as one, SipPeer("two") as two:
        for peer in (one, two):
            ring(peer, stack, "porch")
        stack.command("line", "1")
        stack.command("uafind", "sip:door@127.0.0.1")
        for probe in ("reginfo", "listcalls", "reginfo"):
            stack.command(probe)
        listing = stack.command("reginfo")["data"]
        check(listing == f"\n--- User Agents (2) ---\n> {'sip:door@127.0.0.1':42}\n  {'sip:porch@127.0.0.1':42}\n\n",
              f"reginfo said {short(listing)}")
        stack.command("uafind", "sip:porch@127.0.0.1")
        check([c["current"] for c in stack.calls()] == [True, False], "the current call moved")


@fact("each message is a write of its own, and one that follows another at once waits for the client's ACK: "
      "an accept's CALL_REMOTE_SDP, CALL_LOCAL_SDP and response span 40 ms to a client that delays its "
      "ACKs (Linux's way), together to one that sets TCP_QUICKACK after each read")
def messages_wait_for_ack():
    spread = {}
    for quick in (False, True):
        with Baresip([DOOR]) as stack, SipPeer("caller") as caller:
            link = Ctrl(stack.ctrl_port, quick_ack=quick)  # a link of its own, in place of the harness's
            try:
                for _ in range(3):  # past the start of the connection, where the kernel acknowledges at once
                    link.command("reginfo")
                call = caller.invite(stack.uri("door"), stack.address)
                link.event("CALL_INCOMING", id=call.call_id)
                answered = link.command("accept")
                offer = link.event("CALL_REMOTE_SDP", id=call.call_id)
                spread[quick] = answered.at - offer.at
            finally:
                link.close()
    check(spread[False] >= 0.03, f"the accept's messages came within {spread[False] * 1000:.1f} ms")
    return f"first to last: {spread[False] * 1000:.1f} ms delaying ACKs, {spread[True] * 1000:.1f} ms with TCP_QUICKACK"


@fact("ctrl_tcp serves one client: a second connection closes the first, and it gets the responses and events")
def one_client():
    with Baresip([DOOR]) as stack, SipPeer("caller") as caller:
        second = Ctrl(stack.ctrl_port)
        try:
            check(second.command("reginfo")["ok"], "the second link got no answer")
            stack.ctrl.settle(0.2)
            check(stack.ctrl.closed, "the first link is still open")
            caller.invite(stack.uri("door"), stack.address)
            second.event("CALL_INCOMING")
        finally:
            second.close()


@fact("a stopped baresip (SIGSTOP) keeps its link and answers nothing; continued, it answers what waited")
def stopped_answers_nothing():
    with Baresip([DOOR]) as stack:
        os.kill(stack.process.pid, signal.SIGSTOP)
        try:
            token = stack.ctrl.send("reginfo")
            stack.ctrl.settle(1)
            check(token not in stack.ctrl.responses and not stack.ctrl.closed, "a stopped baresip answered")
        finally:
            os.kill(stack.process.pid, signal.SIGCONT)
        check(stack.ctrl.response(token, 2)["ok"], "the waiting command was answered with a failure")


@fact("with its ctrl_tcp port taken, baresip starts and runs on, without a control port")
def ctrl_port_taken():
    with socket.socket() as squatter:
        squatter.bind(("127.0.0.1", 0))
        squatter.listen()
        port = squatter.getsockname()[1]
        with Baresip(ctrl_port=port) as stack:
            time.sleep(0.5)
            check(stack.process.poll() is None, f"baresip exited: {short(stack.log()[-200:])}")
            listening = {p for protocol, _, p, state in sockets_of(stack.process.pid) if state == "listen"}
            check(listening == {stack.sip_port, stack.sip_port + 1}, f"baresip listens on {sorted(listening)}")


if __name__ == "__main__":
    raise SystemExit(main())

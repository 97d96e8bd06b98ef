#!/usr/bin/env python3
# Keys in a call that was never answered: a raw peer INVITEs baresip, which
# rings (180, manual answer mode), and sends SIP INFO Signal=# within that
# early dialog, first without the To tag of the 180, then with it. Shown:
# baresip's answers to the INFO and the events on its control link, none of
# them CALL_ESTABLISHED.
#
# Usage: early_info.py BARESIP
import facts


def run(baresip):
    door = facts.Baresip(baresip, "door")
    caller = facts.RawPeer()
    ok = True
    try:
        caller.invite(door.port, door.aor, "sip:flat@127.0.0.1:5999", "early-info-1")
        ringing = caller.wait_for("SIP/2.0 180")
        ok &= facts.check("baresip rings: " + (ringing or "nothing").split("\r\n")[0], ringing is not None)
        if not ringing:
            return False
        info_body = "Signal=#\nDuration=160\n"

        def info(to, cseq):
            caller.send(door.port, f"INFO {facts.header(ringing, 'Contact').strip('<>')} SIP/2.0\n"
                                   f"Via: SIP/2.0/UDP 127.0.0.1:{caller.port};branch=z9hG4bKearly{cseq};rport\n"
                                   f"Max-Forwards: 70\nFrom: {facts.header(ringing, 'From')}\nTo: {to}\n"
                                   f"Call-ID: early-info-1\nCSeq: {cseq} INFO\nContent-Type: application/dtmf-relay\n"
                                   f"Content-Length: {len(facts.crlf(info_body))}\n\n{info_body}")
            return caller.wait_for("SIP/2.0 ")

        reply = info(f"<{door.aor}>", 2)
        ok &= facts.check("without the 180's To tag it is answered " + (reply or "nothing").split("\r\n")[0],
                          reply is not None and reply.startswith("SIP/2.0 481"))
        reply = info(facts.header(ringing, "To"), 3)
        ok &= facts.check("the INFO in the early dialog is answered " + (reply or "nothing").split("\r\n")[0],
                          reply is not None and reply.startswith("SIP/2.0 200"))
        door.wait_for("CALL_DTMF_START")
        door.pump(0.3)
        for at, event in door.events:
            facts.say(f"  {at:7.3f} s {event.get('type')} id={event.get('id', '')} param={event.get('param', '')}")
        ok &= facts.check("CALL_DTMF_START param=# for the ringing call",
                          [e.get("param") for e in door.seen("CALL_DTMF_START")] == ["#"])
        ok &= facts.check("and no CALL_ESTABLISHED", not door.seen("CALL_ESTABLISHED"))
        listing = door.command("listcalls")["data"]
        ok &= facts.check("listcalls: the call still rings (INCOMING)", "INCOMING" in listing)
    finally:
        door.close()
    return ok


if __name__ == "__main__":
    facts.main(run)

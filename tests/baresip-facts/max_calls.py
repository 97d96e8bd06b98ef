#!/usr/bin/env python3
# baresip's call_max_calls against callers that only ring: with the limit
# at 4, a raw peer sends five INVITEs. Shown: what each gets, what the
# control link says of the one refused, that a call hung up frees its
# place, and that with the limit raised to 32 the fifth rings too.
#
# Usage: max_calls.py BARESIP
import facts


def first_final(peer, call_id):
    for _, text in peer.received:
        if facts.header(text, "Call-ID") == call_id and text.startswith("SIP/2.0 ") and not text.startswith("SIP/2.0 1"):
            return text.split("\r\n")[0]
    return ""


def run(baresip):
    ok = True
    for limit, rung in ((4, 4), (32, 5)):
        door = facts.Baresip(baresip, "door", config=f"call_max_calls {limit}")
        peer = facts.RawPeer()
        try:
            for n in range(1, 6):
                peer.invite(door.port, door.aor, "sip:flat@127.0.0.1:5999", f"max-calls-{n}")
            peer.wait_for("SIP/2.0 486", timeout=1)
            door.pump(0.3)
            refused = [n for n in range(1, 6) if first_final(peer, f"max-calls-{n}")]
            incoming = door.seen("CALL_INCOMING")
            facts.say(f"call_max_calls {limit}: {len(incoming)} CALL_INCOMING, refused: " +
                      ", ".join(f"#{n} {first_final(peer, f'max-calls-{n}')}" for n in refused))
            ok &= facts.check(f"call_max_calls {limit}: {rung} of 5 ring", len(incoming) == rung)
            if limit == 4:
                ok &= facts.check("the fifth gets 486 Max Calls", first_final(peer, "max-calls-5") == "SIP/2.0 486 Max Calls")
                ok &= facts.check("and the control link says nothing of it",
                                  not any(e.get("id") == "max-calls-5" for _, e in door.events))
                door.command("callfind", "max-calls-1")
                door.command("hangup")
                door.pump(0.3)
                peer.invite(door.port, door.aor, "sip:flat@127.0.0.1:5999", "max-calls-6")
                door.pump(0.3)
                ok &= facts.check("once one is hung up, a sixth rings",
                                  any(e.get("id") == "max-calls-6" for e in door.seen("CALL_INCOMING")))
        finally:
            door.close()
    return ok


if __name__ == "__main__":
    facts.main(run)

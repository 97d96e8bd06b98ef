#!/usr/bin/env python3
# A registrar that breaks its own refresh: a raw UDP registrar answers every
# REGISTER with 200 OK, its Contact granting expires=0, or expires=1. Shown:
# how many REGISTERs baresip sends and how many REGISTER_OK its control link
# reports in a given time, whether REGISTERING comes again between them, and
# that uadel ends it.
#
# Usage: register_refresh.py BARESIP
import time

import facts


def count(registrar, door, seconds, expires):
    """Answers REGISTERs for `seconds`; returns how many came."""
    registers = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        request = registrar.receive(0.001)
        if request and request.startswith("REGISTER "):
            registers += 1
            contact = facts.header(request, "Contact").split(";")[0]
            registrar.send(door.port, facts.response_to(request, "200 OK", f"Contact: {contact};expires={expires}"))
        door._read(0)
    return registers


def run(baresip):
    ok = True
    for expires, seconds in ((0, 1.0), (1, 5.0)):
        registrar = facts.RawPeer()
        door = facts.Baresip(baresip, "door", params=f";outbound=\"sip:127.0.0.1:{registrar.port}\"")
        try:
            door.command("uadel", door.aor)
            door.events.clear()
            door.command("uanew", f"<{door.aor}>;regint=60;outbound=\"sip:127.0.0.1:{registrar.port}\"")
            registers = count(registrar, door, seconds, expires)
            oks = len(door.seen("REGISTER_OK"))
            facts.say(f"expires={expires}: {registers} REGISTERs and {oks} REGISTER_OK in {seconds:.0f} s, "
                      f"{len(door.seen('REGISTERING'))} REGISTERING, {len(door.seen('REGISTER_FAIL'))} REGISTER_FAIL")
            ok &= facts.check(f"expires={expires}: one REGISTER_OK for each REGISTER answered",
                              abs(registers - oks) <= 1)
            ok &= facts.check(f"expires={expires}: REGISTERING only once, at uanew", len(door.seen("REGISTERING")) == 1)
            if expires == 0:
                ok &= facts.check("expires=0: more than 1,000 REGISTERs a second", registers > 1000)
            else:
                ok &= facts.check("expires=1: a REGISTER about every 0.9 s", 4 <= registers <= 7)
            door.command("uadel", door.aor)
            after = count(registrar, door, 1.0, expires)
            facts.say(f"  after uadel: {after} REGISTERs in 1 s")
            ok &= facts.check("uadel ends it: at most one REGISTER after it", after <= 1)
        finally:
            door.close()
    return ok


if __name__ == "__main__":
    facts.main(run)

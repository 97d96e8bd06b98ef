#!/usr/bin/env python3
"""How baresip's memory grows with calls, and what bounds it
(docs/baresip-1.0.md, section 21). A measurement: the fact holds when
every call was made and ended; the figures it prints are for the doc."""

import time

from harness import Baresip, check, fact, main, short_call

DOOR, FLAT = "<sip:door@127.0.0.1>;regint=0", "<sip:flat@127.0.0.1>;regint=0"
CALLS = 1000
# libre keeps a finished transaction up to 64 × T1 = 32 s (its strans.c,
# ctrans.c): an idle time past that lets it free all of a batch's.
IDLE = 35


def rss(stack):
    """baresip's RSS in kB. (Its PSS shares the libraries with the other
    baresip, and so moves with what that one touches.)"""
    with open(f"/proc/{stack.process.pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


@fact(f"{CALLS} short calls (dial, answer, hangup) between two baresips, {IDLE} s idle, {CALLS} more, all set up "
      f"and ended; figures: each one's RSS before, after each batch, and after uadel and uanew", slow=True)
def growth_per_call():
    with Baresip([DOOR]) as door, Baresip([FLAT]) as flat:
        short_call(door, flat, "flat")  # the first call loads what every call needs
        sides = {"door": door, "flat": flat}
        figures = {name: [rss(side)] for name, side in sides.items()}
        took = []
        for batch in range(2):
            if batch:
                time.sleep(IDLE)
            started = time.monotonic()
            for _ in range(CALLS):
                short_call(door, flat, "flat")
            took.append(time.monotonic() - started)
            for name, side in sides.items():
                figures[name].append(rss(side))
        for side, line in ((door, DOOR), (flat, FLAT)):
            aor = line.split(">")[0][1:]
            side.command("uadel", aor)
            side.add_account(line)
            side.command("uafind", aor)  # else the current account is the freed one (accounts.uafind_makes_current)
        check(not door.calls() and not flat.calls(), "calls were left")
        said = []
        for name, side in sides.items():
            before, first, second = figures[name]
            said.append(f"{name} RSS {before} → {first} → {second} kB ({(first - before) * 1024 / CALLS:.0f} B "
                        f"a call, then {(second - first) * 1024 / CALLS:.0f}), {rss(side)} after uadel/uanew")
        return "; ".join(said) + f"; batches of {took[0]:.1f} and {took[1]:.1f} s"


if __name__ == "__main__":
    raise SystemExit(main())

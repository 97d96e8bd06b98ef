#!/usr/bin/env python3
# How baresip says that a call's media is encrypted: two baresips, the door
# calling the flat, with each pair of media encryptions; the flat answers and
# presses # (RFC 4733). Shown for each side: whether CALL_MENC comes, with
# which param, and where it stands among the call's events, CALL_ESTABLISHED
# and the key's CALL_DTMF_START.
#
# Usage: menc.py BARESIP
import facts

PAIRS = [  # door, flat, whether the call is established, whether it is encrypted
    ("srtp", "srtp", True, True),
    ("srtp-mand", "srtp-mand", True, True),
    ("srtp-mand", "srtp", True, True),
    ("dtls_srtp", "dtls_srtp", True, True),
    ("srtp", None, True, False),
    (None, "srtp", True, False),
    (None, None, True, False),
]


def order(side):
    return " ".join(event.get("type") + ("(" + event.get("param", "") + ")" if event.get("type") == "CALL_MENC" else "")
                    for _, event in side.events if event.get("class") == "call")


def run(baresip):
    ok = True
    for door_enc, flat_enc, established, encrypted in PAIRS:
        door = facts.Baresip(baresip, "door", mediaenc=door_enc)
        flat = facts.Baresip(baresip, "flat", mediaenc=flat_enc)
        try:
            door.command("dial", flat.aor)
            flat.wait_for("CALL_INCOMING")
            flat.command("accept")
            got = door.wait_for("CALL_ESTABLISHED") and flat.wait_for("CALL_ESTABLISHED")
            flat.pump(1.0)
            flat.command("sndcode", "#")
            door.wait_for("CALL_DTMF_START")
            door.pump(0.5)
            name = f"{door_enc or 'none'} -> {flat_enc or 'none'}"
            facts.say(f"{name}:\n  door: {order(door)}\n  flat: {order(flat)}")
            ok &= facts.check(f"{name}: established", got == established)
            for side, label in ((door, "door"), (flat, "flat")):
                secure = [e.get("param", "") for e in side.seen("CALL_MENC") if e.get("param", "").startswith("0,audio")]
                ok &= facts.check(f"{name}: the {label} has CALL_MENC 0,audio,... exactly when encrypted",
                                  bool(secure) == encrypted)
            types = [e.get("type") for _, e in door.events]
            if encrypted and "CALL_MENC" in types and "CALL_DTMF_START" in types:
                ok &= facts.check(f"{name}: the door's CALL_MENC comes before the key",
                                  types.index("CALL_MENC") < types.index("CALL_DTMF_START"))
            ok &= facts.check(f"{name}: the key arrives", [e.get("param") for e in door.seen("CALL_DTMF_START")] == ["#"])
        finally:
            door.close()
            flat.close()
    return ok


if __name__ == "__main__":
    facts.main(run)

#!/usr/bin/env python3
"""How baresip says that a call's media is encrypted: a door baresip calls
a flat baresip with each pair of ;mediaenc=, the flat answers and presses
# (RFC 4733); where CALL_MENC stands among each side's call events
(docs/baresip-1.0.md, section 25)."""

from contextlib import contextmanager

from harness import Baresip, check, fact, main, short

# vevo-sip loads a media encryption's module only for an account that uses it.
MODULES = {"srtp": "module srtp.so\n", "srtp-mand": "module srtp.so\n", "dtls_srtp": "module dtls_srtp.so\n",
           None: ""}
SDES = "CALL_MENC(0,audio,AES_CM_128_HMAC_SHA1_80)"
# The events of the table in the doc; the SDP, RTCP and RTP ones beside them say nothing of encryption.
SHOWN = ("CALL_INCOMING", "CALL_RINGING", "CALL_MENC", "CALL_ESTABLISHED", "CALL_DTMF_START")


@contextmanager
def door_and_flat(door_enc, flat_enc):
    def account(user, enc):
        return f"<sip:{user}@127.0.0.1>;regint=0" + (f";mediaenc={enc}" if enc else "")

    with Baresip([account("door", door_enc)], extra=MODULES[door_enc]) as door, \
            Baresip([account("flat", flat_enc)], extra=MODULES[flat_enc]) as flat:
        yield door, flat


def rung(door, flat):
    """The door dials the flat; returns the Call-ID once it rings there."""
    dialled = door.command("dial", flat.uri("flat"))
    check(dialled["ok"], f"dial said {short(dialled.raw)}")
    return flat.ctrl.event("CALL_INCOMING")["id"]


def keyed(door, flat, call_id):
    """The flat accepts the call and presses # as soon as it says
    CALL_ESTABLISHED; returns the accept's response once the door has the key."""
    accepted = flat.command("accept")
    flat.ctrl.event("CALL_ESTABLISHED", id=call_id)
    flat.command("sndcode", "#")
    door.ctrl.event("CALL_DTMF_START", id=call_id, param="#")
    return accepted


def order(side):
    """The call events of the doc's table, in order, CALL_MENC with its param."""
    return [e["type"] + (f"({e['param']})" if e["type"] == "CALL_MENC" else "")
            for e in side.ctrl.events if e["type"] in SHOWN]


@fact("srtp (SDES): one CALL_MENC 0,audio,AES_CM_128_HMAC_SHA1_80 a side as the SDP is agreed: on the caller "
      "with the 200, before CALL_ESTABLISHED; on the callee not while it rings but as it answers, before the "
      "accept's response (srtp, srtp-mand, srtp-mand to srtp)")
def sdes_as_agreed():
    for door_enc, flat_enc in (("srtp", "srtp"), ("srtp-mand", "srtp-mand"), ("srtp-mand", "srtp")):
        with door_and_flat(door_enc, flat_enc) as (door, flat):
            pair = f"{door_enc} to {flat_enc}"
            call_id = rung(door, flat)
            flat.ctrl.no_event("CALL_MENC", 0.3)
            accepted = keyed(door, flat, call_id)
            menc = flat.ctrl.event("CALL_MENC", id=call_id)
            check(menc.seq < accepted.seq, f"{pair}: the flat's CALL_MENC came after the accept's response")
            check(order(door) == ["CALL_RINGING", SDES, "CALL_ESTABLISHED", "CALL_DTMF_START"],
                  f"{pair}: the door's events {order(door)}")
            check(order(flat) == ["CALL_INCOMING", SDES, "CALL_ESTABLISHED"], f"{pair}: the flat's events {order(flat)}")


@fact("dtls_srtp: CALL_MENC 0,audio,RTP then 0,audio,RTCP on each side after its CALL_ESTABLISHED, once the "
      "handshake is done; a key pressed as soon as the callee is established comes after them")
def dtls_after_established():
    with door_and_flat("dtls_srtp", "dtls_srtp") as (door, flat):
        call_id = rung(door, flat)
        keyed(door, flat, call_id)
        flat.ctrl.event("CALL_MENC", id=call_id, param="0,audio,RTCP")
        menc = ["CALL_MENC(0,audio,RTP)", "CALL_MENC(0,audio,RTCP)"]
        check(order(door) == ["CALL_RINGING", "CALL_ESTABLISHED", *menc, "CALL_DTMF_START"],
              f"the door's events {order(door)}")
        check(order(flat) == ["CALL_INCOMING", "CALL_ESTABLISHED", *menc], f"the flat's events {order(flat)}")


@fact("plain RTP has no CALL_MENC on either side, srtp's silent fallback included (srtp to none, none to srtp, "
      "none to none): the call is established and its key comes all the same")
def plain_without_menc():
    for door_enc, flat_enc in (("srtp", None), (None, "srtp"), (None, None)):
        with door_and_flat(door_enc, flat_enc) as (door, flat):
            keyed(door, flat, rung(door, flat))
            pair = f"{door_enc or 'none'} to {flat_enc or 'none'}"
            for side in (door, flat):
                side.ctrl.no_event("CALL_MENC", 0.2)
            check(order(door) == ["CALL_RINGING", "CALL_ESTABLISHED", "CALL_DTMF_START"],
                  f"{pair}: the door's events {order(door)}")
            check(order(flat) == ["CALL_INCOMING", "CALL_ESTABLISHED"], f"{pair}: the flat's events {order(flat)}")


if __name__ == "__main__":
    raise SystemExit(main())

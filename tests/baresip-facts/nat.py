#!/usr/bin/env python3
"""NAT: RFC 5626 outbound (its keep-alives on the registrar's flow) and
STUN for media (docs/baresip-1.0.md, section 20)."""

import re
import time

from harness import Baresip, Coturn, SipPeer, StreamPeer, check, fact, grant, main, short, sockets_of

UUID = "module uuid.so\n"  # +sip.instance, which ;sipnat=outbound needs
OUTBOUND = ["Require: outbound"]


def outbound_line(registrar, params=";regint=60"):
    transport = ";transport=tcp" if isinstance(registrar, StreamPeer) else ""
    return (f"<sip:door@127.0.0.1{transport}>;sipnat=outbound;"
            f"outbound1=\"sip:127.0.0.1:{registrar.port}{transport}\"{params}")


def registered(door, registrar, headers=OUTBOUND, params=";regint=60"):
    """The door registers at `registrar` with ;sipnat=outbound, the 200 with
    `headers`; returns its REGISTER."""
    door.add_account(outbound_line(registrar, params))
    register = registrar.next("REGISTER")
    grant(registrar, register, headers=headers)
    door.ctrl.event("REGISTER_OK")
    return register


@fact(";sipnat=outbound needs uuid.so (without it uanew fails, \"create_ua failed: Function not implemented\"); "
      "with it the REGISTER has Supported: gruu, outbound, path and a Contact with +sip.instance and ;reg-id=1")
def outbound_register():
    with Baresip() as door, SipPeer("registrar") as registrar:
        refused = door.command("uanew", outbound_line(registrar))
        check(not refused["ok"] and refused["data"].endswith("menu: create_ua failed: Function not implemented\n"),
              f"uanew said {short(refused.raw)}")
        registrar.nothing("REGISTER", 0.2)
    with Baresip(extra=UUID) as door, SipPeer("registrar") as registrar:
        register = registered(door, registrar)
        contact = register.header("contact")
        check(register.header("supported") == "gruu, outbound, path", f"Supported: {register.header('supported')}")
        check(re.search(r';\+sip\.instance="<urn:uuid:[0-9a-f-]{36}>";reg-id=1$', contact), f"Contact: {contact}")


@fact("over UDP, a 200 with Require: outbound and Flow-Timer: 1 starts STUN Binding requests from the SIP port to "
      "the registrar at once and then every 0.8 to 1 s; a new mapped address is REGISTER_FAIL \"Transport endpoint "
      "is not connected\" at once; a 200 without Require: outbound starts none")
def udp_stun_keepalive():
    with Baresip(extra=UUID) as door, SipPeer("registrar") as registrar:
        registered(door, registrar, OUTBOUND + ["Flow-Timer: 1"])
        given = time.monotonic()
        first = registrar.next_stun(1)
        check(first[0] - given < 0.2 and first[2] == door.address, f"the first STUN request: {first}")
        registrar.answer_stun(first, ("10.199.0.9", 4000))
        second = registrar.next_stun(2)
        check(0.75 <= second[0] - first[0] <= 1.1, f"the next one came {second[0] - first[0]:.2f} s later")
        registrar.answer_stun(second, ("10.199.0.9", 4000))
        third = registrar.next_stun(2)
        mark = door.ctrl.mark()
        registrar.answer_stun(third, ("10.199.0.9", 4001))
        failed = door.ctrl.event("REGISTER_FAIL", timeout=1, since=mark)
        check(failed.get("param") == "Transport endpoint is not connected", short(failed.raw))
        gaps = f"{second[0] - first[0]:.2f}, {third[0] - second[0]:.2f} s"
    with Baresip(extra=UUID) as door, SipPeer("registrar") as registrar:
        registered(door, registrar, ["Flow-Timer: 1"])
        check(not registrar.stun and not _stun_within(registrar, 1.5), "STUN requests without Require: outbound")
    return f"keep-alives {gaps} apart"


def _stun_within(peer, seconds):
    try:
        return peer.next_stun(seconds)
    except Exception:
        return None


@fact("over TCP with Require: outbound, the registrar closing the flow is REGISTER_FAIL \"Connection reset by "
      "peer\" at once; no REGISTER follows within 3 s")
def tcp_closed_flow_reported():
    with Baresip(extra=UUID) as door, StreamPeer("registrar") as registrar:
        registered(door, registrar)
        mark = door.ctrl.mark()
        closed = time.monotonic()
        registrar.drop()
        failed = door.ctrl.event("REGISTER_FAIL", timeout=1, since=mark)
        check(failed.get("param") == "Connection reset by peer", short(failed.raw))
        took = time.monotonic() - closed
        registrar.nothing("REGISTER", 3)
        check(registrar.connections == 1, "the door connected again")
        return f"REGISTER_FAIL {took * 1000:.1f} ms after the close"


@fact("over TCP with Require: outbound and Flow-Timer: 20, CRLFCRLF pings come every 16 to 20 s; one answered "
      "(CRLF) keeps the flow, one unanswered closes it 10 s later: REGISTER_FAIL \"Connection timed out\"", slow=True)
def tcp_crlf_keepalive():
    with Baresip(extra=UUID) as door, StreamPeer("registrar") as registrar:
        registered(door, registrar, OUTBOUND + ["Flow-Timer: 20"])
        given = time.monotonic()
        first = registrar.wait_for_ping(21)
        registrar.pong()
        second = registrar.wait_for_ping(21)
        check(16 <= first - given <= 20.5 and 16 <= second - first <= 20.5,
              f"pings {first - given:.1f} s and {second - first:.1f} s apart")
        mark = door.ctrl.mark()
        failed = door.ctrl.event("REGISTER_FAIL", timeout=12, since=mark)
        after = time.monotonic() - second
        check(failed.get("param") == "Connection timed out" and 9.5 <= after <= 11, f"{after:.1f} s: {short(failed.raw)}")
        return f"pings at {first - given:.1f} and {second - first:.1f} s, closed {after:.1f} s after the unanswered one"


@fact("after the flow failed, libre registers again on its own 30 to 60 s later, over a new connection", slow=True)
def reregisters_later():
    with Baresip(extra=UUID) as door, StreamPeer("registrar") as registrar:
        registered(door, registrar)
        registrar.drop()
        failed = time.monotonic()
        register = registrar.next("REGISTER", timeout=62)
        after = time.monotonic() - failed
        check(29.5 <= after <= 61 and registrar.connections == 2, f"the REGISTER came {after:.1f} s later, "
                                                                   f"{registrar.connections} connections")
        return f"registered again {after:.1f} s after the close ({short(register.start, 40)})"


SDP_ADDRESS = re.compile(rb"^c=IN IP4 (\S+)\r$", re.M)
SDP_AUDIO = re.compile(rb"^m=audio (\d+) ", re.M)


@fact("medianat=stun with stunserver=stun:H:P (module stun.so): before its INVITE the door asks the STUN server "
      "from its RTP and RTCP ports, and the SDP offers the mapped address (the media's c=, m=, a=rtcp:; the "
      "session's c= stays local)")
def media_address_by_stun():
    with SipPeer("stun") as server, SipPeer("flat") as flat, \
            Baresip([f"<sip:door@127.0.0.1>;regint=0;medianat=stun;stunserver=stun:127.0.0.1:{server.port}"],
                    extra="module stun.so\n") as door:
        door.command("dial", flat.uri)
        asked = [server.next_stun(2), server.next_stun(2)]
        flat.nothing("INVITE", 0.3)
        ports = sorted(request[2][1] for request in asked)
        for request, mapped in zip(sorted(asked, key=lambda r: r[2][1]), (4000, 4001)):
            server.answer_stun(request, ("10.199.0.9", mapped))
        invite = flat.next("INVITE")
        flat.respond(invite, 486, "Busy Here")
        sdp = invite.body
        # The session's c= (and o=) keep the local address; the media's own c= has the mapped one.
        check(SDP_ADDRESS.findall(sdp) == [b"127.0.0.1", b"10.199.0.9"] and SDP_AUDIO.findall(sdp) == [b"4000"]
              and b"a=rtcp:4001 IN IP4 10.199.0.9" in sdp, f"the offer: {short(sdp.decode(), 400)}")
        return f"asked from ports {ports}"


@fact("against coturn (STUN only) the door's dial goes out once coturn answered, its offer the address coturn "
      "saw: 127.0.0.1 and the port of one of the door's UDP sockets (bound to any address)")
def media_address_from_coturn():
    with Coturn() as server, SipPeer("flat") as flat, \
            Baresip([f"<sip:door@127.0.0.1>;regint=0;medianat=stun;stunserver=stun:127.0.0.1:{server.port}"],
                    extra="module stun.so\n") as door:
        door.command("dial", flat.uri)
        invite = flat.next("INVITE", timeout=3)
        port = int(SDP_AUDIO.findall(invite.body)[0])
        check(SDP_ADDRESS.findall(invite.body) == [b"127.0.0.1", b"127.0.0.1"]
              and ("udp", "0.0.0.0", port, "bound") in sockets_of(door.process.pid),
              f"the offer: {short(invite.body.decode(), 300)}")
        flat.respond(invite, 486, "Busy Here")


if __name__ == "__main__":
    raise SystemExit(main())

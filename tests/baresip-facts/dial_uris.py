#!/usr/bin/env python3
"""How dial completes what it is given: sips: and URIs without a user
part are not dialled as written (docs/baresip-1.0.md, section 9)."""

from harness import Baresip, SipPeer, check, fact, main, short


@fact("the scheme is taken as written, but sips: is not understood: dial sips:flat@H:P goes out over UDP as "
      "INVITE sip:sips:flat@H:P (user \"sips\"), peeruri likewise; SIP:flat@H:P goes out unchanged")
def schemes():
    with Baresip(["<sip:door@127.0.0.1>;regint=0"]) as stack, SipPeer("flat") as peer:
        where = f"flat@127.0.0.1:{peer.port}"
        for dialled, sent in ((f"sips:{where}", f"sip:sips:{where}"), (f"SIP:{where}", f"SIP:{where}")):
            mark = stack.ctrl.mark()
            stack.command("dial", dialled)
            invite = peer.next("INVITE")
            check(invite.uri == sent, f"dial {dialled} sent {invite.start}")
            sdp = stack.ctrl.event("CALL_LOCAL_SDP", since=mark)
            check(sdp.get("peeruri") == sent, f"dial {dialled}: peeruri {short(sdp.get('peeruri'))}")
            peer.respond(invite, 486, "Busy Here")


@fact("a URI without a user part gets \"@\" and the account's host:port appended and goes there "
      "(sip:H:P, <sip:H:P>); a bare user (flat, sip:flat) gets the account's domain; sip:H:P;x=@ becomes "
      "sip:H:P;x=@@ACCOUNT and closes \"Destination address required\"; the target gets nothing")
def userless_goes_home():
    with SipPeer("home") as home, SipPeer("target") as target:
        with Baresip([f"<sip:door@127.0.0.1:{home.port}>;regint=0"]) as stack:
            account = f"@127.0.0.1:{home.port}"
            where = f"127.0.0.1:{target.port}"
            for dialled, sent in ((f"sip:{where}", f"sip:{where}{account}"),
                                  (f"<sip:{where}>", f"sip:{where}{account}"),
                                  ("flat", f"sip:flat{account}"), ("sip:flat", f"sip:flat{account}")):
                stack.command("dial", dialled)
                invite = home.next("INVITE")
                check(invite.uri == sent, f"dial {dialled} sent {invite.start}")
                home.respond(invite, 486, "Busy Here")
            mark = stack.ctrl.mark()
            stack.command("dial", f"sip:{where};x=@")
            closed = stack.ctrl.event("CALL_CLOSED", since=mark, peeruri=f"sip:{where};x=@{account}")
            check(closed.get("param") == "Destination address required", f"CALL_CLOSED said {short(closed.raw)}")
            target.nothing("INVITE", 0.2)
            home.nothing("INVITE", 0.1)


@fact("only ;transport=tls dials over TLS: to a port where nothing takes TCP the call closes "
      "\"Connection refused\" and nothing goes over UDP")
def tls_by_parameter():
    with Baresip(["<sip:door@127.0.0.1>;regint=0"]) as stack, SipPeer("flat") as peer:
        stack.command("dial", f"sip:flat@127.0.0.1:{peer.port};transport=tls")
        closed = stack.ctrl.event("CALL_CLOSED")
        check(closed.get("param") == "Connection refused", f"CALL_CLOSED said {short(closed.get('param'))}")
        peer.nothing("INVITE", 0.2)


if __name__ == "__main__":
    raise SystemExit(main())

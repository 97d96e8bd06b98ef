#!/usr/bin/env python3
# What baresip does with a redirect: it dials the flat (a raw peer), which
# answers the INVITE with 302 Moved Temporarily naming a target (a second
# raw peer). Shown: whether baresip sends the INVITE anew to the target, what
# its control link says of it, what the target's answer and its key look
# like there: nothing on the link, nor in listcalls or callstat, names the
# redirect or the target.
#
# Usage: redirect.py BARESIP
import facts

SDP = ("v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
       "m=audio {port} RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n")


def run(baresip):
    door = facts.Baresip(baresip, "door")
    flat, target = facts.RawPeer(), facts.RawPeer()
    ok = True
    try:
        door.command("dial", flat.uri("flat"))
        invite = flat.wait_for("INVITE ")
        ok &= facts.check("the flat gets the door's INVITE", invite is not None)
        flat.send(door.port, facts.response_to(invite, "100 Trying"))
        flat.send(door.port, facts.response_to(invite, "180 Ringing"))
        door.wait_for("CALL_RINGING")
        flat.send(door.port, facts.response_to(invite, "302 Moved Temporarily",
                                               f"Contact: <{target.uri('target')}>"))
        redirected = target.wait_for("INVITE ")
        ok &= facts.check("the target gets an INVITE: " + (redirected or "none").split("\r\n")[0],
                          redirected is not None)
        if not redirected:
            return False
        ok &= facts.check("with the Call-ID of the call to the flat",
                          facts.header(redirected, "Call-ID") == facts.header(invite, "Call-ID"))
        facts.say("  its To: " + facts.header(redirected, "To") + ", CSeq: " + facts.header(redirected, "CSeq"))
        target.send(door.port, facts.response_to(redirected, "180 Ringing", "Contact: <%s>" % target.uri("target")))
        door.pump(0.3)
        sdp = SDP.format(port=target.port + 2)
        target.send(door.port, facts.response_to(
            redirected, "200 OK", f"Contact: <{target.uri('target')}>\nContent-Type: application/sdp", sdp))
        door.wait_for("CALL_ESTABLISHED")
        ack = target.wait_for("ACK ")
        ok &= facts.check("the target's 200 is ACKed", ack is not None)
        info = (f"INFO {facts.header(invite, 'Contact').strip('<>')} SIP/2.0\n"
                f"Via: SIP/2.0/UDP 127.0.0.1:{target.port};branch=z9hG4bKinfo1\n"
                f"From: {facts.header(ack, 'To')}\nTo: {facts.header(ack, 'From')}\n"
                f"Call-ID: {facts.header(ack, 'Call-ID')}\nCSeq: 1 INFO\nMax-Forwards: 70\n"
                f"Content-Type: application/dtmf-relay\nContent-Length: 26\n\nSignal=#\nDuration=160\n")
        target.send(door.port, info)
        reply = target.wait_for("SIP/2.0 ")
        facts.say("  the target's INFO Signal=# is answered: " + (reply or "nothing").split("\r\n")[0])
        door.wait_for("CALL_DTMF_START")
        door.pump(0.3)
        facts.say("events on the door's control link, in order:")
        for at, event in door.events:
            facts.say(f"  {at:7.3f} s {event.get('type')} peeruri={event.get('peeruri', '')} "
                      f"param={event.get('param', '')}")
        types = door.types()
        ok &= facts.check("the call is established, as the call to the flat", "CALL_ESTABLISHED" in types and all(
            event.get("peeruri", flat.uri("flat")) == flat.uri("flat") for _, event in door.events
            if event.get("class") == "call"))
        ok &= facts.check("no event names the redirect or the target", not any(
            target.uri("target") in str(event) or "302" in str(event) for _, event in door.events))
        ok &= facts.check("the target's key is the flat's: CALL_DTMF_START param=#",
                          [e.get("param") for e in door.seen("CALL_DTMF_START")] == ["#"])
        status = door.command("callstat")["data"]
        ok &= facts.check("callstat names the flat as the peer, and not the target",
                          flat.uri("flat") in status and target.uri("target") not in status)
        listing = door.command("listcalls")["data"]
        facts.say("  listcalls: " + " / ".join(line.strip() for line in listing.splitlines() if line.strip()))
        ok &= facts.check("listcalls names the flat, not the target",
                          flat.uri("flat") in listing and target.uri("target") not in listing)
    finally:
        door.close()
    return ok


if __name__ == "__main__":
    facts.main(run)

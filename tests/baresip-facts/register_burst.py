#!/usr/bin/env python3
"""A REGISTER answered with 401 or 407 is sent again with credentials until
16 in a row got that status (docs/baresip-1.0.md, section 13)."""

import socket
import time

from harness import Baresip, Failed, Kamailio, SipMessage, SipPeer, check, fact, main, short

FAILED = "REGISTER_FAIL"
REGISTRATION = ("REGISTERING", "REGISTER_OK", FAILED, "UNREGISTERING")


def account(port, transport="", credentials=";auth_user=door;auth_pass=wrong", extra=""):
    return (f"<sip:door@127.0.0.1:{port}{transport}>;regint=60{credentials};"
            f"outbound=\"sip:127.0.0.1:{port}{transport}\"{extra}")


def challenge(header="WWW-Authenticate", nonce="4711", realm="127.0.0.1", more=""):
    return [f'{header}: Digest realm="{realm}", nonce="{nonce}"{more}']


class Burst:
    """What one try of a registration came to: the REGISTERs (with and
    without credentials), their times, and the control link's events."""

    def __init__(self, registers, events, started):
        self.registers, self.events = registers, events
        self.count = len(registers)
        self.with_credentials = sum(1 for r, _ in registers if r.header("authorization") or
                                    r.header("proxy-authorization"))
        self.span = registers[-1][1] - registers[0][1] if registers else 0
        self.started = started

    def __repr__(self):
        return f"{self.count} REGISTERs ({self.with_credentials} with credentials), events {self.types()}"

    def types(self):
        return [e["type"] for e in self.events]

    def failure(self):
        failed = [e for e in self.events if e["type"] == FAILED]
        return failed[0].get("param") if failed else None


def answer(register, index, policy):
    """The response `policy` gives the index-th REGISTER: (status, reason, headers)."""
    if not (register.header("authorization") or register.header("proxy-authorization")):
        return 401, "Unauthorized", challenge()
    return policy(index)


def burst(policy, line=account, delay=0.0, within=3.0):
    """Starts a baresip whose account registers at a scripted UDP registrar
    that answers by `policy`; returns the Burst once REGISTER_FAIL or
    REGISTER_OK has come and nothing more for 0.3 s, or after `within`."""
    with SipPeer("registrar") as registrar, Baresip() as stack:
        started = time.monotonic()
        stack.ctrl.send("uanew", line(registrar.port))
        return serve(registrar, stack, lambda message, index: answer(message, index, policy), delay, within, started)


def serve(registrar, stack, respond, delay, within, started):
    """Answers REGISTERs by `respond` (message, index) as in burst()."""
    registers, ended_at, since = [], None, stack.ctrl.mark()
    deadline = started + within
    while time.monotonic() < deadline and (ended_at is None or time.monotonic() < ended_at + 0.3):
        try:
            register = registrar.next("REGISTER", timeout=0.02)
        except Failed:
            register = None
        if register:
            registers.append((register, time.monotonic() - started))
            status, reason, headers = respond(register, len(registers))
            if delay:
                time.sleep(delay)
            registrar.respond(register, status, reason, headers)
        stack.ctrl.settle(0)
        if ended_at is None and any(e["type"] in (FAILED, "REGISTER_OK") for e in stack.ctrl.events[since:]):
            ended_at = time.monotonic()
    return Burst(registers, [e for e in stack.ctrl.events[since:] if e["type"] in REGISTRATION], started)


def sixteen(result, status="401 Unauthorized", with_credentials=15):
    check(result.count == 16 and result.with_credentials == with_credentials and result.failure() == status
          and result.types() == ["REGISTERING", FAILED], f"{result}, failure {result.failure()}")


@fact("a right password: 401, then 200 to the answered challenge; 2 REGISTERs, REGISTERING and REGISTER_OK")
def right_password():
    result = burst(lambda index: (200, "OK", []))
    check(result.count == 2 and result.with_credentials == 1 and result.types() == ["REGISTERING", "REGISTER_OK"],
          str(result))


# What the challenges to the answered REGISTERs carry; every one ends in 16.
CHALLENGES = [
    ("the same nonce", lambda index: (401, "Unauthorized", challenge())),
    ("a fresh nonce", lambda index: (401, "Unauthorized", challenge(nonce=f"n{index}"))),
    ("a fresh nonce, stale=true", lambda index: (401, "Unauthorized", challenge(nonce=f"n{index}", more=", stale=true"))),
    ("the same nonce, stale=true", lambda index: (401, "Unauthorized", challenge(more=", stale=true"))),
    ("a fresh nonce, qop=auth", lambda index: (401, "Unauthorized", challenge(nonce=f"n{index}", more=', qop="auth"'))),
    ("another realm", lambda index: (401, "Unauthorized", challenge(realm=f"realm{index}"))),
]


@fact("a 401 to each answered REGISTER, whatever it carries (same or fresh nonce, stale=true, qop, another realm): "
      "16 REGISTERs (15 with credentials), REGISTERING, then REGISTER_FAIL \"401 Unauthorized\"")
def challenged_again():
    for name, policy in CHALLENGES:
        result = burst(policy)
        check(result.count == 16 and result.with_credentials == 15 and result.failure() == "401 Unauthorized"
              and result.types() == ["REGISTERING", FAILED], f"{name}: {result}, failure {result.failure()}")


@fact("a 401 without WWW-Authenticate to the answered one: 16 REGISTERs, 8 with credentials, in turn")
def challenge_without_header():
    sixteen(burst(lambda index: (401, "Unauthorized", [])), with_credentials=8)


@fact("407 with Proxy-Authenticate (a fresh nonce): 16, REGISTER_FAIL \"407 Proxy Authentication Required\"")
def proxy_challenge():
    def respond(message, index):
        return 407, "Proxy Authentication Required", challenge("Proxy-Authenticate", nonce=f"n{index}")

    with SipPeer("registrar") as registrar, Baresip() as stack:
        started = time.monotonic()
        stack.ctrl.send("uanew", account(registrar.port))
        sixteen(serve(registrar, stack, respond, 0, 3, started), "407 Proxy Authentication Required")


@fact("a 403 to the answered challenge ends the try: 2 REGISTERs, REGISTER_FAIL \"403 Forbidden\"")
def forbidden_ends_it():
    result = burst(lambda index: (403, "Forbidden", []))
    check(result.count == 2 and result.failure() == "403 Forbidden", f"{result}, failure {result.failure()}")


@fact("answers 20 ms late: the same 16, over 300 ms and more, and nothing on the link between REGISTERING "
      "and REGISTER_FAIL")
def late_answers():
    result = burst(lambda index: (401, "Unauthorized", challenge(nonce=f"n{index}")), delay=0.02)
    sixteen(result)
    check(result.span >= 0.3, f"the 16 took {result.span:.3f} s")


@fact("the account's rwait, regq, fbregint and prio change nothing (16 each); nor do auth_user without "
      "auth_pass or no credentials at all (16, 15 with an Authorization all the same); regint=0 sends none")
def nothing_bounds_it():
    fresh = lambda index: (401, "Unauthorized", challenge(nonce=f"n{index}"))
    for extra in (";rwait=5", ";regq=0.5", ";fbregint=120", ";prio=1"):
        result = burst(fresh, lambda port: account(port, extra=extra))
        check(result.count == 16, f"{extra}: {result}")
    for credentials in (";auth_user=door", ""):
        result = burst(fresh, lambda port: account(port, credentials=credentials))
        check(result.count == 16 and result.with_credentials == 15, f"credentials {credentials or 'none'}: {result}")
    result = burst(fresh, lambda port: account(port).replace("regint=60", "regint=0"), within=0.5)
    check(result.count == 0 and result.types() == [], f"regint=0: {result}")


class TcpRegistrar:
    """A registrar on TCP that challenges every REGISTER with a fresh nonce."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen()
        self.port = self.server.getsockname()[1]

    def serve(self, stack, within=3.0):
        self.server.settimeout(within)
        connection, _ = self.server.accept()
        connection.settimeout(0.05)
        buffer, registers, started = b"", 0, time.monotonic()
        while time.monotonic() - started < within and not any(e["type"] == FAILED for e in stack.ctrl.events):
            try:
                buffer += connection.recv(65536)
            except socket.timeout:
                pass
            while b"\r\n\r\n" in buffer:  # a REGISTER has no body
                head, _, buffer = buffer.partition(b"\r\n\r\n")
                request = SipMessage(head + b"\r\n\r\n", None)
                registers += 1
                to = request.header("to") + ";tag=1"
                reply = (f"SIP/2.0 401 Unauthorized\r\nVia: {request.header('via')}\r\nFrom: {request.header('from')}"
                         f"\r\nTo: {to}\r\nCall-ID: {request.call_id}\r\nCSeq: {request.header('cseq')}\r\n"
                         f"{challenge(nonce=f'n{registers}')[0]}\r\nContent-Length: 0\r\n\r\n")
                connection.sendall(reply.encode())
            stack.ctrl.settle(0)
        connection.close()
        return registers


@fact("over TCP (;transport=tcp on the AOR and the outbound proxy) it is the same: 16, then REGISTER_FAIL")
def over_tcp():
    registrar = TcpRegistrar()
    try:
        with Baresip() as stack:
            stack.ctrl.send("uanew", account(registrar.port, transport=";transport=tcp"))
            count = registrar.serve(stack)
            failure = stack.ctrl.event(FAILED)
            check(count == 16 and failure.get("param") == "401 Unauthorized", f"{count} REGISTERs, {short(failure.raw)}")
    finally:
        registrar.server.close()


def against_kamailio(forbidden):
    with Kamailio(forbidden=forbidden) as registrar, Baresip() as stack:
        stack.ctrl.send("uanew", account(registrar.port))
        failure = stack.ctrl.event(FAILED, timeout=5)
        time.sleep(0.3)  # anything after the failure would be a REGISTER too many
        return registrar.requests("REGISTER"), failure.get("param")


@fact("kamailio with testing/registrar.cfg, a wrong password: 16 REGISTERs, REGISTER_FAIL \"401 Unauthorized\"")
def kamailio_challenges_again():
    count, failure = against_kamailio(forbidden=False)
    check((count, failure) == (16, "401 Unauthorized"), f"{count} REGISTERs, {failure}")


@fact("kamailio with registrar.cfg's WITH_FORBIDDEN (403 to a wrong password): 2 REGISTERs, \"403 Forbidden\"")
def kamailio_forbids():
    count, failure = against_kamailio(forbidden=True)
    check((count, failure) == (2, "403 Forbidden"), f"{count} REGISTERs, {failure}")


@fact("after a failed try baresip tries again on its own, 30 to 60 s later, with another 16", slow=True)
def tries_again():
    fresh = lambda index: (401, "Unauthorized", challenge(nonce=f"n{index}"))
    with SipPeer("registrar") as registrar, Baresip() as stack:
        started = time.monotonic()
        stack.ctrl.send("uanew", account(registrar.port))
        first = serve(registrar, stack, lambda m, i: answer(m, i, fresh), 0, 3, started)
        sixteen(first)
        again = serve(registrar, stack, lambda m, i: answer(m, i, fresh), 0, 62, time.monotonic())
        gap = again.registers[0][1] + (again.started - started) - first.registers[-1][1] if again.registers else None
        check(again.count == 16 and gap is not None and 29 <= gap <= 61, f"{again}, after {gap} s")


if __name__ == "__main__":
    raise SystemExit(main())

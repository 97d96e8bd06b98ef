#!/usr/bin/env python3
"""When baresip registers and refreshes, and what it does when the
registrar's connection closes (docs/baresip-1.0.md, section 18)."""

import time

from harness import Baresip, Kamailio, SipPeer, StreamPeer, check, fact, grant, main, short, sockets_of


def line(user, registrar, params=""):
    """An account of `user` that registers at `registrar` (a SipPeer or StreamPeer) with no credentials."""
    transport = ";transport=tcp" if isinstance(registrar, StreamPeer) else ""
    return f"<sip:{user}@127.0.0.1{transport}>;outbound=\"sip:127.0.0.1:{registrar.port}{transport}\"{params}"


def user_of(register):
    return register.header("from").split("sip:", 1)[1].split("@", 1)[0]


@fact("uanew sends the account's first REGISTER at once, its Contact ;expires= the account's regint; an "
      "account without regint asks 3600 to 3855 s, a random value of its own")
def first_register_at_once():
    with SipPeer("registrar") as registrar, Baresip() as door:
        asked, took = {}, []
        for user, params in (("door", ";regint=120"), ("porch", ""), ("gate", "")):
            started = time.monotonic()
            token = door.ctrl.send("uanew", line(user, registrar, params))
            register = registrar.next("REGISTER", timeout=1)
            took.append(time.monotonic() - started)
            check(door.ctrl.response(token)["ok"], f"uanew of {user} failed")
            asked[user] = int(register.header("contact").split(";expires=")[1].split(";")[0])
            grant(registrar, register, 60)
        check(asked["door"] == 120 and all(3600 <= asked[u] <= 3855 for u in ("porch", "gate")), f"asked: {asked}")
        return f"uanew sent to its REGISTER: {max(took) * 1000:.1f} ms at most; asked {asked}"


@fact("the refresh goes at rwait % (90 unless ;rwait=N, 5 to 95) of the expiry the registrar granted, not of "
      "regint, with no jitter: accounts given together refresh together, for ever")
def refresh_at_rwait():
    with SipPeer("registrar") as registrar, Baresip() as door:
        times = {}
        for user, params in (("door", ";regint=3600"), ("porch", ";regint=3600"), ("gate", ";regint=3600;rwait=50")):
            door.add_account(line(user, registrar, params))
            grant(registrar, registrar.next("REGISTER"), 4)
            times[user] = [time.monotonic()]
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            try:
                register = registrar.next("REGISTER", timeout=deadline - time.monotonic())
            except Exception:
                break
            times[user_of(register)].append(time.monotonic())
            grant(registrar, register, 4)
        gaps = {user: [round(b - a, 2) for a, b in zip(t, t[1:])] for user, t in times.items()}
        check(all(abs(gap - 3.6) < 0.1 for user in ("door", "porch") for gap in gaps[user]) and len(gaps["door"]) == 2,
              f"refreshes of a 4 s grant, 90 %: {gaps}")
        check(all(abs(gap - 2.0) < 0.1 for gap in gaps["gate"]) and len(gaps["gate"]) >= 3,
              f"refreshes of a 4 s grant, rwait=50: {gaps}")
        apart = [round(p - d, 3) for d, p in zip(times["door"], times["porch"])]
        check(max(apart) - min(apart) < 0.05, f"door and porch drifted apart: porch after door by {apart} s")
        return f"refresh gaps {gaps} s; porch after door by {apart} s"


@fact("over TCP the registrar's connection carries requests to the door too (an OPTIONS on it is answered on "
      "it); when the registrar closes it, nothing comes on the control link and no REGISTER follows")
def closed_connection_unnoticed():
    with StreamPeer("registrar") as registrar, Baresip([]) as door:
        door.add_account(line("door", registrar, ";regint=60"))
        register = registrar.next("REGISTER")
        grant(registrar, register, 60)
        door.ctrl.event("REGISTER_OK")
        contact = register.header("contact")
        registrar.request("OPTIONS", contact[contact.find("<") + 1:contact.find(">")], None)
        answer = registrar.next("OPTIONS", range(200, 700))
        check(answer.status == 200 and registrar.connections == 1, f"the OPTIONS got {answer.start}, "
                                                                    f"{registrar.connections} connections")
        mark = door.ctrl.mark()
        registrar.drop()
        door.ctrl.settle(3)
        check(door.ctrl.mark() == mark, f"events came: {[e.raw for e in door.ctrl.events[mark:]]}")
        registrar.nothing("REGISTER", 0.1)
        check(registrar.connections == 1, "the door connected again")


def kamailio_lines(registrar):
    passwords = Kamailio.PASSWORDS
    door = (f"<sip:door@127.0.0.1;transport=tcp>;auth_user=door;auth_pass={passwords['door']};"
            f"outbound=\"sip:127.0.0.1:{registrar.port};transport=tcp\";regint=60")
    flat = f"<sip:flat@127.0.0.1>;auth_user=flat;auth_pass={passwords['flat']};outbound=\"sip:127.0.0.1:{registrar.port}\";regint=60"
    return door, flat


def restarted(registrar, door, flat):
    """Both registered at kamailio, the door over TCP: a call from the
    flat rings the door over the door's own connection; then kamailio
    restarts. Returns when the door registered (monotonic time)."""
    registered = door.ctrl.event("REGISTER_OK")
    at = time.monotonic()
    flat.ctrl.event("REGISTER_OK")
    connections = lambda: sorted(port for protocol, _, port, state in sockets_of(door.process.pid)
                                 if protocol == "tcp" and state == "open" and port != door.ctrl_port)
    before = connections()
    check(len(before) == 1, f"the door has TCP connections from {before}")
    flat.command("dial", "sip:door@127.0.0.1")
    door.ctrl.event("CALL_INCOMING")
    check(connections() == before, f"the call came in on another connection: {connections()}, not {before}")
    door.command("hangup")
    flat.ctrl.event("CALL_CLOSED")
    mark = door.ctrl.mark()
    registrar.restart()
    door.ctrl.settle(2)
    check(door.ctrl.mark() == mark, f"events came: {short(str([e.raw for e in door.ctrl.events[mark:]]))}")
    check(connections() == [], f"the door still has a connection from {connections()}")
    check(registered.get("param") == "200 OK", short(registered.raw))
    return at


@fact("kamailio over TCP: a call reaches the door on the connection of its REGISTER; kamailio restarted, the door "
      "says nothing and its connection is gone, and a call to it gets 404 Not Found")
def registrar_restart_unnoticed():
    with Kamailio(tcp=True) as registrar:
        door_line, flat_line = kamailio_lines(registrar)
        with Baresip([door_line]) as door, Baresip([flat_line]) as flat:
            restarted(registrar, door, flat)
            mark = flat.ctrl.mark()
            flat.command("dial", "sip:door@127.0.0.1")
            closed = flat.ctrl.event("CALL_CLOSED", since=mark)
            check(closed.get("param") == "404 Not Found", f"the call after the restart: {short(closed.raw)}")


@fact("kamailio restarted, the door is callable again only at its next refresh, 90 % of regint 60 after it "
      "registered, over a new connection", slow=True)
def callable_at_next_refresh():
    with Kamailio(tcp=True) as registrar:
        door_line, flat_line = kamailio_lines(registrar)
        with Baresip([door_line]) as door, Baresip([flat_line]) as flat:
            registered_at = restarted(registrar, door, flat)
            mark = door.ctrl.mark()
            door.ctrl.event("REGISTER_OK", timeout=60, since=mark)
            after = time.monotonic() - registered_at
            check(53 <= after <= 55.5, f"registered again {after:.1f} s after it first did")
            flat.command("dial", "sip:door@127.0.0.1")
            door.ctrl.event("CALL_INCOMING", since=mark)
            return f"registered again {after:.1f} s after the first REGISTER_OK"


if __name__ == "__main__":
    raise SystemExit(main())

#!/usr/bin/env python3
"""What the lines of vevo-sip's config for baresip do, where the code
relies on one (vevo/sip/baresip_dialect.cpp)."""

from harness import Baresip, SipPeer, check, fact, free_port, main, short

DOOR = "<sip:door@127.0.0.1>;regint=0"


def media_address(stack):
    """The c= address of the SDP offer a dial sends."""
    with SipPeer("flat") as peer:
        stack.command("dial", peer.uri)
        body = peer.next("INVITE").body.decode()
    return next(line.split()[-1] for line in body.split("\r\n") if line.startswith("c="))


def default_route_interface():
    with open("/proc/net/route") as routes:
        for row in routes.read().splitlines()[1:]:
            fields = row.split()
            if fields[1] == "00000000":
                return fields[0]
    return None


@fact("net_interface 127.0.0.1 puts 127.0.0.1 in the SDP; without it, the address baresip takes for the default "
      "route's interface (where the machine has one)")
def media_address_follows_net_interface():
    with Baresip([DOOR]) as stack:
        address = media_address(stack)
        check(address == "127.0.0.1", f"c= {address}")
    interface = default_route_interface()
    if interface and interface != "lo":
        with Baresip([DOOR], net_interface=None) as stack:
            address = media_address(stack)
            check(address != "127.0.0.1" and f"IPv4={interface}|{address}" in stack.log(),
                  f"c= {address}; baresip said {short(stack.log()[:300])}")


@fact("net_interface takes an address: an interface's name (lo) makes baresip exit at start")
def interface_name_refused():
    with Baresip(net_interface="lo", ctrl_port=free_port()) as stack:
        status = stack.exit_status()
        check(status not in (None, 0), f"baresip {'runs on' if status is None else 'exited with 0'}")


if __name__ == "__main__":
    raise SystemExit(main())
